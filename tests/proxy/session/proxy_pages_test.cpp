// The proxy's own pages: refusals named by their reason, pages complete and escaped.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "package/proxy/http/relay.h"
#include "package/proxy/session/proxy_pages.h"

using namespace proxy;

TEST(Relay, RefusalsNameTheLimitAndWhenItResetsOrFallBackToTheReason) {
  struct Case {
    int status;
    std::string reason;
    Fault fault;
    std::vector<std::string> chinese;  // pieces of the Chinese sentence, UTF-8
    std::string detail;
  };
  const Case cases[] = {
      {429,
       "refused: limit=daily-bytes max=1073741824 reset=3661; used up",
       Fault::kClientLimit,
       {Utf8(u8"每天 1 GiB 的流量"), Utf8(u8"还有约 1 小时 2 分钟")},
       "used up"},
      {429,
       "refused: limit=daily-bytes max=1610612736 reset=59; used up",
       Fault::kClientLimit,
       {Utf8(u8"每天 1.5 GiB 的流量"), Utf8(u8"还有约 0 小时 1 分钟")},
       "used up"},
      {429,
       "refused: limit=in-flight max=16 reset=0; sixteen",
       Fault::kClientLimit,
       {Utf8(u8"（最多 16 个）")},
       "sixteen"},
      {503,
       "refused: store=unavailable; Redis cannot be reached",
       Fault::kStoreUnavailable,
       {},
       "Redis cannot be reached"},
      // Anything the proxy cannot read is an ordinary refusal with its text.
      {429, "refused: limit=daily-bytes max=12x reset=5; odd", Fault::kFetchRefused, {}, ""},
      {429, "refused: limit=daily-bytes max=1 reset=999999; odd", Fault::kFetchRefused, {}, ""},
      {429, "refused: limit=daily-bytes max=1234567890123456 reset=5; odd", Fault::kFetchRefused, {}, ""},
      {429, "refused: limit=other max=1 reset=5; odd", Fault::kFetchRefused, {}, ""},
      {429, "refused: limit=in-flight max=16 reset=0", Fault::kFetchRefused, {}, ""},
      {403, "refused: limit=in-flight max=16 reset=0; wrong status", Fault::kFetchRefused, {}, ""},
      {403, "refused: store=unavailable; wrong status", Fault::kFetchRefused, {}, ""},
      {403, "refused: replayed request (nonce already used)", Fault::kFetchRefused, {}, ""},
  };
  for (const Case& c : cases) {
    Failure f = DescribeRefusal(c.status, c.reason);
    EXPECT_EQ(f.fault, c.fault) << c.reason;
    for (const std::string& piece : c.chinese) {
      EXPECT_NE(f.chineseDetail.find(piece), std::string::npos) << f.chineseDetail;
    }
    // A fallback refusal keeps the whole reason string as its detail.
    EXPECT_EQ(f.detail, c.fault == Fault::kFetchRefused ? c.reason : c.detail);
  }
  // A limit page has status 429 and puts the Chinese heading before the English "Channel limit
  // reached: " plus the detail.
  std::string page = ProxyPage(DescribeRefusal(429, "refused: limit=in-flight max=3 reset=0; 3 in flight"), false);
  size_t zh = page.find(Utf8(u8"已达到通道限制")), en = page.find("Channel limit reached: 3 in flight");
  // 30 is the length of "HTTP/1.1 429 Too Many Requests".
  EXPECT_EQ(page.substr(0, 30), "HTTP/1.1 429 Too Many Requests");
  EXPECT_TRUE(zh != std::string::npos && en != std::string::npos && zh < en) << page;
}

// kFetchFailed gives a 502 page. The closing flag adds Connection: close, and Content-Length
// equals the body's bytes. The detail is HTML-escaped, with <, >, & and " turned into entities, so
// a raw "<script>" never reaches the body.
TEST(Relay, ProxyPagesAreCompleteAndEscaped) {
  std::string page = ProxyPage(Failure{Fault::kFetchFailed, "<script>&\"", {}}, true);
  size_t split = page.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  std::string head = page.substr(0, split + 4);
  std::string body = page.substr(split + 4);
  // The 25 characters include the "\r" that ends the status line.
  EXPECT_EQ(head.substr(0, 25), "HTTP/1.1 502 Bad Gateway\r");
  EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(body.find("<script>"), std::string::npos);
  EXPECT_NE(body.find("&lt;script&gt;&amp;&quot;"), std::string::npos);
}

// What the log keeps of a failure line: the reason, never the site.
