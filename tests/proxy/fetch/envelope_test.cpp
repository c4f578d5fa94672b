// The fetch envelope: the request head the proxy sends and the response
// decoder at every split.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "package/proxy/fetch/envelope.h"

using namespace proxy;

// The head is a "CFP/1" line, one "name: value" line per meta field, one "h: " line per request
// header in order, then a blank line; auth names hmac-sha256 when authenticated is set.
TEST(Envelope, RequestHeadCarriesMethodUrlMetaAndFields) {
  FetchRequest r;
  r.method = "PUT";
  r.url = "http://t.example/x?y";
  r.time = 1700000000;
  r.nonce = "00112233445566778899aabbccddeeff";
  r.bodyLength = 12;
  r.authenticated = true;
  r.headers = {{"Content-Type", "text/plain"}, {"Cookie", "a=b"}};
  std::string head = BuildEnvelopeHead(r);
  EXPECT_EQ(head,
            "CFP/1\r\nmethod: PUT\r\nurl: http://t.example/x?y\r\ntime: 1700000000\r\n"
            "nonce: 00112233445566778899aabbccddeeff\r\nlength: 12\r\nauth: hmac-sha256\r\n"
            "h: Content-Type: text/plain\r\nh: Cookie: a=b\r\n\r\n");
  // The total is head plus the declared body length, plus 64 when authenticated: the length of the
  // hex MAC the fetch client appends. Here that is head.size() + 12 + 64.
  EXPECT_EQ(EnvelopeLength(head.size(), r), head.size() + 12 + 64);
  r.authenticated = false;
  EXPECT_EQ(EnvelopeLength(head.size(), r), head.size() + 12);
}

namespace {

// Counts OnHead calls so the test can show the head is delivered exactly once whatever the split;
// both callbacks return true to keep decoding.
struct Recorder : EnvelopeSink {
  int heads = 0;
  ResponseHead head;
  std::string body;
  bool OnHead(const ResponseHead& h) override {
    ++heads;
    head = h;
    return true;
  }
  bool OnData(const char* p, size_t n) override {
    body.append(p, n);
    return true;
  }
};

}  // namespace

TEST(Envelope, ResponseDecodesAtEverySplit) {
  // After the head, the body comes as frames of a length line and that many bytes, a zero-length
  // frame, and an end-mark line "ok".
  const std::string wire =
      "CFP/1 302 Found\r\nLocation: /elsewhere\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n"
      "5\r\nhello"
      "1\r\n,"
      "6\r\n world"
      "0\r\nok\r\n";
  // The split runs from 0 to the full size inclusive, so both an empty first feed and an empty
  // second feed are tried.
  for (size_t split = 0; split <= wire.size(); ++split) {
    EnvelopeDecoder d;
    Recorder r;
    ASSERT_TRUE(d.Feed(wire.data(), split, r)) << split << d.Error();
    ASSERT_TRUE(d.Feed(wire.data() + split, wire.size() - split, r)) << split << d.Error();
    ASSERT_TRUE(d.Done());
    EXPECT_TRUE(d.EndOk());
    EXPECT_EQ(r.heads, 1);
    EXPECT_EQ(r.head.status, 302);
    EXPECT_EQ(r.head.reason, "Found");
    // Repeated Set-Cookie fields stay separate entries, in wire order.
    ASSERT_EQ(r.head.headers.size(), 3u);
    EXPECT_EQ(r.head.headers[2].value, "b=2");
    EXPECT_EQ(r.body, "hello, world");
  }
}

TEST(Envelope, ResponseFaultsAreReported) {
  struct Case {
    const char* name;
    std::string wire;
    bool feedOk;
    bool done;
    bool endOk;
  };
  // The feedOk, done and endOk flags separate three outcomes: a rejected feed, a stream that
  // completed with an error end mark, and one that is still waiting for bytes.
  const std::vector<Case> cases = {
      {"html instead of envelope", "<html><body>hosting error</body></html>", false, false, false},
      {"wrong version", "CFP/9 200 OK\r\n\r\n0\r\nok\r\n", false, false, false},
      {"bad status", "CFP/1 2x0 OK\r\n\r\n0\r\nok\r\n", false, false, false},
      {"bad frame length", "CFP/1 200 OK\r\n\r\nzz\r\n", false, false, false},
      {"bad end mark", "CFP/1 200 OK\r\n\r\n0\r\nmaybe\r\n", false, false, false},
      {"data after end", "CFP/1 200 OK\r\n\r\n0\r\nok\r\nX", false, false, false},
      {"target broke off", "CFP/1 200 OK\r\n\r\n3\r\nabc0\r\nerror connection reset\r\n", true, true, false},
      {"unfinished", "CFP/1 200 OK\r\n\r\n3\r\nab", true, false, false},
  };
  for (const Case& c : cases) {
    EnvelopeDecoder d;
    Recorder r;
    EXPECT_EQ(d.Feed(c.wire.data(), c.wire.size(), r), c.feedOk) << c.name;
    if (c.done) {
      EXPECT_TRUE(d.Done()) << c.name;
      EXPECT_EQ(d.EndOk(), c.endOk) << c.name;
    } else {
      EXPECT_FALSE(d.Done()) << c.name;
    }
  }
  EnvelopeDecoder broke;
  Recorder r;
  std::string wire = "CFP/1 200 OK\r\n\r\n3\r\nabc0\r\nerror connection reset\r\n";
  broke.Feed(wire.data(), wire.size(), r);
  // EndError gives the end-mark text after "error ".
  EXPECT_EQ(broke.EndError(), "connection reset");

  // 100 header fields pass, as on the fetch server; the 101st is refused.
  auto fields = [](int n) {
    std::string wire = "CFP/1 200 OK\r\n";
    for (int i = 0; i < n; ++i) wire += "X-F" + std::to_string(i) + ": v\r\n";
    return wire + "\r\n0\r\nok\r\n";
  };
  EnvelopeDecoder hundred, more;
  std::string wire100 = fields(100), wire101 = fields(101);
  EXPECT_TRUE(hundred.Feed(wire100.data(), wire100.size(), r));
  EXPECT_FALSE(more.Feed(wire101.data(), wire101.size(), r));

  EnvelopeDecoder huge;
  // The single field line is longer than kMaxHead and has no line end, so the decoder refuses it
  // before any blank line arrives.
  std::string big = "CFP/1 200 OK\r\nX: " + std::string(kMaxHead, 'a');
  EXPECT_FALSE(huge.Feed(big.data(), big.size(), r));
}
