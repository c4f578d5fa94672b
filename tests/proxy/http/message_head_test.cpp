// HTTP/1.1 message heads: request heads and their refusals, size limits,
// hop-by-hop fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/proxy/http/message_head.h"

using namespace proxy;

namespace {

// Passes the text with default HeadLimits unless a test gives its own; the status is returned, and
// on kDone `consumed` is the byte count of the head up to and including its blank line.
ParseStatus ParseReq(const std::string& text, RequestHead& out, size_t& consumed, std::string& error,
                     HeadLimits limits = HeadLimits()) {
  return ParseRequestHead(text, limits, out, consumed, error);
}

}  // namespace

TEST(RequestHead, ParsesAbsoluteFormWithFieldsAndLeavesTheBody) {
  // The request ends with the three-byte body "abc". The Cookie value has two leading spaces and a
  // trailing space and tab, which the parser must trim, and X-Empty has nothing after its colon.
  std::string text =
      "POST http://example.com:8080/a/b?x=1 HTTP/1.1\r\nHost: example.com:8080\r\n"
      "Content-Length: 3\r\nX-Empty:\r\nCookie:  a=b; c=d \t\r\n\r\nabc";
  RequestHead h;
  size_t consumed = 0;
  std::string error;
  ASSERT_EQ(ParseReq(text, h, consumed, error), ParseStatus::kDone) << error;
  EXPECT_EQ(h.method, "POST");
  EXPECT_EQ(h.target, "http://example.com:8080/a/b?x=1");
  EXPECT_EQ(h.version, 11);
  // Fields keep their arrival order (Host, Content-Length, X-Empty, Cookie), so index 2 is the
  // empty one and index 3 the trimmed cookie.
  ASSERT_EQ(h.headers.size(), 4u);
  EXPECT_EQ(h.headers[2].name, "X-Empty");
  EXPECT_EQ(h.headers[2].value, "");
  EXPECT_EQ(h.headers[3].value, "a=b; c=d");
  // The body is not consumed: everything after the blank line, here "abc", is left for the caller.
  EXPECT_EQ(text.substr(consumed), "abc");

  // Every prefix of the head is incomplete, never bad or done.
  for (size_t cut = 0; cut < consumed; ++cut) {
    // Cuts run from 0, the empty input, to one byte short of the head, so one of them falls
    // between the last CR and LF.
    RequestHead partial;
    size_t c2 = 0;
    EXPECT_EQ(ParseReq(text.substr(0, cut), partial, c2, error), ParseStatus::kIncomplete) << cut;
  }
}

TEST(RequestHead, RefusesWhatCouldBeReadTwoWays) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text must give kBad with a non-empty error. The NUL case passes an explicit length of 35,
  // because a C string would end at the NUL and drop the rest of the head.
  const std::vector<Case> cases = {
      {"bare LF line end", "GET http://a/ HTTP/1.1\nHost: a\r\n\r\n"},
      {"bare LF in fields", "GET http://a/ HTTP/1.1\r\nHost: a\nX: y\r\n\r\n"},
      {"bare CR in value", "GET http://a/ HTTP/1.1\r\nX: a\rb\r\n\r\n"},
      {"folded field", "GET http://a/ HTTP/1.1\r\nX: a\r\n b\r\n\r\n"},
      {"space before colon", "GET http://a/ HTTP/1.1\r\nContent-Length : 5\r\n\r\n"},
      {"field without colon", "GET http://a/ HTTP/1.1\r\nnonsense\r\n\r\n"},
      {"control character in value", std::string("GET http://a/ HTTP/1.1\r\nX: a\x01z\r\n\r\n")},
      {"NUL in value", std::string("GET http://a/ HTTP/1.1\r\nX: a\0z\r\n\r\n", 35)},
      {"unknown version", "GET http://a/ HTTP/2.0\r\n\r\n"},
      {"no version", "GET http://a/\r\n\r\n"},
      {"double space", "GET  http://a/ HTTP/1.1\r\n\r\n"},
      {"space in target", "GET http://a/b c HTTP/1.1\r\n\r\n"},
      {"method not a token", "GE(T http://a/ HTTP/1.1\r\n\r\n"},
      {"empty start line", "\r\nGET http://a/ HTTP/1.1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    RequestHead h;
    size_t consumed = 0;
    std::string error;
    EXPECT_EQ(ParseReq(c.text, h, consumed, error), ParseStatus::kBad) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(RequestHead, EnforcesSizeLimitsBeforeTheHeadEnds) {
  HeadLimits limits;
  limits.maxStartLine = 64;
  limits.maxHead = 256;
  limits.maxHeaderCount = 4;
  RequestHead h;
  size_t consumed = 0;
  std::string error;
  // An endless request line is refused as soon as it passes the limit.
  EXPECT_EQ(ParseReq("GET http://a/" + std::string(80, 'x'), h, consumed, error, limits), ParseStatus::kBad);
  std::string many = "GET http://a/ HTTP/1.1\r\n";
  // Six fields, X0 to X5, against maxHeaderCount 4.
  for (int i = 0; i < 6; ++i) many += "X" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(ParseReq(many + "\r\n", h, consumed, error, limits), ParseStatus::kBad);
  // The 24-byte start line, "X: " and 300 v's make 327 bytes, past maxHead 256, with no blank line
  // yet.
  std::string big = "GET http://a/ HTTP/1.1\r\nX: " + std::string(300, 'v');
  EXPECT_EQ(ParseReq(big, h, consumed, error, limits), ParseStatus::kBad);
  // 24 + 3 + 100 + 2 + 2 = 131 bytes and one field, inside all three limits.
  std::string fits = "GET http://a/ HTTP/1.1\r\nX: " + std::string(100, 'v') + "\r\n\r\n";
  EXPECT_EQ(ParseReq(fits, h, consumed, error, limits), ParseStatus::kDone);
}

TEST(Headers, HopByHopFieldsAndConnectionTokensAreDropped) {
  HeaderList in = {{"Connection", "keep-alive, X-Secret"},
                   {"Keep-Alive", "timeout=5"},
                   {"Proxy-Connection", "keep-alive"},
                   {"Proxy-Authorization", "Basic x"},
                   {"TE", "trailers"},
                   {"Upgrade", "websocket"},
                   {"x-secret", "1"},
                   {"Set-Cookie", "a=1"},
                   {"Set-Cookie", "b=2"},
                   {"Cache-Control", "no-cache"}};
  // Connection lists X-Secret, so the field spelled x-secret goes too, since names match without
  // regard to case. The two Set-Cookie fields stay separate and in order, and 3 of the 10 fields
  // remain.
  HeaderList out = EndToEndHeaders(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].value, "a=1");
  EXPECT_EQ(out[1].value, "b=2");
  EXPECT_EQ(out[2].name, "Cache-Control");
}
