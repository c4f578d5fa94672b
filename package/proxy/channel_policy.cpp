#include "package/proxy/channel_policy.h"

#include <string_view>

namespace tunnel {
namespace {

// UTF-8 bytes of a u8 literal as a plain string.
std::string U8(std::u8string_view s) { return std::string(s.begin(), s.end()); }

}  // namespace

bool ChannelCarriesHttps(const ProxyConfig& config) {
  return config.fetchServerValid && (!config.channelKey.empty() || config.fetchUrl.scheme == "https");
}

std::string HttpsRefusedPage() {
  std::string body = U8(
      u8"<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      u8"<title>此通道不能安全传送 HTTPS</title></head>\n<body>\n"
      u8"<h1>此通道不能安全传送 HTTPS</h1>\n"
      u8"<p>HTTPS 网站的内容在本机代理中解密后，要经通道送往 fetch 服务器。当前通道既未加密封装"
      u8"（通道地址没有 #key=），fetch 服务器地址也不是 https://，这些内容（包括密码和 Cookie）"
      u8"会以明文经过网络，所以本代理拒绝了这个 HTTPS 连接。</p>\n"
      u8"<p>请换用带密钥的通道（地址以 #key= 结尾）或 https:// 通道。普通 http:// 网站仍可照常访问。</p>\n"
      u8"<hr lang=\"en\">\n<h1 lang=\"en\">This channel cannot carry HTTPS safely</h1>\n"
      u8"<p lang=\"en\">The proxy decrypts HTTPS sites locally and sends their pages on to the fetch server. "
      u8"This channel is neither sealed (its address has no #key=) nor an https:// fetch server, so those pages, "
      u8"passwords and cookies included, would cross the network in the clear. The proxy refused this HTTPS "
      u8"connection.</p>\n"
      u8"<p lang=\"en\">Choose a sealed channel (its address ends in #key=) or an https:// one. Plain http:// "
      u8"sites still work.</p>\n"
      u8"<hr><p>Corvalen 本地代理 (127.0.0.1)</p>\n</body></html>\n");
  std::string out =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
      "X-Corvalen-Proxy: 403\r\nConnection: close\r\nContent-Length: ";
  out.append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  return out;
}

}  // namespace tunnel
