/*
 * Turns failures into what the browser sees. A fixed table pairs each fault with a status, a
 * reason phrase, an English title and a Chinese title and text. PageFor looks a fault up in that
 * table, and ProxyPage renders the entry together with the Failure's own details into a complete
 * HTML response. DescribeRefusal and DescribeForeignAnswer build that Failure when the fetch
 * server refused, or when something other than the fetch protocol answered, sometimes adding a
 * Chinese sentence that replaces the table's text.
 */
#include "package/proxy/session/proxy_pages.h"

#include <cstdint>
#include <iterator>

#include "common/decimal.h"

namespace proxy {
namespace {

// kPages holds one row for each of the 27 Fault values. Its first row, kNone with status 0,
// doubles as the fallback.
struct Entry {
  Fault fault;
  FaultPage page;
};

// clang-format off
const Entry kPages[] = {
  {Fault::kNone, {0, "", "", u8"", u8"", true}},
  {Fault::kBrowserLeft, {0, "", "", u8"", u8"", true}},
  {Fault::kCutOff, {0, "", "", u8"", u8"", true}},
  {Fault::kBadRequest, {400, "Bad Request", "Bad Request", u8"请求有误",
      u8"浏览器发来的请求格式不正确，代理无法转发。", true}},
  {Fault::kNotProxyRequest, {400, "Bad Request", "Not a proxy request", u8"这里是本机代理",
      u8"请在浏览器中把 HTTP 代理设为 127.0.0.1 的这个端口，再访问完整的网址（http://…）。", true}},
  {Fault::kNotTls, {400, "Bad Request", "Only HTTPS can pass through CONNECT", u8"CONNECT 之后只能是 HTTPS",
      u8"本代理经取回服务器转发每个请求，CONNECT 之后只接受 TLS（https://）；明文 WebSocket（ws://）等其他协议无法通过。",
      true}},
  {Fault::kMethodNotAllowed, {405, "Method Not Allowed", "Method Not Allowed", u8"不支持的请求方法",
      u8"这个页面只接受 GET 和 HEAD。", true}},
  {Fault::kRequestTimeout, {408, "Request Timeout", "Request Timeout", u8"请求超时",
      u8"浏览器的请求没有按时到达。", true}},
  {Fault::kBodyTooLarge, {413, "Content Too Large", "Request body too large", u8"请求内容太大",
      u8"分块上传的请求内容最多 1 GB，而且必须放得进临时文件夹。", true}},
  {Fault::kExpectation, {417, "Expectation Failed", "Expectation Failed", u8"不支持的 Expect",
      u8"代理只支持 Expect: 100-continue。", true}},
  {Fault::kInternal, {500, "Internal Server Error", "Internal error", u8"代理内部错误",
      u8"代理自身出了问题，请稍后重试。", true}},
  {Fault::kUpgrade, {501, "Not Implemented", "Protocol upgrade not supported", u8"不支持协议升级",
      u8"本代理经取回服务器逐个转发请求，WebSocket 等协议升级无法通过。", true}},
  {Fault::kNoFetchServer, {502, "Bad Gateway", "No fetch server", u8"没有取回服务器",
      u8"proxy.ini 的 [php] 节中没有可用的取回服务器地址（fetchserver）。请在主程序中重新选择频道。", false}},
  {Fault::kFetchUnreachable, {502, "Bad Gateway", "Fetch server unreachable", u8"无法连接取回服务器",
      u8"连不上频道的取回服务器：请检查网络，或换一个频道。", false}},
  {Fault::kFetchLost, {502, "Bad Gateway", "Fetch server connection lost", u8"与取回服务器的连接中断",
      u8"发送请求时，与取回服务器的连接中断了。请重试。", true}},
  {Fault::kFetchFailed, {502, "Bad Gateway", "Fetch server failed", u8"取回服务器应答有误",
      u8"取回服务器的应答不完整或无法识别。", false}},
  {Fault::kNotFetchServer, {502, "Bad Gateway", "Not a fetch server answer", u8"不是取回服务器的应答",
      u8"频道地址上的网站服务器给出的不是取回服务器的应答。", false}},
  {Fault::kTargetFailed, {502, "Bad Gateway", "Fetch server could not fetch the page", u8"无法取得网页",
      u8"取回服务器没能从目标网站取得这个网页。", false}},
  {Fault::kHttpsUnavailable, {502, "Bad Gateway", "HTTPS unavailable", u8"HTTPS 不可用",
      u8"本代理没有可用的本地证书颁发机构，无法打开 HTTPS 网站。", true}},
  {Fault::kHttpsNotCarried, {403, "Forbidden", "This channel cannot carry HTTPS safely",
      u8"此通道不能安全传送 HTTPS",
      u8"HTTPS 网站的内容在本机代理中解密后，要经通道送往取回服务器。当前通道既未加密封装（通道地址没有 #key=），"
      u8"取回服务器地址也不是 https://，这些内容（包括密码和 Cookie）会以明文经过网络，所以代理拒绝了它。"
      u8"请换用带密钥的通道（地址以 #key= 结尾）或 https:// 通道；普通 http:// 网站仍可照常访问。", true}},
  {Fault::kFetchRefused, {403, "Forbidden", "Fetch server refused the request", u8"取回服务器拒绝了请求",
      u8"取回服务器拒绝转发这个请求（原因见下）。", false}},
  {Fault::kNoLocalCa, {503, "Service Unavailable", "No local certificate authority", u8"本地证书颁发机构不可用",
      u8"本地证书颁发机构没有加载成功，无法提供证书。", false}},
  {Fault::kBusy, {503, "Service Unavailable", "Too many connections", u8"连接太多",
      u8"代理同时打开的连接太多，请稍后再试。", true}},
  {Fault::kFetchTimeout, {504, "Gateway Timeout", "Fetch server timed out", u8"取回服务器超时",
      u8"取回服务器没有按时应答。", false}},
  {Fault::kTargetTimeout, {504, "Gateway Timeout", "The target did not answer in time", u8"网站应答超时",
      u8"目标网站没有按时应答，取回服务器已停止等待。", false}},
  {Fault::kClientLimit, {429, "Too Many Requests", "Channel limit reached", u8"已达到通道限制",
      u8"此通道为每个地址设定的限制已经达到。", false}},
  {Fault::kStoreUnavailable, {503, "Service Unavailable", "Fetch server temporarily unusable",
      u8"取回服务器暂时不能使用",
      u8"取回服务器无法使用它的共享存储（用来识别重放的请求和计算流量），为了安全，它拒绝了所有请求，"
      u8"没有向任何网站发送内容。请稍后重试，或换一个频道。", false}},
};
// clang-format on

}  // namespace

// A linear scan; a value without a row gets kNone's page. Status 0 means no page, and kNone,
// kBrowserLeft and kCutOff all have it.
const FaultPage& PageFor(Fault fault) {
  for (const Entry& e : kPages)
    if (e.fault == fault) return e.page;
  return kPages[0].page;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // Control bytes below 0x20 other than tab are dropped, so newlines vanish. Bytes from 0x80
        // up pass through, keeping UTF-8 text whole.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out.push_back(c);
    }
  }
  return out;
}

