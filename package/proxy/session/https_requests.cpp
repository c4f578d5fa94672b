#include "package/proxy/session/https_requests.h"

#include "common/ascii_case.h"
#include "common/host_port.h"
#include "package/proxy/http/message_head.h"
#include "package/proxy/http/uri.h"
#include "package/proxy/session/proxy_pages.h"

namespace proxy {
namespace {

// `extra` is pasted in verbatim, so each header in it must end with CRLF. Content-Length is the
// full body size even when the caller then leaves the body out for HEAD.
std::string Head(std::string_view status, std::string_view type, size_t length, bool close,
                 std::string_view extra = {}) {
  std::string out = "HTTP/1.1 ";
  out.append(status).append("\r\nContent-Type: ").append(type).append("\r\nContent-Length: ");
  out.append(std::to_string(length)).append("\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n");
  out.append(extra);
  if (close) out.append("Connection: close\r\n");
  return out.append("\r\n");
}

}  // namespace

std::string HttpsOrigin(std::string_view host, uint16_t port) {
  std::string out = "https://";
  out.append(host);
  if (port != 443) out.append(":").append(std::to_string(port));
  return out;
}

bool TunnelRequestUrl(RequestTarget& target, std::string_view written, std::string_view host, uint16_t port,
                      std::string& url, std::string& error) {
  if (target.form == RequestTarget::Form::kOrigin) {
    url = HttpsOrigin(host, port);
    url.append(target.parts.path);
    target.form = RequestTarget::Form::kAbsolute;
    target.parts.scheme = "https";
    target.parts.host.assign(host);
    target.parts.port = port;
    return true;
  }
  const UrlParts& parts = target.parts;
  if (target.form == RequestTarget::Form::kAbsolute && parts.scheme == "https") {
    // The host is compared without case and the port exactly. On a match the URL is kept as the
    // browser wrote it rather than rebuilt, and the target is left unchanged.
    if (EqualsNoCase(parts.host, host) && parts.port == port) {
      url.assign(written);
      return true;
    }
    error = "a request inside the tunnel to " + std::string(host) + " names another site";
    return false;
  }
  // Asterisk-form, authority-form and absolute URLs with another scheme, such as http, all end
  // here.
  error = "the request target inside the tunnel is not a path";
  return false;
}

namespace {

bool NamesProxy(std::string_view host, uint16_t port, std::string_view listenIp, uint16_t listenPort) {
  return port == listenPort && (host == listenIp || (listenIp == "127.0.0.1" && EqualsNoCase(host, "localhost")));
}

// A Host field's "host" or "host:port" (port 80 when left out).
bool HostFieldNamesProxy(std::string_view field, std::string_view listenIp, uint16_t listenPort) {
  HostPort hostPort;
  if (!SplitHostPort(TrimOws(field), PortRule::kOptional, hostPort)) return false;
  return NamesProxy(hostPort.host, hostPort.hasPort ? hostPort.port : 80, listenIp, listenPort);
}

}  // namespace

LocalPage FindLocalPage(const RequestTarget& target, std::string_view hostHeader, std::string_view listenIp,
                        uint16_t listenPort) {
  const UrlParts& parts = target.parts;
  if (target.form == RequestTarget::Form::kAbsolute) {
    if (parts.scheme != "http" || !NamesProxy(parts.host, parts.port, listenIp, listenPort)) return LocalPage::kNone;
  } else if (target.form != RequestTarget::Form::kOrigin || !HostFieldNamesProxy(hostHeader, listenIp, listenPort)) {
    return LocalPage::kNone;
  }
  std::string_view path = parts.path;
  // Query and fragment are cut before matching, so "/ca.crt?x=1" still serves the certificate.
  // Matching is exact and case-sensitive, so "/CA" gets nothing.
  path = path.substr(0, path.find_first_of("?#"));
  if (path == "/" || path == "/ca" || path == "/ca/") return LocalPage::kHelp;
  if (path == "/ca.crt") return LocalPage::kCaCert;
  return LocalPage::kNone;
}

std::string CaCertResponse(const std::string& certPem, bool headOnly, bool close) {
  std::string out = Head("200 OK", "application/x-x509-ca-cert", certPem.size(), close,
                         "Content-Disposition: attachment; filename=\"corvalen-ca.crt\"\r\n");
  if (!headOnly) out.append(certPem);
  return out;
}

std::string CaHelpResponse(std::string_view listenAddress, std::string_view fingerprint, std::string_view caFolder,
                           bool headOnly, bool close) {
  // The escaped address is used for the absolute download link. The English paragraph below links
  // "/ca.crt" relative to the page instead.
  std::string addr = HtmlEscape(listenAddress);
  std::string body;
  body += Utf8(
      u8"<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      u8"<title>Corvalen 本地代理证书</title></head>\n<body>\n<h1>Corvalen 本地代理证书</h1>\n"
      u8"<p>经本代理访问 HTTPS 网站时，代理在本机用自己的证书颁发机构（CA）为每个网站签发证书。"
      u8"浏览器信任这个 CA 之后，HTTPS 网站才能正常打开。这个 CA 是在本机首次使用时生成的，"
      u8"别人的电脑上没有同一个 CA。</p>\n<p><a href=\"http://");
  body += addr;
  body += Utf8(
      u8"/ca.crt\">下载证书 ca.crt</a></p>\n<h2>在 Windows 上信任它</h2>\n<ol>\n"
      u8"<li>下载 ca.crt 并双击打开，点击“安装证书”。</li>\n"
      u8"<li>选择“当前用户”，再选“将所有的证书都放入下列存储”，浏览并选择“受信任的根证书颁发机构”。</li>\n"
      u8"<li>点击“完成”，在安全警告中确认指纹与下面一致后点击“是”。</li>\n"
      u8"<li>重新启动浏览器。Firefox 使用自己的证书库：设置 → 隐私与安全 → 证书 → 查看证书 → 证书颁发机构 → "
      u8"导入。</li>\n"
      u8"</ol>\n<p>也可以在命令提示符中执行：<code>certutil -user -addstore Root ca.crt</code></p>\n"
      u8"<p>SHA-256 指纹：<code>");
  body += HtmlEscape(fingerprint);
  body += Utf8(u8"</code></p>\n<p>私钥只保存在本机（");
  body += HtmlEscape(caFolder);
  body += Utf8(
      u8"），只有当前用户可以读取。不要把它发给别人；不再使用本代理时，可以在证书管理器（certmgr.msc）中删除这个证书。<"
      u8"/p>\n"
      u8"<hr><p lang=\"en\">Corvalen local proxy: download <a href=\"/ca.crt\">ca.crt</a>, open it, choose "
      u8"Install Certificate, Current User, and place it in Trusted Root Certification Authorities.</p>\n"
      u8"</body></html>\n");
  // Content-Length counts the body's UTF-8 bytes, not its characters.
  std::string out = Head("200 OK", "text/html; charset=utf-8", body.size(), close);
  if (!headOnly) out.append(body);
  return out;
}

}  // namespace proxy
