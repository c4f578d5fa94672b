// HTTP/1.1 parsing for the proxy: request heads and their refusals, body
// framing, chunked decoding, hop-by-hop fields, URLs and listen addresses.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "package/proxy/http/http_parse.h"
#include "package/proxy/http/relay.h"

using namespace proxy;

namespace {

// Lets most tests omit limits; HeadLimits() supplies the defaults.
ParseStatus ParseReq(const std::string& text, RequestHead& out, size_t& consumed, std::string& error,
                     HeadLimits limits = HeadLimits()) {
  return ParseRequestHead(text, limits, out, consumed, error);
}

}  // namespace

// The absolute-form target is kept whole, fields keep their order and names, an empty value is
// allowed, and values lose leading and trailing spaces and tabs ("  a=b; c=d \t" gives "a=b;
// c=d").
TEST(RequestHead, ParsesAbsoluteFormWithFieldsAndLeavesTheBody) {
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
  ASSERT_EQ(h.headers.size(), 4u);
  EXPECT_EQ(h.headers[2].name, "X-Empty");
  EXPECT_EQ(h.headers[2].value, "");
  EXPECT_EQ(h.headers[3].value, "a=b; c=d");
  // consumed ends just after the blank line, so the body "abc" is left to the caller.
  EXPECT_EQ(text.substr(consumed), "abc");

  // Every prefix of the head is incomplete, never bad or done.
  for (size_t cut = 0; cut < consumed; ++cut) {
    RequestHead partial;
    size_t c2 = 0;
    // Cuts stop short of consumed, so at least the head's last byte is missing and the only right
    // answer is kIncomplete.
    EXPECT_EQ(ParseReq(text.substr(0, cut), partial, c2, error), ParseStatus::kIncomplete) << cut;
  }
}

// Each text must give kBad with a message, not kIncomplete, although the head is otherwise
// complete; a leading empty line is refused, not skipped.
TEST(RequestHead, RefusesWhatCouldBeReadTwoWays) {
  struct Case {
    const char* name;
    std::string text;
  };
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
  for (int i = 0; i < 6; ++i) many += "X" + std::to_string(i) + ": v\r\n";
  // Six fields pass maxHeaderCount 4 although the whole head, 24 + 6 × 7 + 2 = 68 bytes, is well
  // under maxHead 256.
  EXPECT_EQ(ParseReq(many + "\r\n", h, consumed, error, limits), ParseStatus::kBad);
  std::string big = "GET http://a/ HTTP/1.1\r\nX: " + std::string(300, 'v');
  // 24 + 3 + 300 = 327 bytes exceed maxHead 256 before the field line even ends.
  EXPECT_EQ(ParseReq(big, h, consumed, error, limits), ParseStatus::kBad);
  std::string fits = "GET http://a/ HTTP/1.1\r\nX: " + std::string(100, 'v') + "\r\n\r\n";
  // 131 bytes fit under 256, and the 103-byte field line shows that maxStartLine does not bind
  // field lines.
  EXPECT_EQ(ParseReq(fits, h, consumed, error, limits), ParseStatus::kDone);
}