std::string ProxyPage(const Failure& failure, bool close, bool headOnly) {
  const FaultPage& page = PageFor(failure.fault);
  std::string code = std::to_string(page.status);
  std::string chineseTitle = Utf8(page.chineseTitle);
  // A Failure's Chinese sentence, already UTF-8 bytes, replaces the table text. The English line
  // is the title with the detail after a colon, for example "Bad Request: CONNECT inside a
  // tunnel".
  std::string chineseText = failure.chineseDetail.empty() ? Utf8(page.chineseText) : failure.chineseDetail;
  std::string english = page.englishTitle;
  if (!failure.detail.empty()) english.append(": ").append(failure.detail);
  std::string body;
  body.append("<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>")
      .append(code)
      .append(" ")
      .append(HtmlEscape(chineseTitle))
      .append("</title></head>\n<body><h1>")
      .append(code)
      .append(" ")
      .append(HtmlEscape(chineseTitle))
      .append("</h1>\n<p>")
      .append(HtmlEscape(chineseText))
      .append("</p>\n<p lang=\"en\">")
      .append(HtmlEscape(english))
      .append("</p>\n<hr><p>")
      .append(Utf8(u8"Corvalen 本地代理"))
      .append("</p></body></html>\n");
  // Content-Length is the full body size even for HEAD, where the body is then left out. The
  // status code is repeated in an extra header that marks the page as the proxy's own.
  std::string out;
  out.append("HTTP/1.1 ").append(code).append(" ").append(page.reason).append("\r\n");
  out.append("Content-Type: text/html; charset=utf-8\r\n");
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("Cache-Control: no-store\r\n");
  out.append("X-Corvalen-Proxy: ").append(code).append("\r\n");
  if (close) out.append("Connection: close\r\n");
  out.append("\r\n");
  if (!headOnly) out.append(body);
  return out;
}

