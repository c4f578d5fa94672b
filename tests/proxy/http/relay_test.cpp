// How an answer is framed towards the browser.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "package/proxy/http/relay.h"

using namespace proxy;

// Each case builds a ResponseHead with the reason "Reason" and plans it for a browser with the
// given method and HTTP version. It then checks the framing, the close flag and which strings the
// head contains or lacks.
TEST(Relay, ResponseFramingTowardsTheBrowser) {
  struct Case {
    const char* name;
    int status;
    HeaderList fields;
    const char* method;
    int clientVersion;
    BodyKind framing;
    bool close;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The 1.0 browser with no length gets kUntilClose and Connection: close, never chunking. HEAD
  // and 304 get kNone but keep their fields, including a length. Given both Content-Length and
  // chunked, chunked framing wins and the length is left out.
  const std::vector<Case> cases = {
      {"length kept",
       200,
       {{"Content-Length", "10"}, {"Set-Cookie", "a=1"}},
       "GET",
       11,
       BodyKind::kLength,
       false,
       {"Content-Length: 10\r\n", "Set-Cookie: a=1\r\n"},
       {"Transfer-Encoding"}},
      {"chunked target to 1.1",
       200,
       {{"Transfer-Encoding", "chunked"}},
       "GET",
       11,
       BodyKind::kChunked,
       false,
       {"Transfer-Encoding: chunked\r\n"},
       {"Content-Length"}},
      {"no length to 1.0",
       200,
       {},
       "GET",
       10,
       BodyKind::kUntilClose,
       true,
       {"Connection: close\r\n"},
       {"Transfer-Encoding"}},
      {"HEAD keeps length",
       200,
       {{"Content-Length", "1234"}},
       "HEAD",
       11,
       BodyKind::kNone,
       false,
       {"Content-Length: 1234\r\n"},
       {"Transfer-Encoding"}},
      {"304 without body",
       304,
       {{"ETag", "\"x\""}},
       "GET",
       11,
       BodyKind::kNone,
       false,
       {"ETag: \"x\"\r\n"},
       {"Transfer-Encoding"}},
      {"hop-by-hop dropped",
       404,
       {{"Connection", "X-Hop"}, {"X-Hop", "1"}, {"Content-Length", "0"}, {"Keep-Alive", "timeout=1"}},
       "GET",
       11,
       BodyKind::kLength,
       false,
       {"HTTP/1.1 404 "},
       {"X-Hop", "Keep-Alive"}},
      // Connection names fields of this hop; it must not strip the length
      // the answer is framed by.
      {"Connection naming Content-Length",
       200,
       {{"Connection", "Content-Length, close"}, {"Content-Length", "5"}},
       "GET",
       11,
       BodyKind::kLength,
       false,
       {"Content-Length: 5\r\n"},
       {"Transfer-Encoding", "Connection: Content"}},
      {"both length and chunked",
       200,
       {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}},
       "GET",
       11,
       BodyKind::kChunked,
       false,
       {"Transfer-Encoding: chunked\r\n"},
       {"Content-Length"}},
  };
  for (const Case& c : cases) {
    ResponseHead h;
    h.status = c.status;
    h.reason = "Reason";
    h.headers = c.fields;
    ClientResponsePlan plan;
    ASSERT_TRUE(PlanClientResponse(h, c.method, c.clientVersion, false, plan)) << c.name;
    EXPECT_EQ(plan.framing, c.framing) << c.name;
    EXPECT_EQ(plan.close, c.close) << c.name;
    // "HTTP/1.1 " is 9 bytes; a three-digit status and a space make 13. The status line says 1.1
    // even to the 1.0 browser.
    EXPECT_EQ(plan.head.substr(0, 13), "HTTP/1.1 " + std::to_string(c.status) + " ") << c.name;
    // The head always closes with its blank line.
    EXPECT_EQ(plan.head.substr(plan.head.size() - 4), "\r\n\r\n") << c.name;
    for (const std::string& p : c.present) EXPECT_NE(plan.head.find(p), std::string::npos) << c.name << ": " << p;
    for (const std::string& a : c.absent) EXPECT_EQ(plan.head.find(a), std::string::npos) << c.name << ": " << a;
  }
  // A 101 status gets no plan: PlanClientResponse returns false.
  ResponseHead informational;
  informational.status = 101;
  ClientResponsePlan plan;
  EXPECT_FALSE(PlanClientResponse(informational, "GET", 11, false, plan));
}

TEST(Relay, FetchHeadersLeaveOutHopByHopHostLengthAndExpect) {
  RequestHead req;
  req.headers = {{"Host", "a"},
                 {"Content-Length", "3"},
                 {"Expect", "100-continue"},
                 {"Accept", "*/*"},
                 {"Transfer-Encoding", "chunked"}};
  // Of the five fields only Accept is kept for the fetch.
  HeaderList fetch = FetchHeaders(req);
  ASSERT_EQ(fetch.size(), 1u);
  EXPECT_EQ(fetch[0].name, "Accept");
}
