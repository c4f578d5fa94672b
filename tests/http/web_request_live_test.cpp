// WebRequest through the real wininet.dll against the local test servers of
// tests/harness (started by with_servers.py, found through the environment).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>

#include "app/http/web_request.h"
#include "common/request_bounds.h"

namespace {

// Gives an empty Text when the variable is unset, so callers can test for emptiness instead of
// handling a null pointer; SetUp relies on this.
Text Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Text Http() { return "http://" + Env("CORVALEN_TEST_HTTP"); }

// Deterministic body the tests compare server output against: byte i is (7*i + 3) mod 256, so byte
// 0 is 3, byte 1 is 10 and byte 40 is 283 mod 256 = 27. Because 7 and 256 share no factor, the
// sequence repeats only every 256 bytes.
Bytes Pattern(int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<char>((i * 7 + 3) % 256));
  return b;
}

// The request as the echo path saw it: everything before the blank line.
Text Head(const Bytes& echo) { return echo.substr(0, echo.find("\r\n\r\n") + 2); }
// The +4 skips the CRLFCRLF separator; with no blank line, as for an empty reply from a failed
// request, the body is empty rather than a slice from npos.
Bytes EchoBody(const Bytes& echo) {
  size_t at = echo.find("\r\n\r\n");
  return at == Bytes::npos ? Bytes() : echo.substr(at + 4);
}
// Wrapping the line in CRLF on both sides matches only a whole header line, not a prefix of a
// longer one. The request line never matches because nothing precedes it, and the last header
// still matches because Head keeps its trailing CRLF.
bool HasLine(const Text& head, const Text& line) { return head.find("\r\n" + line + "\r\n") != Text::npos; }
// Counts occurrences, stepping one past each match. Searching for "Accept:" with its colon keeps
// "Accept-Language:" from being counted.
int CountOf(const Text& head, const Text& what) {
  int n = 0;
  for (size_t at = head.find(what); at != Text::npos; at = head.find(what, at + 1)) ++n;
  return n;
}

class WebRequestLive : public testing::Test {
 protected:
  // A missing harness fails every case instead of skipping it, so a run outside with_servers.py
  // cannot pass silently.
  void SetUp() override {
    if (Env("CORVALEN_TEST_HTTP").empty()) GTEST_FAIL() << "run through tests/harness/with_servers.py";
  }
};