namespace {

// What a web server most likely meant by a status, when the fetch server
// behind it did not answer itself.
struct ForeignCause {
  // An inclusive range: 404..405 covers both statuses, and 500..999 covers every status from 500
  // up that no earlier row took.
  int from, to;  // the statuses this cause explains
  Fault fault;
  const char* english;
  const char8_t* chinese;
};

// clang-format off
const ForeignCause kForeignCauses[] = {
  {413, 413, Fault::kNotFetchServer,
   "its web server refuses request bodies this large (nginx client_max_body_size, PHP post_max_size or upload limits)",
   u8"取回服务器所在的网站服务器拒收这么大的上传内容（例如 nginx 的 client_max_body_size 或 PHP 的 post_max_size "
   u8"太小）。请频道管理员调大限制。"},
  {504, 504, Fault::kFetchTimeout,
   "the web server in front of the fetch server stopped waiting for it (its read or FastCGI time-out is shorter "
   "than the fetch)",
   u8"取回服务器前面的网站服务器等得不耐烦，先断开了（它的读取或 FastCGI 超时比取网页所需的时间短）。请重试，"
   u8"或请频道管理员调大超时。"},
  {408, 408, Fault::kFetchTimeout, "the web server in front of the fetch server gave up reading the request",
   u8"取回服务器前面的网站服务器没等到完整的请求就断开了。请重试。"},
  {404, 405, Fault::kNotFetchServer,
   "the channel did not answer as a fetch server: no fetch server at this address, or one that takes only sealed "
   "requests (check the channel address and its #key=)",
   u8"频道没有按取回服务器应答：这个地址上没有取回服务器，或者它只接受加密请求（频道地址缺少密钥）。"
   u8"请检查频道地址或换一个频道。"},
  {401, 403, Fault::kNotFetchServer, "the web server does not let the proxy in",
   u8"取回服务器所在的网站服务器不允许访问。"},
  {500, 999, Fault::kNotFetchServer, "the web server or PHP failed (see the server's error log)",
   u8"取回服务器所在的网站服务器或 PHP 出错了，请稍后重试或换一个频道。"},
};
// clang-format on

}  // namespace

namespace {

// The value of `name=` in `fields` (space-separated), or "".
std::string_view FieldValue(std::string_view fields, std::string_view name) {
  // Fields are split on single spaces, and a field matches only when the name is followed directly
  // by '='. In "limit=in-flight max=4", "max" yields "4", but "maximum=4" would not match. Both a
  // missing field and "max=" return an empty string.
  for (size_t at = 0; at < fields.size();) {
    size_t end = fields.find(' ', at);
    if (end == std::string_view::npos) end = fields.size();
    std::string_view field = fields.substr(at, end - at);
    if (field.size() > name.size() && field.substr(0, name.size()) == name && field[name.size()] == '=')
      return field.substr(name.size() + 1);
    at = end + 1;
  }
  return {};
}

// A decimal number up to 15 digits (a petabyte), or false.
bool SmallNumber(std::string_view text, uint64_t& out) { return ParseDecimal(text, 999'999'999'999'999, out); }

// Uses binary units with one decimal, truncated. For 1610612736 bytes, GiB is the first unit
// reached and tenths = 15, giving "1.5 GiB". Exactly 1073741824 bytes gives "1 GiB" with no ".0",
// and 1000 gives "1000 B". bytes*10 stays within 64 bits for the 15-digit values DescribeRefusal
// passes.
std::string SizeText(uint64_t bytes) {
  const char* units[] = {"TiB", "GiB", "MiB", "KiB"};
  for (int i = 0; i < 4; ++i) {
    uint64_t unit = uint64_t{1} << (10 * (4 - i));
    if (bytes >= unit) {
      uint64_t tenths = bytes * 10 / unit;
      std::string text = std::to_string(tenths / 10);
      if (tenths % 10 != 0) text.append(".").append(std::to_string(tenths % 10));
      return text.append(" ").append(units[i]);
    }
  }
  return std::to_string(bytes) + " B";
}

// The Chinese sentence for a limit the fetch server named, or "" for one
// it does not know.
std::string LimitSentence(std::string_view which, uint64_t max, uint64_t reset) {
  std::string out;
  if (which == "daily-bytes") {
    // Seconds until reset are rounded up to whole minutes: 3601 s gives 61 minutes, shown as 1
    // hour 1 minute. The caller's 86400 cap keeps this at 24 hours at most.
    uint64_t minutes = (reset + 59) / 60;
    out.append(Utf8(u8"此通道给每个地址每天 "))
        .append(SizeText(max))
        .append(Utf8(u8" 的流量，今天的已经用完。流量在 UTC 0 点（北京时间 8 点）重新计算，还有约 "))
        .append(std::to_string(minutes / 60))
        .append(Utf8(u8" 小时 "))
        .append(std::to_string(minutes % 60))
        .append(Utf8(u8" 分钟。"));
  } else if (which == "in-flight") {
    out.append(Utf8(u8"此通道限制每个地址同时进行的请求数（最多 "))
        .append(std::to_string(max))
        .append(Utf8(u8" 个），现在已经达到上限。请等正在进行的下载或请求结束后再试。"));
  }
  // An unknown limit name leaves this empty, which sends DescribeRefusal on to its generic
  // refusal.
  return out;
}

}  // namespace

