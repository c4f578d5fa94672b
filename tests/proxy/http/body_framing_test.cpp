// Body framing of requests and chunked decoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/proxy/http/body_framing.h"

using namespace proxy;

namespace {

// A failed head parse fails the calling test but still returns the partial head; consumed and
// error serve only that check.
RequestHead ParseReq(const std::string& text) {
  RequestHead head;
  size_t consumed = 0;
  std::string error;
  EXPECT_EQ(ParseRequestHead(text, HeadLimits(), head, consumed, error), ParseStatus::kDone) << error;
  return head;
}

}  // namespace

// RequestBodyFraming accepts one reading of the body only: repeated Content-Length values must
// agree ("7, 7" gives 7, "7, 8" is refused), a zero length means no body, chunked must be the sole
// coding and appear once, and HTTP/1.0 may not use it. A length is plain decimal of at most 18
// digits, leading zeros counted, so "007" passes but the 19-digit "0000000000000000007" does not.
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
      {"zero-padded length", "Content-Length: 007\r\n", 11, true, BodyKind::kLength, 7},
      {"longest length", "Content-Length: 999999999999999999\r\n", 11, true, BodyKind::kLength, 999999999999999999},
      {"length past 18 digits", "Content-Length: 1000000000000000000\r\n", 11, false, BodyKind::kNone, 0},
      {"zero-padded past 18 digits", "Content-Length: 0000000000000000007\r\n", 11, false, BodyKind::kNone, 0},
      {"length that wraps 64 bits", "Content-Length: 18446744073709551617\r\n", 11, false, BodyKind::kNone, 0},
      {"full-width digit", "Content-Length: \xA3\xB5\r\n", 11, false, BodyKind::kNone, 0},
      {"chunked in HTTP/1.0", "Transfer-Encoding: chunked\r\n", 10, false, BodyKind::kNone, 0},
  };
  // Version 10 picks HTTP/1.0 and any other value HTTP/1.1; the final CRLF is the blank line that
  // ends the head.
  for (const Case& c : cases) {
    std::string text =
        std::string("POST http://a/ ") + (c.version == 10 ? "HTTP/1.0" : "HTTP/1.1") + "\r\n" + c.fields + "\r\n";
    RequestHead h = ParseReq(text);
    std::string error;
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

// The sizes are hex: 4, 5 and E (14), and the 14 bytes " in\r\n\r\nchunks." hold CRLFs that are
// data, not framing. The extension ";ext=1" and the trailer field are consumed but never passed to
// the sink.
TEST(Chunked, DecodesAtEverySplitAndStopsAtTheMessageEnd) {
  const std::string body = "4;ext=1\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nTrailer: x\r\n\r\n";
  const std::string next = "GET http://next/ HTTP/1.1\r\n";
  const std::string all = body + next;
  // Every split from 0 to all.size() is tried; the second Feed starts at the count the first
  // reported, so bytes the first left unconsumed are offered again.
  for (size_t split = 0; split <= all.size(); ++split) {
    ChunkedDecoder d;
    std::string out;
    auto sink = [&](const char* p, size_t n) { out.append(p, n); };
    size_t used = d.Feed(all.data(), split, sink);
    used += d.Feed(all.data() + used, all.size() - used, sink);
    ASSERT_TRUE(d.Done()) << split;
    EXPECT_EQ(out, "Wikipedia in\r\n\r\nchunks.") << split;
    // Feed must stop exactly after the blank line that ends the trailer, leaving the next request
    // unread.
    EXPECT_EQ(all.substr(used), next) << split;
  }
}

// Each input breaks one rule and Bad() must be set after a single Feed: a CRLF must follow the 4
// announced bytes, so "WikiX" fails, and the value of the seventeen hex digits here exceeds 64
// bits.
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