// The head parse is asserted per case, so a failure names the case together with the parser's
// error.
TEST(RequestBody, FramingIsUnambiguousOrRefused) {
  struct Case {
    const char* name;
    std::string fields;
    int version;
    bool ok;
    BodyKind kind;
    uint64_t length;
  };
  const std::vector<Case> cases = {
      {"no body", "", 11, true, BodyKind::kNone, 0},
      {"length", "Content-Length: 42\r\n", 11, true, BodyKind::kLength, 42},
      {"zero length", "Content-Length: 0\r\n", 11, true, BodyKind::kNone, 0},
      {"same length twice", "Content-Length: 7\r\nContent-Length: 7\r\n", 11, true, BodyKind::kLength, 7},
      {"same length listed", "Content-Length: 7, 7\r\n", 11, true, BodyKind::kLength, 7},
      {"chunked", "Transfer-Encoding: chunked\r\n", 11, true, BodyKind::kChunked, 0},
      {"chunked any case", "Transfer-Encoding: Chunked\r\n", 11, true, BodyKind::kChunked, 0},
      {"differing lengths", "Content-Length: 7\r\nContent-Length: 8\r\n", 11, false, BodyKind::kNone, 0},
      {"differing listed", "Content-Length: 7, 8\r\n", 11, false, BodyKind::kNone, 0},
      {"length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 11, false, BodyKind::kNone, 0},
      {"gzip coding", "Transfer-Encoding: gzip\r\n", 11, false, BodyKind::kNone, 0},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", 11, false, BodyKind::kNone, 0},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 11, false, BodyKind::kNone, 0},
      {"empty coding", "Transfer-Encoding: \r\n", 11, false, BodyKind::kNone, 0},
      {"signed length", "Content-Length: +5\r\n", 11, false, BodyKind::kNone, 0},
      {"hex length", "Content-Length: 0x10\r\n", 11, false, BodyKind::kNone, 0},
      {"empty length", "Content-Length: \r\n", 11, false, BodyKind::kNone, 0},
      {"huge length", "Content-Length: 99999999999999999999\r\n", 11, false, BodyKind::kNone, 0},
      {"chunked in HTTP/1.0", "Transfer-Encoding: chunked\r\n", 10, false, BodyKind::kNone, 0},
  };
  for (const Case& c : cases) {
    std::string text =
        std::string("POST http://a/ ") + (c.version == 10 ? "HTTP/1.0" : "HTTP/1.1") + "\r\n" + c.fields + "\r\n";
    RequestHead h;
    size_t consumed = 0;
    std::string error;
    // ASSERT stops the test, so framing is never judged on a head that did not parse.
    ASSERT_EQ(ParseReq(text, h, consumed, error), ParseStatus::kDone) << c.name << ": " << error;
    BodyFraming f;
    EXPECT_EQ(RequestBodyFraming(h, f, error), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(f.kind, c.kind) << c.name;
      EXPECT_EQ(f.length, c.length) << c.name;
    } else {
      EXPECT_FALSE(error.empty()) << c.name;
    }
  }
}

TEST(Chunked, DecodesAtEverySplitAndStopsAtTheMessageEnd) {
  // E is hex 14: " in" (3), two CRLFs (4) and "chunks." (7), the inner CRLFs being data because
  // the size says so; the output is 4 + 5 + 14 = 23 bytes.
  const std::string body = "4;ext=1\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nTrailer: x\r\n\r\n";
  const std::string next = "GET http://next/ HTTP/1.1\r\n";
  const std::string all = body + next;
  // Splitting at every offset proves the decoder keeps its place across calls; the second Feed
  // resumes at the count the first one reported.
  for (size_t split = 0; split <= all.size(); ++split) {
    ChunkedDecoder d;
    std::string out;
    auto sink = [&](const char* p, size_t n) { out.append(p, n); };
    size_t used = d.Feed(all.data(), split, sink);
    used += d.Feed(all.data() + used, all.size() - used, sink);
    ASSERT_TRUE(d.Done()) << split;
    EXPECT_EQ(out, "Wikipedia in\r\n\r\nchunks.") << split;
    // Feed returns only the bytes of this message, so the next request stays whole for the head
    // parser.
    EXPECT_EQ(all.substr(used), next) << split;
  }
}

// Only Bad() is checked; the return of Feed and the sink's output are ignored. A CRLF must follow
// each chunk's data and every framing line, so lines ending in a bare LF fail.
TEST(Chunked, RefusesMalformedFraming) {
  const std::vector<std::string> bad = {
      "4\r\nWikiX\r\n0\r\n\r\n",    // data longer than announced
      "4\nWiki\r\n0\r\n\r\n",       // LF-only size line
      "g\r\n",                      // not hex
      "\r\n",                       // no size
      "-1\r\n",                     // sign
      "1234567890abcdef0\r\n",      // too many digits
      "0\r\nBad\nTrailer\r\n\r\n",  // LF-only trailer
  };
  for (const std::string& b : bad) {
    ChunkedDecoder d;
    d.Feed(b.data(), b.size(), [](const char*, size_t) {});
    EXPECT_TRUE(d.Bad()) << b;
  }
}

// EndToEndHeaders drops the fixed hop-by-hop names and every field named in Connection, matched
// without regard to case ("X-Secret" removes "x-secret"), while repeated Set-Cookie fields stay
// separate and in order: ten fields become three.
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
  HeaderList out = EndToEndHeaders(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].value, "a=1");
  EXPECT_EQ(out[1].value, "b=2");
  EXPECT_EQ(out[2].name, "Cache-Control");

  // FetchHeaders drops Host, Content-Length, Expect and Transfer-Encoding as well, leaving Accept
  // alone of these five.
  RequestHead req;
  req.headers = {{"Host", "a"},
                 {"Content-Length", "3"},
                 {"Expect", "100-continue"},
                 {"Accept", "*/*"},
                 {"Transfer-Encoding", "chunked"}};
  HeaderList fetch = FetchHeaders(req);
  ASSERT_EQ(fetch.size(), 1u);
  EXPECT_EQ(fetch[0].name, "Accept");
}