// For example, 429 with "refused: limit=in-flight max=4 reset=0; too many" loses the prefix and
// splits at the first "; ". That gives the fields "limit=in-flight max=4 reset=0" and the words
// "too many". The result is kClientLimit with "too many" as the detail.
Failure DescribeRefusal(int status, std::string_view reason) {
  std::string_view text = reason;
  constexpr std::string_view kPrefix = "refused: ";
  if (text.substr(0, kPrefix.size()) == kPrefix) text.remove_prefix(kPrefix.size());
  size_t split = text.find("; ");
  // With no "; ", the fields are empty and the whole text is the words, so neither special case
  // below can match.
  std::string_view fields = text.substr(0, split == std::string_view::npos ? 0 : split);
  std::string words(split == std::string_view::npos ? text : text.substr(split + 2));
  // Store trouble counts only with status 503; the same field with any other status falls through.
  if (status == 503 && FieldValue(fields, "store") == "unavailable")
    return Failure{Fault::kStoreUnavailable, words, {}};
  uint64_t max = 0, reset = 0;
  // Both numbers must be plain decimals of at most 15 digits, and the reset at most one day;
  // otherwise the refusal is treated as generic.
  if (status == 429 && SmallNumber(FieldValue(fields, "max"), max) && SmallNumber(FieldValue(fields, "reset"), reset) &&
      reset <= 86400) {
    std::string chinese = LimitSentence(FieldValue(fields, "limit"), max, reset);
    if (!chinese.empty()) return Failure{Fault::kClientLimit, words, chinese};
  }
  // The generic case keeps the full reason, "refused: " prefix included, as the detail.
  return Failure{Fault::kFetchRefused, std::string(reason), {}};
}

Failure DescribeForeignAnswer(int status, std::string_view contentType, std::string_view fetchServer) {
  std::string prefix = "HTTP " + std::to_string(status) + " from " + std::string(fetchServer);
  // The first matching row wins, so 504 gets its time-out cause before the 500..999 row can take
  // it. The detail reads "HTTP 504 from <fetch server>: " followed by the row's English text.
  for (const ForeignCause& c : kForeignCauses) {
    if (status >= c.from && status <= c.to) return Failure{c.fault, prefix + ": " + c.english, Utf8(c.chinese)};
  }
  // Statuses outside the table, such as 200 or 302, end here. The check is a case-sensitive
  // substring match, so "text/html; charset=utf-8" counts but "TEXT/HTML" does not.
  bool html = contentType.find("html") != std::string_view::npos;
  return Failure{Fault::kNotFetchServer,
                 prefix + (html ? " answered with a web page" : " answered") +
                     ", not the fetch protocol: a wrong channel address, or PHP printed a warning before the answer",
                 Utf8(u8"频道地址给出的是普通网页而不是取回服务器的应答：频道地址可能有误，或者 PHP "
                      u8"在应答前输出了警告信息。")};
}

}  // namespace proxy