// With every option left out, the request still carries default Accept, Accept-Language and
// User-Agent lines, a Referer equal to the requested URL, and no Content-Type or Cookie.
TEST_F(WebRequestLive, GetWithAllOptionsOmittedSendsTheThreeDefaultLines) {
  const Text url = Http() + "/echo/a/B?c=1";
  Text headers;
  // Null cookie pointers and empty extra headers leave every option at its default; only the
  // response headers are captured.
  Bytes echo = WebRequest(url, kGet, {}, nullptr, nullptr, {}, &headers);
  const Text head = Head(echo);
  // The request line is the head up to its first CRLF; path case and query string reach the server
  // unchanged.
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /echo/a/B?c=1 HTTP/1.1");
  EXPECT_TRUE(HasLine(head, "Host: " + Env("CORVALEN_TEST_HTTP"))) << head;
  EXPECT_TRUE(HasLine(head, "Accept: */*")) << head;
  EXPECT_TRUE(HasLine(head, "Referer: " + url)) << head;
  EXPECT_TRUE(HasLine(head, "Accept-Language: zh-cn")) << head;
  EXPECT_TRUE(HasLine(head, "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)")) << head;
  // Exactly one Accept line, so the default is not sent twice.
  EXPECT_EQ(CountOf(head, "Accept:"), 1) << head;
  EXPECT_EQ(head.find("Content-Type"), Text::npos) << head;
  EXPECT_EQ(head.find("Cookie"), Text::npos) << head;
  EXPECT_EQ(EchoBody(echo), "");
  // The response-headers output begins with the status line.
  EXPECT_EQ(headers.substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(WebRequestLive, FullPostSendsHeadersBodyAndCookieAndMergesTheResponseCookies) {
  const Text url = Http() + "/echo/login";
  Text cookies = "sid=x", returned, headers;
  // The caller's header is written in lower case, yet the server sees "User-Agent: Tool/1.0" and
  // (next check) only one User-Agent line, so it replaces the default instead of adding a second
  // one.
  Bytes echo = WebRequest(url, kPost, "a=1", &cookies, &returned, "user-agent: Tool/1.0", &headers);
  const Text head = Head(echo);
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "POST /echo/login HTTP/1.1");
  // Content-Length 3 is the length of the text "a=1"; a caller cookie text goes out as a single
  // Cookie line.
  for (const Text& line :
       {Text("User-Agent: Tool/1.0"), Text("Accept: */*"), "Referer: " + url, Text("Accept-Language: zh-cn"),
        Text("Content-Type: application/x-www-form-urlencoded"), Text("Cookie: sid=x"), Text("Content-Length: 3")})
    EXPECT_TRUE(HasLine(head, line)) << line << "\n" << head;
  EXPECT_EQ(CountOf(head, "User-Agent:"), 1) << head;
  EXPECT_EQ(EchoBody(echo), "a=1");

  // The next request sets cookies; merging keeps the caller's unset ones.
  Text setUrl = Http() + "/cookies?set=sid%3Dnew%3B%20path%3D%2F&set=lang%3Dzh%3B%20HttpOnly&set=flag%3D1";
  // The reply body is the literal text "cookies set"; the returned text keeps only name=value
  // pairs, without attributes such as path or HttpOnly.
  EXPECT_EQ(WebRequest(setUrl, kGet, {}, &cookies, &returned), "cookies set");
  EXPECT_EQ(returned, "sid=new; lang=zh");
  // The in/out cookie text is replaced by the merge of its old content with what the server set.
  EXPECT_EQ(cookies, "sid=new; lang=zh");
  Text other = "keep=1; lang=old";
  EXPECT_EQ(WebRequest(setUrl, kGet, {}, &other, &returned), "cookies set");
  // The merge puts the server's pairs first, overrides same-named caller pairs (lang=old becomes
  // lang=zh) and appends caller pairs the server did not set (keep=1).
  EXPECT_EQ(other, "sid=new; lang=zh; keep=1");
}

TEST_F(WebRequestLive, PlatformCookiesApplyOnlyWhenTheCallerGivesNone) {
  // Without a cookie text of the caller, WinINet keeps and sends what servers set.
  WebRequest(Http() + "/cookies?set=store%3D1%3B%20path%3D%2Fecho%2Fstore");
  Text head = Head(WebRequest(Http() + "/echo/store/a"));
  EXPECT_TRUE(HasLine(head, "Cookie: store=1")) << head;
  // With one, even an empty one, only the caller's cookies go out.
  Text none;
  // An empty Text still counts as a caller cookie text, so the stored cookie is suppressed and no
  // Cookie line is sent at all.
  head = Head(WebRequest(Http() + "/echo/store/b", kGet, {}, &none));
  EXPECT_EQ(head.find("Cookie"), Text::npos) << head;
  Text mine = "own=2";
  head = Head(WebRequest(Http() + "/echo/store/c", kGet, {}, &mine));
  EXPECT_TRUE(HasLine(head, "Cookie: own=2")) << head;
  EXPECT_EQ(head.find("store=1"), Text::npos) << head;
}

TEST_F(WebRequestLive, MethodsOutsideTheTableSendGetWithoutBody) {
  // Both values lie outside the method table: one too high, one negative.
  for (int method : {9, -1}) {
    Bytes post = "ignored bytes";
    // The post text is passed but dropped, and the post-bytes output is left untouched (checked
    // below).
    Bytes echo = WebRequest(Http() + "/echo/m", method, "a=1", nullptr, nullptr, {}, nullptr, false, &post);
    const Text head = Head(echo);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /echo/m HTTP/1.1") << method;
    EXPECT_EQ(EchoBody(echo), "") << method;
    EXPECT_EQ(head.find("Content-Type"), Text::npos) << method;
    EXPECT_EQ(post, "ignored bytes");
  }
}

// For PUT the text becomes the request body and is also copied into the post-bytes output.
TEST_F(WebRequestLive, PutSendsTheBytesAndFillsPostBytesFromText) {
  Bytes post;
  Bytes echo = WebRequest(Http() + "/echo/put", kPut, "a=1&b=2", nullptr, nullptr, {}, nullptr, false, &post);
  // Only the first 17 characters are compared, so the check stops inside the protocol version.
  EXPECT_EQ(Head(echo).substr(0, 17), "PUT /echo/put HTT");
  EXPECT_EQ(EchoBody(echo), "a=1&b=2");
  EXPECT_EQ(post, "a=1&b=2");
}

TEST_F(WebRequestLive, RedirectsAreFollowedUnlessNoRedirect) {
  for (const char* code : {"301", "302"}) {
    const Text url = Http() + "/redirect/" + code + "?to=/echo/landed";
    Text headers;
    // Without the no-redirect flag, WinINet follows both 301 and 302 and the headers are those of
    // the final 200.
    Bytes followed = WebRequest(url, kGet, {}, nullptr, nullptr, {}, &headers);
    EXPECT_EQ(Head(followed).substr(0, 21), "GET /echo/landed HTTP") << code;
    EXPECT_EQ(headers.substr(0, 12), "HTTP/1.1 200");

    Text returned;
    // The trailing true stops at the redirect: the body is the 3xx page's own text, the headers
    // start with that 3xx status and keep its Location, and the returned cookies come from the
    // redirect response itself.
    Bytes stopped = WebRequest(url, kGet, {}, nullptr, &returned, {}, &headers, true);
    EXPECT_EQ(stopped, "moved away") << code;
    EXPECT_EQ(headers.substr(0, 12), Text("HTTP/1.1 ") + code);
    EXPECT_NE(headers.find("\r\nLocation: /echo/landed\r\n"), Text::npos) << headers;
    EXPECT_EQ(returned, "hop=1");
  }
}

TEST_F(WebRequestLive, UnreachableHostGivesEmptyBodyAndBlankHeaders) {
  Text headers = "before", returned = "before";
  // CORVALEN_TEST_CLOSED names an address where nothing accepts connections.
  Bytes body = WebRequest("http://" + Env("CORVALEN_TEST_CLOSED") + "/x", kGet, {}, nullptr, &returned, {}, &headers);
  EXPECT_EQ(body, "");
  // On failure the header output is overwritten with 5000 spaces, the same text that oversized
  // response headers produce, and the returned cookies are cleared.
  EXPECT_EQ(headers, Text(5000, ' '));
  EXPECT_EQ(returned, "");
}

// A server that goes silent holds a request only for the receive bound: the
// request then ends as if the server had gone away, keeping what had arrived.
TEST_F(WebRequestLive, SilenceEndsTheRequestAfterTheReceiveBound) {
  // Each case records whether the status line should still be seen and how many pattern bytes
  // arrive before the silence.
  const struct {
    const char* name;
    Text url;
    size_t bodySize;
    bool headersArrive;
  } cases[] = {
      {"accepts and never answers", "http://" + Env("CORVALEN_TEST_SILENT") + "/corvalen/list.txt", 0, false},
      {"stalls half-way through the body", Http() + "/stall/3000", 3000, true},
  };
  for (const auto& c : cases) {
    Text headers;
    // GetTickCount64 counts milliseconds, the unit of kReceiveTimeoutMs.
    const ULONGLONG start = GetTickCount64();
    const Bytes body = WebRequest(c.url, kGet, {}, nullptr, nullptr, {}, &headers);
    const ULONGLONG waited = GetTickCount64() - start;
    // The wait may fall up to one second short of the bound, and (next line) exceed it by up to
    // ten seconds, to absorb timer and scheduling slack.
    EXPECT_GE(waited + 1000, kReceiveTimeoutMs) << c.name << ": it did wait for the server";
    EXPECT_LE(waited, kReceiveTimeoutMs + 10000) << c.name;
    // Bytes already received are kept: none for the silent server, and the first 3000 pattern
    // bytes for the stalled body.
    EXPECT_EQ(body, Pattern(static_cast<int>(c.bodySize))) << c.name;
    // rfind with position 0 is a starts-with test on the captured headers.
    EXPECT_EQ(headers.rfind("HTTP/1.1 200", 0) == 0, c.headersArrive) << c.name << ": " << headers.substr(0, 40);
  }
}

TEST_F(WebRequestLive, BodiesComeBackWhole) {
  // The sizes cover empty, one byte, both sides of 1024, a multiple of it and a large odd size.
  for (int size : {0, 1, 1023, 1024, 1025, 2048, 70001}) {
    Bytes body = WebRequest(Http() + "/bytes/" + std::to_string(size));
    // The size is checked separately so a short body shows as a length mismatch before the content
    // comparison.
    EXPECT_EQ(body.size(), static_cast<size_t>(size));
    EXPECT_TRUE(body == Pattern(size)) << size;
  }
}

TEST_F(WebRequestLive, ErrorStatusReturnsItsPage) {
  Text headers;
  // An error status is not a failure: its page comes back as the body and its status appears in
  // the headers.
  Bytes body = WebRequest(Http() + "/status/404", kGet, {}, nullptr, nullptr, {}, &headers);
  EXPECT_EQ(body, "<html><head><title>404</title></head>\r\n<body>error 404</body></html>\r\n");
  EXPECT_EQ(headers.substr(0, 13), "HTTP/1.1 404 ");
}

TEST_F(WebRequestLive, DroppedConnectionGivesTheBytesReadSoFar) {
  // The server cuts the connection after 3000 pattern bytes; what was read up to then is returned
  // as the body.
  Bytes body = WebRequest(Http() + "/drop/3000");
  EXPECT_TRUE(body == Pattern(3000)) << body.size();
}

TEST_F(WebRequestLive, HeadersBeyondTheBufferGiveBlanks) {
  Text headers, returned;
  // 6000 bytes of response headers do not fit the buffer, yet the body still arrives; headers
  // become blanks and no cookies are reported.
  Bytes body = WebRequest(Http() + "/bigheaders/6000", kGet, {}, nullptr, &returned, {}, &headers);
  EXPECT_EQ(body, "big headers");
  EXPECT_EQ(headers, Text(5000, ' '));
  EXPECT_EQ(returned, "");
  // Just below the limit the headers arrive whole.
  body = WebRequest(Http() + "/bigheaders/4000", kGet, {}, nullptr, &returned, {}, &headers);
  EXPECT_EQ(body, "big headers");
  EXPECT_EQ(headers.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(returned, "big=1");
}

TEST_F(WebRequestLive, HttpsWithASelfSignedCertificate) {
  const Text url = "https://" + Env("CORVALEN_TEST_HTTPS") + "/echo/secure";
  Text headers;
  // The certificate is self-signed, yet the request reaches the echo path and its head comes back.
  Bytes echo = WebRequest(url, kGet, {}, nullptr, nullptr, {}, &headers);
  EXPECT_EQ(Head(echo).substr(0, 21), "GET /echo/secure HTTP") << headers.substr(0, 40);
  EXPECT_TRUE(HasLine(Head(echo), "Referer: " + url));
  // A body of 5000 pattern bytes also arrives whole over TLS.
  Bytes big = WebRequest("https://" + Env("CORVALEN_TEST_HTTPS") + "/bytes/5000");
  EXPECT_TRUE(big == Pattern(5000)) << big.size();
}

TEST_F(WebRequestLive, ForwardProxyReceivesTheAbsoluteRequestLine) {
  // "localhost" rather than the address the other cases use: Wine's WinINet
  // would reuse a kept-alive direct connection to the same host and port.
  Text port = Env("CORVALEN_TEST_HTTP");
  // Keeps the colon with the port, so the value is ":port".
  port = port.substr(port.find(':'));
  const Text url = "http://localhost" + port + "/echo/via-proxy";
  Text headers;
  // The last argument names the proxy, taken from CORVALEN_TEST_PROXY.
  Bytes echo = WebRequest(url, kGet, {}, nullptr, nullptr, {}, &headers, false, nullptr, Env("CORVALEN_TEST_PROXY"));
  // The proxy reports the request line it received in an X-Proxy-Request-Line response header; it
  // must carry the absolute URL.
  EXPECT_NE(headers.find("\r\nX-Proxy-Request-Line: GET " + url + " HTTP/1.1\r\n"), Text::npos) << headers;
  // The origin server behind the proxy sees only the path form.
  EXPECT_EQ(Head(echo).substr(0, 24), "GET /echo/via-proxy HTTP");
}

}  // namespace