TEST(Urls, AbsoluteUrlsAndListenAddresses) {
  struct Case {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
  };
  const std::vector<Case> cases = {
      {"http://example.com/a?b=c", true, "http", "example.com", 80, "/a?b=c"},
      {"HTTP://Example.com:8080", true, "http", "Example.com", 8080, "/"},
      {"https://h.example/fetch/index.php", true, "https", "h.example", 443, "/fetch/index.php"},
      {"http://[::1]:81/x", true, "http", "[::1]", 81, "/x"},
      {"http://h?q", true, "http", "h", 80, "/?q"},
      {"ftp://h/", false, "", "", 0, ""},
      {"http://user@h/", false, "", "", 0, ""},
      {"http:///x", false, "", "", 0, ""},
      {"http://h:0/", false, "", "", 0, ""},
      {"http://h:65536/", false, "", "", 0, ""},
      {"http://h:/", false, "", "", 0, ""},
      {"http://h/#frag", false, "", "", 0, ""},
      {"/relative", false, "", "", 0, ""},
      {"http://[zz]/", false, "", "", 0, ""},
      // Hosts as RFC 3986 writes them: reg-name, IPv4, bracketed IPv6.
      {"http://#xam", false, "", "", 0, ""},
      {"http://ex|am.com/", false, "", "", 0, ""},
      {"http://ex`am/", false, "", "", 0, ""},
      {"http://ex%2/", false, "", "", 0, ""},
      {"http://ex%41mple.com/", true, "http", "ex%41mple.com", 80, "/"},
      {"http://a_b-c~d.example/", true, "http", "a_b-c~d.example", 80, "/"},
      {"http://10.1.2.3:8080/", true, "http", "10.1.2.3", 8080, "/"},
      {"http://[2001:db8::1]/", true, "http", "[2001:db8::1]", 80, "/"},
      {"http://[::ffff:10.0.0.1]/", true, "http", "[::ffff:10.0.0.1]", 80, "/"},
      {"http://[1:2:3:4:5:6:7:8]/", true, "http", "[1:2:3:4:5:6:7:8]", 80, "/"},
      {"http://[1:2:3:4:5:6:7:8:9]/", false, "", "", 0, ""},
      {"http://[1::2::3]/", false, "", "", 0, ""},
      {"http://[:1]/", false, "", "", 0, ""},
      {"http://[1:]/", false, "", "", 0, ""},
      {"http://[]/", false, "", "", 0, ""},
      {"http://[::1/", false, "", "", 0, ""},
      {"http://[v1.x]/", false, "", "", 0, ""},
  };
  // Percent escapes in a host stay undecoded ("ex%41mple.com") and IPv6 keeps its brackets; an
  // IPv6 literal may have at most eight groups and one "::", cannot start or end on a lone colon,
  // and may end in a dotted IPv4, while "[v1.x]" is refused. ASSERT stops at a wrong verdict, and
  // refused URLs check nothing further.
  for (const Case& c : cases) {
    UrlParts u;
    ASSERT_EQ(ParseAbsoluteUrl(c.url, u), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u.scheme, c.scheme) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.path, c.path) << c.url;
  }
  // ParseListenAddress needs a dotted four-part IPv4 address and a port of 1 to 65535; the port is
  // not optional and host names are refused.
  const std::map<std::string, bool> listens = {
      {"127.0.0.1:8088", true},  {" 10.0.0.2:1 ", true}, {"127.0.0.1", false}, {"localhost:8088", false},
      {"127.0.0.256:80", false}, {"127.0.0.1:0", false}, {"1.2.3:80", false},  {"127.0.0.1:99999", false}};
  for (const auto& [text, ok] : listens) {
    std::string ip;
    uint16_t port = 0;
    EXPECT_EQ(ParseListenAddress(text, ip, port), ok) << text;
  }
}
