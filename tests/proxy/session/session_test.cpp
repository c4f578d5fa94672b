// The browser session against a fake browser and a fake fetch server: the
// exact bytes the browser gets and the exact envelopes the fetch server
// gets, with the browser's bytes arriving whole, one byte at a time and
// split at every position; then every way a request can fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/proxy/fetch/envelope.h"
#include "package/proxy/seal/sealed_stream.h"
#include "package/proxy/session/proxy_pages.h"
#include "tests/proxy/session/session_fakes.h"

using namespace proxy;
using fake::Answer;
using fake::Config;

namespace {

const std::string kNonce(32, '1');  // the fake platform's random bytes are all 0x11

// The envelope head the fetch server gets for a request without a password.
std::string Envelope(const std::string& method, const std::string& url, uint64_t length,
                     const std::string& fields = "") {
  // The time field is the fake platform's fixed Now, so each expected envelope can be written out
  // byte for byte. `fields` goes in just before the blank line that closes the head, so each extra
  // line must carry its own CRLF. `length` is only announced here; callers append the body bytes
  // after the returned head themselves.
  return "CFP/1\r\nmethod: " + method + "\r\nurl: " + url + "\r\ntime: 1700000000\r\nnonce: " + kNonce +
         "\r\nlength: " + std::to_string(length) + "\r\nauth: none\r\n" + fields + "\r\n";
}

// The fetch server's answer: the target's status and fields, its body in
// one frame, the end mark.
std::string Cfp(const std::string& statusAndFields, const std::string& body, const std::string& end = "ok") {
  // 20 chars hold any 64-bit size in hex plus CRLF and the terminating NUL.
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  // The body's frame has no CRLF after its data; the end frame follows at once. Cfp("200
  // OK\r\nContent-Length: 5\r\n", "hello") gives "CFP/1 200 OK\r\nContent-Length:
  // 5\r\n\r\n5\r\nhello0\r\nok\r\n". An empty body skips its frame, so the answer goes straight to
  // "0\r\n" and the end mark.
  return "CFP/1 " + statusAndFields + "\r\n" + (body.empty() ? "" : size + body) + "0\r\n" + end + "\r\n";
}

// One scripted answer whose whole wire text comes in a single piece; the Answer's other members
// keep their defaults.
Answer Serves(const std::string& cfp) {
  Answer a;
  a.pieces = {cfp};
  return a;
}

// The session ends the browser stream it is given; this one passes
// everything on to a browser the test keeps, so that it can be read after.
struct KeptBrowser final : ClientStream {
  // Not owned: the fake browser lives on in the test, so its received bytes, end flag and unread
  // count can be read after the session that owns this wrapper is gone.
  fake::Browser* b;
  explicit KeptBrowser(fake::Browser* x) : b(x) {}
  IoResult Recv(char* p, size_t cap, size_t& got) override { return b->Recv(p, cap, got); }
  bool Send(const ConstPiece* pieces, size_t count) override { return b->Send(pieces, count); }
  void EndSending() override { b->EndSending(); }
  // Forwarded so the paced tests can read back, through lastBound, the bound the session asked
  // for.
  void BoundNextRead(uint32_t ms) override { b->BoundNextRead(ms); }
};

// A copy of what one run left behind, taken because the platform and fake browser in Serve go away
// when it returns.
struct Outcome {
  std::string received;
  std::vector<fake::Post> posts;
  std::vector<std::string> log;
  bool ended = false;
  size_t unread = 0;
};

// Runs one session to its end over `pieces`, after which the fake browser returns `end`. `use`
// lets a test pass a platform it has set up (no random bytes, no spill file, a refused handshake);
// then `bufferSize` does not apply to that platform.
Outcome Serve(const std::vector<std::string>& pieces, std::vector<Answer> answers, const ProxyConfig& config = Config(),
              IoResult end = IoResult::kClosed, size_t bufferSize = BufferPool::kLargeBuffer,
              fake::Platform* use = nullptr) {
  fake::Platform own(bufferSize);
  fake::Platform& platform = use ? *use : own;
  // The fetch server's script for this run, one Answer per exchange in the order listed.
  platform.server.answers.assign(answers.begin(), answers.end());
  // `browser` keeps the fake alive until Serve returns, while the session only holds a KeptBrowser
  // pointing at it.
  auto browser = std::make_unique<fake::Browser>(pieces, end);
  fake::Browser* seen = browser.get();
  // The session is a temporary, so it is destroyed, and its buffers returned, before anything is
  // read out on the next line.
  BrowserSession(std::make_unique<KeptBrowser>(seen), config, platform, 0).Run();
  Outcome out{seen->received(), platform.server.posts, platform.log.lines, seen->ended(), seen->unread()};
  // Checked after the session is gone: any buffer still lent means some path did not return it.
  EXPECT_EQ(platform.buffers.Lent(), 0u) << "a large buffer was not given back";
  return out;
}

// The three ways the browser's bytes arrive.
std::vector<std::vector<std::string>> Splits(const std::string& bytes) {
  // For n bytes this gives n + 1 arrivals: whole, one byte per piece, then every two-piece cut.
  // "abc" gives {"abc"}, {"a","b","c"}, {"a","bc"}, {"ab","c"}. Index 1 is the byte-at-a-time
  // arrival, which LargeBodiesMoveThroughSmallBuffers picks out directly.
  std::vector<std::vector<std::string>> out = {{bytes}};
  std::vector<std::string> single;
  for (char c : bytes) single.emplace_back(1, c);
  out.push_back(single);
  for (size_t i = 1; i < bytes.size(); ++i) out.push_back({bytes.substr(0, i), bytes.substr(i)});
  return out;
}

// One relay scenario: what the browser sends, the fetch server's script, and the exact bytes each
// side must end up with.
struct Case {
  const char* name;
  std::string browser;
  std::vector<Answer> answers;
  std::string received;
  // The expected envelope bytes per post, body included, in the order the posts were made.
  std::vector<std::string> posts;
  std::vector<int> finished;  // per post: 1 kept for reuse, 0 dropped
  // Per post; in the table POST exchanges are expected not resendable, while GET, HEAD and PUT
  // are.
  std::vector<bool> resendable;
};

const std::string kGetA = "GET http://example.com/a HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n";
// Only Host besides the request line, so its envelope kEnvB has no field lines at all.
const std::string kGetB = "GET http://example.com/b?q=1 HTTP/1.1\r\nHost: example.com\r\n\r\n";
// The browser-side answer to a fetch answer of status 200 with Content-Length 5 and body "hello";
// most cases below expect it.
const std::string kHello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
const std::string kEnvA = Envelope("GET", "http://example.com/a", 0, "h: Accept: */*\r\n");
const std::string kEnvB = Envelope("GET", "http://example.com/b?q=1", 0);

// Each case is run once for every arrival from Splits, so a request head or body cut at any byte
// must give the same bytes on both sides.
TEST(Session, RelaysRequestsAndAnswersExactly) {
  const std::vector<Case> cases = {
      {"one GET, connection kept",
       kGetA,
       {Serves(Cfp("200 OK\r\nContent-Length: 5\r\n", "hello"))},
       kHello,
       {kEnvA},
       {1},
       {true}},
      {"two pipelined GETs answered in order",
       kGetA + kGetB,
       {Serves(Cfp("200 OK\r\nContent-Length: 5\r\n", "hello")),
        Serves(Cfp("404 Not Found\r\nContent-Length: 2\r\n", "no"))},
       kHello + "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno",
       {kEnvA, kEnvB},
       {1, 1},
       {true, true}},
      {"POST body streams behind the envelope, then a pipelined GET",
       "POST http://example.com/form HTTP/1.1\r\nContent-Length: 7\r\nContent-Type: text/plain\r\n\r\nabc=def" + kGetB,
       {Serves(Cfp("201 Created\r\nContent-Length: 0\r\n", "")),
        Serves(Cfp("200 OK\r\nContent-Length: 5\r\n", "hello"))},
       "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n" + kHello,
       {Envelope("POST", "http://example.com/form", 7, "h: Content-Type: text/plain\r\n") + "abc=def", kEnvB},
       {1, 1},
       {false, true}},
      {"chunked upload is gathered and sent with its length",
       "PUT http://example.com/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n"
       "Trailer-Field: 1\r\n\r\n" +
           kGetB,
       {Serves(Cfp("204 No Content\r\n", "")), Serves(Cfp("200 OK\r\nContent-Length: 5\r\n", "hello"))},
       "HTTP/1.1 204 No Content\r\n\r\n" + kHello,
       {Envelope("PUT", "http://example.com/up", 5) + "abcde", kEnvB},
       {1, 1},
       {true, true}},
      {"HEAD: the length stays, no body follows",
       "HEAD http://example.com/a HTTP/1.1\r\n\r\n" + kGetB,
       {Serves(Cfp("200 OK\r\nContent-Length: 1234\r\n", "")), Serves(Cfp("200 OK\r\nContent-Length: 5\r\n", "hello"))},
       "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n" + kHello,
       {Envelope("HEAD", "http://example.com/a", 0), kEnvB},
       {1, 1},
       {true, true}},
      {"304 without a body",
       kGetA + kGetB,
       {Serves(Cfp("304 Not Modified\r\nETag: \"x\"\r\n", "")),
        Serves(Cfp("200 OK\r\nContent-Length: 5\r\n", "hello"))},
       "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n" + kHello,
       {kEnvA, kEnvB},
       {1, 1},
       {true, true}},
      {"no length from the target: chunked to an HTTP/1.1 browser",
       kGetA,
       {Serves(Cfp("200 OK\r\nX-A: 1\r\n", "hello"))},
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       {kEnvA},
       {1},
       {true}},
      {"no length to an HTTP/1.0 browser: delimited by closing",
       "GET http://example.com/a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + kGetB,
       {Serves(Cfp("200 OK\r\n", "hello"))},
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello",
       {Envelope("GET", "http://example.com/a", 0)},
       {1},
       {true}},
      {"Connection naming Content-Length leaves the framing alone",
       kGetA + kGetB,
       {Serves(Cfp("200 OK\r\nConnection: Content-Length\r\nContent-Length: 5\r\n", "hello")),
        Serves(Cfp("200 OK\r\nContent-Length: 5\r\n", "hello"))},
       kHello + kHello,
       {kEnvA, kEnvB},
       {1, 1},
       {true, true}},
      {"hop-by-hop fields of the browser stay here",
       "GET http://example.com/a HTTP/1.1\r\nConnection: X-Hop, close\r\nX-Hop: 1\r\nProxy-Authorization: x\r\n"
       "Keep-Alive: 5\r\nAccept: */*\r\n\r\n" +
           kGetB,
       {Serves(Cfp("200 OK\r\nContent-Length: 5\r\n", "hello"))},
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
       {kEnvA},
       {1},
       {true}},
      {"Expect: 100-continue is answered here",
       "POST http://example.com/e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
       {Serves(Cfp("200 OK\r\nContent-Length: 5\r\n", "hello"))},
       "HTTP/1.1 100 Continue\r\n\r\n" + kHello,
       {Envelope("POST", "http://example.com/e", 2) + "ok"},
       {1},
       {false}},
      {"target that closes early: the answer already under way is cut off",
       kGetA + kGetB,
       {[] {
         // The head promises 10 bytes but only a 3-byte frame "hel" follows before an error end
         // mark: the browser gets the head and "hel", the exchange is not kept, and kGetB gets no
         // post.
         Answer a;
         a.pieces = {"CFP/1 200 OK\r\nContent-Length: 10\r\n\r\n3\r\nhel",
                     "0\r\nerror the target closed the connection\r\n"};
         return a;
       }()},
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhel",
       {kEnvA},
       {0},
       {true}},
  };
  // Splits(c.browser) has c.browser.size() + 1 arrivals, each run through a fresh platform by
  // Serve.
  for (const Case& c : cases) {
    std::vector<std::vector<std::string>> splits = Splits(c.browser);
    for (size_t s = 0; s < splits.size(); ++s) {
      SCOPED_TRACE(std::string(c.name) + ", arrival " + std::to_string(s));
      Outcome out = Serve(splits[s], c.answers);
      EXPECT_EQ(out.received, c.received);
      ASSERT_EQ(out.posts.size(), c.posts.size());
      for (size_t i = 0; i < c.posts.size(); ++i) {
        EXPECT_EQ(out.posts[i].bytes, c.posts[i]);
        // `total` must match the recorded bytes, so no byte of envelope or body went uncounted.
        EXPECT_EQ(out.posts[i].total, c.posts[i].size());
        EXPECT_EQ(out.posts[i].finished, c.finished[i]);
        EXPECT_EQ(out.posts[i].resendable, c.resendable[i]);
      }
      // In every relay case the browser's stream is ended after the session finishes.
      EXPECT_TRUE(out.ended);
      if (HasFailure()) return;  // one broken arrival is enough to read
    }
  }
}

// The answer has no Content-Length, so it goes to the browser chunked; each fetch frame "3\r\none"
// becomes the chunk "3\r\none\r\n".
TEST(Session, AnswerPiecesReachTheBrowserAsTheyArrive) {
  // Each read from the fetch server goes out before the next one is asked
  // for: a slow target's blocks are not held back.
  std::string cfp = Cfp("200 OK\r\n", "");
  Answer a;
  // Head, each frame and the end mark come in separate reads from the fetch server.
  a.pieces = {"CFP/1 200 OK\r\n\r\n", "3\r\none", "3\r\ntwo", "0\r\nok\r\n"};
  Outcome out = Serve({kGetA}, {a});
  EXPECT_EQ(out.received, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n");
}

// The last argument to Serve sets the pool's buffer size to 7.
TEST(Session, LargeBodiesMoveThroughSmallBuffers) {
  // A pool of 7-byte buffers makes every body cross many reads.
  std::string body;
  // 300 bytes cycling through the alphabet, so a byte dropped, doubled or moved shows up as a
  // mismatch.
  for (int i = 0; i < 300; ++i) body += static_cast<char>('a' + i % 26);
  std::string request =
      "POST http://example.com/p HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::vector<std::string> pieces = {request};
  // The body follows the head in six 50-byte pieces.
  for (size_t i = 0; i < body.size(); i += 50) pieces.push_back(body.substr(i, 50));
  Outcome out =
      Serve(pieces, {Serves(Cfp("200 OK\r\nContent-Length: 5\r\n", "hello"))}, Config(), IoResult::kClosed, 7);
  EXPECT_EQ(out.received, kHello);
  ASSERT_EQ(out.posts.size(), 1u);
  // The Content-Length body goes out behind an envelope announcing 300.
  EXPECT_EQ(out.posts[0].bytes, Envelope("POST", "http://example.com/p", body.size()) + body);

  std::string chunked = "POST http://example.com/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 300 bytes in 64-byte chunks: four of size "40" and a last one of 44, written "2c".
  for (size_t i = 0; i < body.size(); i += 64) {
    std::string part = body.substr(i, 64);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    chunked += size + part + "\r\n";
  }
  chunked += "0\r\n\r\n" + kGetB;
  // Splits(chunked)[1] is the one-byte-per-read arrival, so chunk sizes and CRLFs are also cut up.
  out = Serve(
      Splits(chunked)[1],
      {Serves(Cfp("200 OK\r\nContent-Length: 5\r\n", "hello")), Serves(Cfp("200 OK\r\nContent-Length: 2\r\n", "ok"))},
      Config(), IoResult::kClosed, 7);
  EXPECT_EQ(out.received, kHello + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_EQ(out.posts.size(), 2u);
  // The chunked upload reaches the fetch server unframed, with its gathered length of 300 in the
  // envelope.
  EXPECT_EQ(out.posts[0].bytes, Envelope("POST", "http://example.com/p", body.size()) + body);
  EXPECT_EQ(out.posts[1].bytes, kEnvB);
}

TEST(Session, ChunkedUploadBeyondMemoryGoesThroughTheSpillFile) {
  // 4096 bytes over the in-memory limit, so the body has to be held in the platform's spill file
  // (a MemorySpill here).
  std::string body(BodySpool::kMemoryLimit + 4096, 'x');
  // Marks near the start and the end, so the spilled copy is checked for order and for its last
  // bytes.
  body[17] = 'y';
  body[body.size() - 3] = 'z';
  char size[16];
  // The whole body goes as one chunk whose hex size is the body size.
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  std::string request = "POST http://example.com/big HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        std::string(size) + body + "\r\n0\r\n\r\n";
  Outcome out = Serve({request}, {Serves(Cfp("200 OK\r\nContent-Length: 5\r\n", "hello"))});
  EXPECT_EQ(out.received, kHello);
  ASSERT_EQ(out.posts.size(), 1u);
  // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print both strings of over
  // kMemoryLimit bytes.
  EXPECT_TRUE(out.posts[0].bytes == Envelope("POST", "http://example.com/big", body.size()) + body);
}

// ---- the proxy's own answers ----

struct FailCase {
  const char* name;
  std::string browser;  // followed by kGetB, which must be served only when the connection stays open
  std::vector<Answer> answers;
  // The start of the browser's answer; its three digits (chars 9 to 11) must also be in the log
  // line.
  std::string statusLine;
  std::string detail;  // part of the page and of the log line
  // True when the session must go on to serve kGetB and send no Connection: close.
  bool keepsConnection;
  // Posts made for the failing request itself; a kept connection adds one more for kGetB.
  size_t posts;
};

// An answer that fails at the given stage (begin, write of the request, reading the head) and has
// no pieces.
Answer Failing(UpResult begin, UpResult write, UpResult head) {
  Answer a;
  a.begin = begin;
  a.write = write;
  a.head = head;
  return a;
}

// An answer whose outer HTTP status, content type and marker are set, with `text` as its body, for
// answers that are not the fetch protocol itself.
Answer Outer(int status, const std::string& type, const std::string& marker, const std::string& text) {
  Answer a;
  a.outer = OuterHead{status, type, marker};
  a.pieces = {text};
  return a;
}

TEST(Session, EveryFailureGetsItsPageAndLogLine) {
  // A POST with a 3-byte body, for the case where a web server refuses the upload.
  const std::string post = "POST http://example.com/p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  const UpResult ok = UpResult::kOk;
  const std::vector<FailCase> cases = {
      {"malformed request line",
       "GET  http://example.com/ HTTP/1.1\r\n\r\n",
       {},
       "HTTP/1.1 400 Bad Request",
       "malformed request line",
       false,
       0},
      {"length and chunked together",
       "POST http://example.com/ HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
       {},
       "HTTP/1.1 400 Bad Request",
       "both Content-Length and Transfer-Encoding",
       false,
       0},
      {"a path instead of a URL",
       "GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n",
       {},
       "HTTP/1.1 400 Bad Request",
       "set it as the browser's HTTP proxy",
       false,
       0},
      {"a host that is no host",
       "GET http://#xam HTTP/1.1\r\n\r\n",
       {},
       "HTTP/1.1 400 Bad Request",
       "not an absolute http:// URL",
       false,
       0},
      {"WebSocket upgrade",
       "GET http://example.com/ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       {},
       "HTTP/1.1 501 Not Implemented",
       "WebSocket",
       false,
       0},
      {"unknown expectation",
       "GET http://example.com/ HTTP/1.1\r\nExpect: teapot\r\n\r\n",
       {},
       "HTTP/1.1 417 Expectation Failed",
       "unsupported Expect value",
       false,
       0},
      {"malformed chunked body",
       "POST http://example.com/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       {},
       "HTTP/1.1 400 Bad Request",
       "malformed chunked body",
       false,
       0},
      {"fetch server unreachable",
       kGetA,
       {Failing(UpResult::kConnectFailed, ok, ok)},
       "HTTP/1.1 502 Bad Gateway",
       "scripted Begin failure",
       true,
       1},
      {"fetch server silent",
       kGetA,
       {Failing(ok, ok, UpResult::kTimeout)},
       "HTTP/1.1 504 Gateway Timeout",
       "scripted head failure",
       true,
       1},
      {"fetch server answer not HTTP",
       kGetA,
       {Failing(ok, ok, UpResult::kBadResponse)},
       "HTTP/1.1 502 Bad Gateway",
       "scripted head failure",
       true,
       1},
      {"a sealed channel answered unsealed: the fetch server's decoy",
       kGetA,
       {Failing(ok, ok, UpResult::kNotSealed)},
       "HTTP/1.1 502 Bad Gateway",
       "Not a fetch server answer",
       true,
       1},
      {"an open channel given a keyed fetch server's decoy",
       kGetA,
       {Outer(404, "text/html", "", "<html><h1>404 Not Found</h1></html>")},
       "HTTP/1.1 502 Bad Gateway",
       "one that takes only sealed requests",
       true,
       1},
      {"fetch server refuses",
       kGetA,
       {Outer(403, "text/plain", "refused", "refused: replayed request (nonce already used)\n")},
       "HTTP/1.1 403 Forbidden",
       "refused: replayed request (nonce already used)",
       true,
       1},
      {"the channel's daily bytes are used up: which limit and when it resets, Chinese first",
       kGetA,
       {Outer(429, "text/plain", "refused",
              "refused: limit=daily-bytes max=1073741824 reset=5400; this client address has used its 1 GiB of the "
              "day\n")},
       "HTTP/1.1 429 Too Many Requests",
       "Channel limit reached: this client address has used its 1 GiB of the day",
       true,
       1},
      {"the client's requests in flight are at the channel's cap",
       kGetA,
       {Outer(429, "text/plain", "refused", "refused: limit=in-flight max=16 reset=0; 16 requests in flight\n")},
       "HTTP/1.1 429 Too Many Requests",
       "Channel limit reached: 16 requests in flight",
       true,
       1},
      {"the fetch server's store is out of use",
       kGetA,
       {Outer(
           503, "text/plain", "refused",
           "refused: store=unavailable; the fetch server's shared store cannot be used (Redis cannot be reached)\n")},
       "HTTP/1.1 503 Service Unavailable",
       "Redis cannot be reached",
       true,
       1},
      {"fetch server cannot fetch",
       kGetA,
       {Outer(502, "text/plain", "error", "error: cannot resolve example.com\n")},
       "HTTP/1.1 502 Bad Gateway",
       "error: cannot resolve example.com",
       true,
       1},
      {"fetch server's 504: the target was silent",
       kGetA,
       {Outer(504, "text/plain", "error", "error: the target sent no answer within 30 s\n")},
       "HTTP/1.1 504 Gateway Timeout",
       "the target sent no answer within 30 s",
       true,
       1},
      {"nginx refuses a large upload",
       post,
       {Outer(413, "text/html", "", "<html>413</html>")},
       "HTTP/1.1 502 Bad Gateway",
       "client_max_body_size",
       true,
       1},
      {"the web server in front times out",
       kGetA,
       {Outer(504, "text/html", "", "<html>504</html>")},
       "HTTP/1.1 504 Gateway Timeout",
       "stopped waiting",
       true,
       1},
      {"a web page instead of the protocol",
       kGetA,
       {Outer(200, "text/html", "", "<b>Warning</b>")},
       "HTTP/1.1 502 Bad Gateway",
       "answered with a web page",
       true,
       1},
      {"malformed envelope",
       kGetA,
       {Serves("CFP/2 200 OK\r\n\r\n0\r\nok\r\n")},
       "HTTP/1.1 502 Bad Gateway",
       "not a fetch response",
       true,
       1},
      {"answer ends before the target's head",
       kGetA,
       {Serves("CFP/1 200 OK\r\nContent-Len")},
       "HTTP/1.1 502 Bad Gateway",
       "ended early",
       true,
       1},
      {"fetch server stalls before the head", kGetA,
       [] {
         // Part of a head, then the fetch server's read ends in a timeout, which must become a
         // 504.
         Answer a;
         a.pieces = {"CFP/1 20"};
         a.end = UpResult::kTimeout;
         return std::vector<Answer>{a};
       }(),
       "HTTP/1.1 504 Gateway Timeout", "scripted read failure", true, 1},
      {"the fetch server could not finish the target's answer",
       kGetA,
       {Serves("CFP/1 200 OK\r\n\r\n0\r\nerror the target closed the connection\r\n")},
       "HTTP/1.1 502 Bad Gateway",
       "the target closed the connection",
       true,
       1},
      {"informational status from the target",
       kGetA,
       {Serves(Cfp("101 Switching Protocols\r\n", ""))},
       "HTTP/1.1 502 Bad Gateway",
       "status 101 cannot be relayed",
       true,
       1},
      {"more body than the target's length",
       kGetA,
       {Serves(Cfp("200 OK\r\nContent-Length: 2\r\n", "hello"))},
       "HTTP/1.1 502 Bad Gateway",
       "more than its Content-Length",
       true,
       1},
      {"CONNECT inside the test's refused name",
       "CONNECT refused.example:443 HTTP/1.1\r\n\r\n",
       {},
       "HTTP/1.1 400 Bad Request",
       "not a name we make certificates for",
       false,
       0},
      {"CONNECT without a port",
       "CONNECT example.com HTTP/1.1\r\n\r\n",
       {},
       "HTTP/1.1 400 Bad Request",
       "CONNECT needs host:port",
       false,
       0},
      {"local page with a method it does not take",
       "DELETE http://127.0.0.1:8088/ca.crt HTTP/1.1\r\n\r\n",
       {},
       "HTTP/1.1 405 Method Not Allowed",
       "only GET and HEAD",
       false,
       0},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied so that kGetB's answer can go at the end of the script without touching the table.
    std::vector<Answer> answers = c.answers;
    // Served only if the session is still reading after the failure.
    answers.push_back(Serves(Cfp("200 OK\r\nContent-Length: 5\r\n", "hello")));
    // The failing request and kGetB arrive together in one read.
    Outcome out = Serve({c.browser + kGetB}, answers);
    // Prints the first 200 bytes on failure so the page that came instead can be seen.
    ASSERT_EQ(out.received.compare(0, c.statusLine.size(), c.statusLine), 0) << out.received.substr(0, 200);
    size_t split = out.received.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    std::string head = out.received.substr(0, split + 4);
    // Each page the proxy makes itself is HTML in UTF-8.
    EXPECT_NE(head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    // Connection: close is there exactly when the connection is given up.
    EXPECT_EQ(head.find("Connection: close\r\n") == std::string::npos, c.keepsConnection);
    std::string page = out.received.substr(split + 4);
    // The page is HTML, so the detail is looked for in its escaped form.
    EXPECT_NE(page.find(HtmlEscape(c.detail)), std::string::npos) << page;
    EXPECT_EQ(out.received.find(kHello) != std::string::npos, c.keepsConnection);
    // When the connection is kept, kGetB adds its own post to those of the failing request.
    EXPECT_EQ(out.posts.size(), c.posts + (c.keepsConnection ? 1 : 0));
    if (c.posts > 0) {
      // The first post is the failing exchange.
      EXPECT_EQ(out.posts[0].finished, 0) << "a failed exchange must not keep its connection";
    }
    // A failure writes exactly one log line.
    ASSERT_EQ(out.log.size(), 1u);
    // substr(9, 3) of "HTTP/1.1 502 Bad Gateway" is "502".
    EXPECT_NE(out.log[0].find(c.statusLine.substr(9, 3)), std::string::npos) << out.log[0];
    // The log gives the reason, not the site (see LogNamesNoSite).
    std::string logged = c.detail;
    // The expected log text has the site replaced by "(host)": "error: cannot resolve example.com"
    // is looked for as "error: cannot resolve (host)".
    if (size_t at = logged.find("example.com"); at != std::string::npos) logged.replace(at, 11, "(host)");
    EXPECT_NE(out.log[0].find(logged), std::string::npos) << out.log[0];
    // The log names where a request went, never its path or query.
    EXPECT_EQ(out.log[0].find("/a"), std::string::npos) << out.log[0];
  }
}

TEST(Session, FetchServerLostWhileTheBodyGoesOut) {
  // The body arrives after the head, so it follows the envelope in writes;
  // the rest of it is never read, so the connection cannot go on.
  Outcome out = Serve({"POST http://example.com/p HTTP/1.1\r\nContent-Length: 3\r\n\r\n", "abc" + kGetB},
                      {Failing(UpResult::kOk, UpResult::kFailed, UpResult::kOk)});
  // 26 chars: the status line and its CRLF.
  EXPECT_EQ(out.received.substr(0, 26), "HTTP/1.1 502 Bad Gateway\r\n");
  EXPECT_NE(out.received.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(out.received.find("scripted Write failure"), std::string::npos);
  ASSERT_EQ(out.posts.size(), 1u);
  // The body's write failed, so the exchange may not be reused.
  EXPECT_EQ(out.posts[0].finished, 0);
}

TEST(Session, PagesPutChineseFirstThenEnglish) {
  // A fetch server that cannot be reached gives the page tested here.
  Outcome out = Serve({kGetA}, {Failing(UpResult::kConnectFailed, UpResult::kOk, UpResult::kOk)});
  // The Chinese text must come before the English heading on the same page.
  std::string zh = Utf8(u8"无法连接取回服务器");
  size_t chinese = out.received.find(zh);
  size_t english = out.received.find("Fetch server unreachable");
  ASSERT_NE(chinese, std::string::npos);
  ASSERT_NE(english, std::string::npos);
  EXPECT_LT(chinese, english);
  // The page declares UTF-8 so the Chinese text is shown right.
  EXPECT_NE(out.received.find("<meta charset=\"utf-8\">"), std::string::npos);
}

TEST(Session, HeadRequestGetsAPageWithoutBody) {
  // A HEAD that fails, with kGetB pipelined behind it on the same connection.
  Outcome out = Serve({"HEAD http://example.com/ HTTP/1.1\r\n\r\n" + kGetB},
                      {Failing(UpResult::kConnectFailed, UpResult::kOk, UpResult::kOk),
                       Serves(Cfp("200 OK\r\nContent-Length: 5\r\n", "hello"))});
  size_t split = out.received.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  // 25 chars: the status line up to its CR.
  EXPECT_EQ(out.received.substr(0, 25), "HTTP/1.1 502 Bad Gateway\r");
  EXPECT_EQ(out.received.substr(split + 4), kHello);  // the next answer follows the head at once
}

TEST(Session, WithoutFetchServerEveryRequestGetsThePage) {
  ProxyConfig config = Config();
  // With no valid fetch server no envelope can go out, but the connection stays open, so each of
  // the two requests gets its own 502 page.
  config.fetchServerValid = false;
  config.fetchServer = "not a url";
  Outcome out = Serve({kGetA + kGetB}, {}, config);
  EXPECT_EQ(out.posts.size(), 0u);
  size_t first = out.received.find("HTTP/1.1 502 Bad Gateway");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(out.received.find("HTTP/1.1 502 Bad Gateway", first + 1), std::string::npos);
  // The page repeats the configured value so it can be corrected.
  EXPECT_NE(out.received.find("not a url"), std::string::npos);
}

TEST(Session, PlatformFailuresEndInPages) {
  // Random fails, so no nonce can be made: a 500 page and no post.
  fake::Platform noRandom;
  noRandom.randomWorks = false;
  Outcome out = Serve({kGetA}, {}, Config(), IoResult::kClosed, BufferPool::kLargeBuffer, &noRandom);
  // 34 chars: exactly "HTTP/1.1 500 Internal Server Error".
  EXPECT_EQ(out.received.substr(0, 34), "HTTP/1.1 500 Internal Server Error");
  EXPECT_TRUE(out.posts.empty());

  fake::Platform noSpill;
  noSpill.spillWorks = false;
  // Ten bytes over the in-memory limit, with no spill file to take the rest: a 413 that closes the
  // connection.
  std::string body(BodySpool::kMemoryLimit + 10, 'b');
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  out = Serve({"POST http://example.com/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + body +
               "\r\n0\r\n\r\n"},
              {}, Config(), IoResult::kClosed, BufferPool::kLargeBuffer, &noSpill);
  EXPECT_EQ(out.received.substr(0, 30), "HTTP/1.1 413 Content Too Large");
  EXPECT_NE(out.received.find("Connection: close\r\n"), std::string::npos);
}

TEST(Session, BrowserThatLeavesOrStallsGetsNoAnswerOrA408) {
  // Leaves within the body: nothing to answer, the exchange is dropped.
  Outcome left = Serve({"POST http://example.com/p HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
                       {Serves(Cfp("200 OK\r\nContent-Length: 5\r\n", "hello"))});
  EXPECT_EQ(left.received, "");
  // The envelope went out before the body was complete, so the post exists but is not kept.
  ASSERT_EQ(left.posts.size(), 1u);
  EXPECT_EQ(left.posts[0].finished, 0);
  ASSERT_EQ(left.log.size(), 1u);
  EXPECT_NE(left.log[0].find("left while sending the request body"), std::string::npos);

  // Goes silent within a head: 408.
  Outcome stalled = Serve({"GET http://example.com/ HTTP/1.1\r\nHost: exa"}, {}, Config(), IoResult::kTimeout);
  EXPECT_EQ(stalled.received.substr(0, 29), "HTTP/1.1 408 Request Timeout\r");

  // Goes silent between requests: the kept-alive connection just ends.
  Outcome idle =
      Serve({kGetA}, {Serves(Cfp("200 OK\r\nContent-Length: 5\r\n", "hello"))}, Config(), IoResult::kTimeout);
  EXPECT_EQ(idle.received, kHello);
  // An idle end is not a failure, so nothing is logged.
  EXPECT_TRUE(idle.log.empty());
}

TEST(Session, BrowserThatLeavesWhileTheAnswerStreams) {
  fake::Platform platform;
  Answer a;
  a.pieces = {"CFP/1 200 OK\r\nContent-Length: 6\r\n\r\n3\r\none", "3\r\ntwo", "0\r\nok\r\n"};
  platform.server.answers = {a};
  auto browser = std::make_unique<fake::Browser>(std::vector<std::string>{kGetA + kGetB}, IoResult::kClosed);
  // 38 head bytes fit under the 40-byte limit; adding "one" would make 41, so that send fails and
  // the browser counts as gone.
  browser->LeaveAfter(40);
  fake::Browser* b = browser.get();
  (void)b;
  // The fake is handed to the session itself, since nothing is read from it afterwards.
  BrowserSession(std::move(browser), Config(), platform, 0).Run();
  ASSERT_EQ(platform.server.posts.size(), 1u);  // the pipelined request is not sent
  EXPECT_EQ(platform.server.posts[0].finished, 0);
  ASSERT_EQ(platform.log.lines.size(), 1u);
  EXPECT_NE(platform.log.lines[0].find("browser left while the answer streamed"), std::string::npos);
}

// A channel whose leg to the fetch server keeps decrypted HTTPS from the
// network: sealed (a channel key) here.
ProxyConfig SealedConfig() {
  ProxyConfig c = Config();
  // Any 32-byte value serves; nothing depends on its content.
  c.channelKey = std::string(32, '\x42');
  return c;
}

// After the tunnel, a request in origin form is sent as https with the CONNECT's host and port; an
// absolute https URL naming another host in the same tunnel gets a 400.
TEST(Session, ConnectBringsUpTlsAndRequestsInsideGoAsHttps) {
  std::string browser =
      "CONNECT example.com:8443 HTTP/1.1\r\nHost: example.com:8443\r\n\r\n"
      "GET /inside?x=1 HTTP/1.1\r\nHost: example.com:8443\r\n\r\n"
      "GET https://other.example/ HTTP/1.1\r\n\r\n";
  for (const auto& pieces : Splits(browser)) {
    Outcome out = Serve(pieces, {Serves(Cfp("200 OK\r\nContent-Length: 5\r\n", "hello"))}, SealedConfig());
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    // The tunnel's 200 comes first, then the answer to the request inside it.
    ASSERT_EQ(out.received.substr(0, established.size() + kHello.size()), established + kHello);
    // 24 chars: "HTTP/1.1 400 Bad Request", the answer to the third request.
    EXPECT_EQ(out.received.compare(established.size() + kHello.size(), 24, "HTTP/1.1 400 Bad Request"), 0);
    ASSERT_EQ(out.posts.size(), 1u);
    // Inside the seal, the offer of AES-256-GCM for the answer where this processor has it.
    std::string offer = seal::AesGcmAvailable() ? "seal: aes-256-gcm\r\n" : "";
    EXPECT_EQ(out.posts[0].bytes, Envelope("GET", "https://example.com:8443/inside?x=1", 0, offer));
  }
}

TEST(Session, HttpsGoesOnlyThroughSealedOrHttpsChannels) {
  ProxyConfig plain = Config();
  ProxyConfig overHttps = Config();
  overHttps.fetchServer = "https://fetch.example/index.php";
  overHttps.fetchServerValid = ParseAbsoluteUrl(overHttps.fetchServer, overHttps.fetchUrl);
  struct Case {
    const char* what;
    ProxyConfig config;
    bool carried;
  };
  const Case cases[] = {
      {"http:// channel without a key", plain, false},
      {"sealed http:// channel", SealedConfig(), true},
      {"https:// channel", overHttps, true},
  };
  // A CONNECT with a password POST inside it, and an absolute https GET.
  const std::vector<std::string> requests[] = {
      {"CONNECT example.com:443 HTTP/1.1\r\n\r\n",
       "POST /login HTTP/1.1\r\nHost: example.com\r\n"
       "Content-Length: 8\r\n\r\npassword"},
      {"GET https://example.com/account HTTP/1.1\r\nHost: example.com\r\n\r\n"},
  };
  for (const Case& c : cases) {
    for (const auto& request : requests) {
      SCOPED_TRACE(std::string(c.what) + ": " + request[0].substr(0, 30));
      Outcome out = Serve(request, {Serves(Cfp("200 OK\r\nContent-Length: 5\r\n", "hello"))}, c.config);
      if (c.carried) {
        // Carried: one post and the answer's body reach the browser.
        EXPECT_EQ(out.posts.size(), 1u);
        EXPECT_NE(out.received.find("hello"), std::string::npos);
        continue;
      }
      EXPECT_TRUE(out.posts.empty()) << "decrypted HTTPS went to a plain fetch server";
      size_t page = out.received.find("HTTP/1.1 403 Forbidden\r\n");
      ASSERT_NE(page, std::string::npos) << out.received.substr(0, 200);
      // The refusal closes the connection, looked for after the 403's own start.
      EXPECT_NE(out.received.find("Connection: close", page), std::string::npos);
      // The Chinese text must come before the English one after the 403 line.
      size_t chinese = out.received.find(Utf8(u8"此通道不能安全传送 HTTPS"), page);
      size_t english = out.received.find("This channel cannot carry HTTPS safely", page);
      EXPECT_TRUE(chinese != std::string::npos && english != std::string::npos && chinese < english);
      EXPECT_TRUE(out.ended);
      ASSERT_FALSE(out.log.empty());
      // The last log line carries the status and the reason.
      EXPECT_NE(out.log.back().find("403 This channel cannot carry HTTPS safely"), std::string::npos);
    }
  }
}

// Each way a CONNECT fails is in https_tunnel_test.cpp; here the one with
// no page: the browser refused the certificate, so only the log tells.
TEST(Session, ARefusedHandshakeIsLoggedNotAnswered) {
  fake::Platform refused;
  // The fake's handshake now fails with an error naming the unknown CA.
  refused.https.start = TlsStart::kFailed;
  // The bytes after the CONNECT head are passed to the TLS side as pending input.
  Outcome out = Serve({"CONNECT example.com:443 HTTP/1.1\r\n\r\n\x16\x03\x01"}, {}, Config(), IoResult::kClosed,
                      BufferPool::kLargeBuffer, &refused);
  // Only the tunnel's 200 reaches the browser; nothing follows once the handshake fails.
  EXPECT_EQ(out.received, "HTTP/1.1 200 Connection established\r\n\r\n");
  ASSERT_EQ(out.log.size(), 1u);
  EXPECT_NE(out.log[0].find("unknown CA"), std::string::npos);
}

TEST(Session, LocalPagesHandOutTheCa) {
  // The local certificate page, then a proxied GET on the same connection.
  Outcome out = Serve({"GET http://127.0.0.1:8088/ca.crt HTTP/1.1\r\n\r\n" + kGetA},
                      {Serves(Cfp("200 OK\r\nContent-Length: 5\r\n", "hello"))});
  EXPECT_EQ(out.received.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  // The certificate text is the fake Https's CA.
  EXPECT_NE(out.received.find("-----BEGIN CERTIFICATE-----\nTEST"), std::string::npos);
  // The pipelined kGetA is answered after the local page.
  EXPECT_EQ(out.received.substr(out.received.size() - kHello.size()), kHello);
}

// A web page whose name an attacker pointed at 127.0.0.1 (DNS rebinding)
// asks the proxy's port directly under its own name: it must learn nothing
// of the help page (the CA's fingerprint, the account's folder) or the CA.
TEST(Session, LocalPagesOnlyForTheProxysOwnName) {
  struct Case {
    const char* host;
    bool served;
  };
  for (const Case& c : {Case{"127.0.0.1:8088", true}, Case{"localhost:8088", true}, Case{"evil.example:8088", false},
                        Case{"evil.example", false}, Case{"[::1]:8088", false}}) {
    for (const char* path : {"/", "/ca", "/ca.crt"}) {
      SCOPED_TRACE(std::string(path) + " Host: " + c.host);
      Outcome out = Serve({std::string("GET ") + path + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n"}, {});
      // The fingerprint, folder and certificate are the fake CA's fields, so any of them in the
      // answer means the local page was served.
      bool leaked = out.received.find("AB:CD") != std::string::npos ||
                    out.received.find("C:\\ca") != std::string::npos ||
                    out.received.find("BEGIN CERTIFICATE") != std::string::npos;
      EXPECT_EQ(leaked, c.served);
      // 15 chars: enough to tell "200 OK" from "400 Bad Request".
      EXPECT_EQ(out.received.substr(0, 15), c.served ? "HTTP/1.1 200 OK" : "HTTP/1.1 400 Ba");
      // A local page never goes to the fetch server, and neither does a refused one.
      EXPECT_TRUE(out.posts.empty());
    }
  }
}

TEST(Session, QuietConnectionIsHandedBackBetweenRequests) {
  fake::Platform platform;
  // Two answers: kGetA's now, kGetB's on the second Run.
  platform.server.answers = {Serves(Cfp("200 OK\r\nContent-Length: 5\r\n", "hello")),
                             Serves(Cfp("200 OK\r\nContent-Length: 2\r\n", "ok"))};
  // The browser sends a request, pauses, sends the next (which arrives in
  // two pieces with no pause counted inside it), then closes.
  auto browser = std::make_unique<fake::Browser>(
      std::vector<std::string>{kGetA, "", kGetB.substr(0, 10), kGetB.substr(10)}, IoResult::kClosed);
  fake::Browser* b = browser.get();
  const ProxyConfig config = Config();  // outlives the session, as the proxy's does
  // The session is kept here and run twice, unlike Serve's temporary.
  BrowserSession session(std::move(browser), config, platform, 1000);
  // The empty piece makes the fake's WaitReadable say nothing came and drops that piece, so Run
  // stops with kIdle instead of waiting.
  EXPECT_EQ(session.Run(), BrowserSession::Stop::kIdle);
  EXPECT_EQ(b->received(), kHello);
  // An idle stop leaves the browser's stream open.
  EXPECT_FALSE(b->ended());
  // While handed back, the connection holds no pool buffer.
  EXPECT_EQ(platform.buffers.Lent(), 0u);
  // The second Run picks up at kGetB's first piece and ends when the browser closes.
  EXPECT_EQ(session.Run(), BrowserSession::Stop::kEnded);
  EXPECT_EQ(b->received(), kHello + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_TRUE(b->ended());
  ASSERT_EQ(platform.server.posts.size(), 2u);
  EXPECT_EQ(platform.server.posts[1].bytes, kEnvB);
}

TEST(Session, IdleConnectionHoldsNoLargeBuffer) {
  // Between requests the pool has every buffer back; only heads are read
  // without one.
  fake::Platform platform;
  // One answer, for kGetA.
  platform.server.answers = {Serves(Cfp("200 OK\r\nContent-Length: 5\r\n", "hello"))};
  struct Watch final : ClientStream {
    fake::Platform& p;
    // The pool's lent count at the moment of each read.
    std::vector<size_t> lentAtRead;
    std::string in;
    std::string out;
    explicit Watch(fake::Platform& x, std::string bytes) : p(x), in(std::move(bytes)) {}
    IoResult Recv(char* buf, size_t cap, size_t& got) override {
      lentAtRead.push_back(p.buffers.Lent());
      got = std::min(cap, in.size());
      // Once `in` is used up, a read reports the connection closed.
      if (got == 0) return IoResult::kClosed;
      std::memcpy(buf, in.data(), got);
      in.erase(0, got);
      return IoResult::kOk;
    }
    bool Send(const ConstPiece* pieces, size_t count) override {
      for (size_t i = 0; i < count; ++i) out.append(pieces[i].data, pieces[i].size);
      return true;
    }
    void EndSending() override {}
  };
  auto watch = std::make_unique<Watch>(platform, kGetA);
  Watch* w = watch.get();
  // Owned by the session in place of Watch, so Watch's records can be read afterwards.
  struct Keep final : ClientStream {
    Watch* w;
    explicit Keep(Watch* x) : w(x) {}
    IoResult Recv(char* p, size_t cap, size_t& got) override { return w->Recv(p, cap, got); }
    bool Send(const ConstPiece* pieces, size_t count) override { return w->Send(pieces, count); }
    void EndSending() override {}
  };
  // Run to the end: kGetA is served, then the second read finds the connection closed.
  BrowserSession(std::make_unique<Keep>(w), Config(), platform, 0).Run();
  EXPECT_EQ(w->out, kHello);
  // Two reads: the first returns kGetA, the second meets the close.
  ASSERT_EQ(w->lentAtRead.size(), 2u);
  // The last read came after the answer went out.
  EXPECT_EQ(w->lentAtRead.back(), 0u);  // waiting for the next head
}

}  // namespace

namespace {

// ---- browsers that send slowly ----

std::string Hex(size_t n) {
  char text[20];
  // Lowercase hex without prefix or CRLF, as chunk sizes are written.
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

struct Paced {
  std::string received;
  std::vector<std::string> log;
  size_t posts;
  // The bound of the browser's last bounded read; 0 if none was asked.
  uint32_t lastBound;
};

// Serves `pieces`, each arriving `ms` after the one before, the first `ms`
// after the connection was accepted.
Paced ServePaced(const std::vector<std::string>& pieces, uint64_t ms, std::vector<Answer> answers = {}) {
  fake::Platform platform;
  platform.server.answers.assign(answers.begin(), answers.end());
  auto browser = std::make_unique<fake::Browser>(pieces, IoResult::kClosed);
  fake::Browser* b = browser.get();
  // The paced browser moves the platform's own tick count, the clock the session reads through
  // TickMs.
  b->Pace(&platform.ticks, ms);
  BrowserSession(std::make_unique<KeptBrowser>(b), Config(), platform, 0).Run();
  // The number of posts, not their bytes, is enough for these tests.
  return Paced{b->received(), platform.log.lines, platform.server.posts.size(), b->lastBound()};
}

// One header line every 10 s keeps every single read short; the head as a
// whole must still be in within 30 s of the connection's start.
TEST(Session, AHeadThatTricklesInIsRefusedAtItsDeadline) {
  // Seven pieces in all: the request line, five fields and the blank line.
  std::vector<std::string> lines = {"GET http://example.com/a HTTP/1.1\r\n"};
  for (int i = 0; i < 5; ++i) lines.push_back("X-Line-" + std::to_string(i) + ": x\r\n");
  // The blank line ending the head is the last piece, so at 4 s apart the head is whole 28 s in.
  lines.push_back("\r\n");
  const Answer hello = Serves(Cfp("200 OK\r\nContent-Length: 5\r\n", "hello"));
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    uint64_t ms;
    bool served;
  };
  const Case cases[] = {
      {"a line every 10 s", lines, 10000, false},
      {"a line every 4 s: whole after 28 s", lines, 4000, true},
      {"three pieces 10.5 s apart: the last one after 31.5 s", {lines[0], lines[1], "\r\n"}, 10500, false},
      {"two pieces 14 s apart: whole after 28 s", {lines[0], lines[1] + "\r\n"}, 14000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh platform per case, whose clock starts at 1000.
    Paced out = ServePaced(c.pieces, c.ms, {hello});
    EXPECT_EQ(out.posts, c.served ? 1u : 0u);
    if (c.served) {
      EXPECT_EQ(out.received.substr(0, 15), "HTTP/1.1 200 OK");
    } else {
      EXPECT_EQ(out.received.substr(0, 29), "HTTP/1.1 408 Request Timeout\r");
      ASSERT_EQ(out.log.size(), 1u);
      EXPECT_NE(out.log[0].find("head did not arrive whole within 30 s"), std::string::npos) << out.log[0];
    }
    // Every read within the head waits no longer than the head has left.
    EXPECT_GT(out.lastBound, 0u);
    EXPECT_LE(out.lastBound, 30000u);
  }
}

// A body must keep up 1 KB/s on average once its first 30 s are over.
TEST(Session, ABodyThatTricklesInIsCutOff) {
  const std::string head = "POST http://example.com/p HTTP/1.1\r\nContent-Length: 100000\r\n\r\n";
  const std::string chunkedHead = "POST http://example.com/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Pieces of `piece` bytes, 100000 bytes in all, after `first`; chunked pieces carry their own
  // size line and the body ends with the zero chunk.
  auto body = [](const std::string& first, size_t piece, bool chunked) {
    std::vector<std::string> pieces = {first};
    for (size_t sent = 0; sent < 100000; sent += piece) {
      // 100000 over 2048-byte pieces gives 48 full pieces and a last of 1696 bytes, chunk size
      // "6a0".
      std::string data(std::min<size_t>(piece, 100000 - sent), 'b');
      pieces.push_back(chunked ? Hex(data.size()) + "\r\n" + data + "\r\n" : data);
    }
    if (chunked) pieces.push_back("0\r\n\r\n");
    return pieces;
  };
  const Answer echoed = Serves(Cfp("200 OK\r\nContent-Length: 2\r\n", "ok"));
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool served;
  };
  const Case cases[] = {
      {"100 bytes a second", body(head, 100, false), false},
      {"2 KB a second, 49 s in all", body(head, 2048, false), true},
      {"chunked, 100 bytes a second", body(chunkedHead, 100, true), false},
      {"chunked, 2 KB a second", body(chunkedHead, 2048, true), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One piece a second, so the piece size is the bytes per second.
    Paced out = ServePaced(c.pieces, 1000, {echoed});
    if (c.served) {
      EXPECT_EQ(out.received.substr(0, 15), "HTTP/1.1 200 OK");
      EXPECT_EQ(out.posts, 1u);
    } else {
      EXPECT_EQ(out.received.substr(0, 29), "HTTP/1.1 408 Request Timeout\r");
      ASSERT_EQ(out.log.size(), 1u);
      EXPECT_NE(out.log[0].find("slower than 1 KB/s"), std::string::npos) << out.log[0];
    }
  }
}

// A browser that pauses within a head gives its thread back like one that
// pauses between requests; what it sent stays, and so does its deadline.
TEST(Session, APauseWithinAHeadHandsTheConnectionBack) {
  fake::Platform platform;
  platform.server.answers = {Serves(Cfp("200 OK\r\nContent-Length: 5\r\n", "hello"))};
  auto browser = std::make_unique<fake::Browser>(
      std::vector<std::string>{kGetA.substr(0, 20), "", kGetA.substr(20), ""}, IoResult::kClosed);
  fake::Browser* b = browser.get();
  const ProxyConfig config = Config();
  // Made while the tick count is still 1000, which sets the head deadline.
  BrowserSession session(std::move(browser), config, platform, 250);
  EXPECT_EQ(session.HeadDeadline(), 1000u + 30000u) << "a new connection's head counts from its start";
  // The clock moves before the first Run, but the deadline keeps counting from the connection's
  // start.
  platform.ticks = 5000;
  EXPECT_EQ(session.Run(), BrowserSession::Stop::kIdle);
  EXPECT_EQ(b->received(), "");
  // The 20 bytes already read are kept and the deadline is not renewed.
  EXPECT_EQ(session.HeadDeadline(), 31000u);
  EXPECT_EQ(session.Run(), BrowserSession::Stop::kIdle);
  // The second Run reads the rest and answers, then stops at the second pause.
  EXPECT_EQ(b->received(), kHello);
  EXPECT_EQ(session.HeadDeadline(), 0u) << "between requests no head is under way";
  ASSERT_EQ(platform.server.posts.size(), 1u);
  EXPECT_EQ(platform.server.posts[0].bytes, kEnvA);

  // The deadline passes while the connection waits: the rest comes too late.
  fake::Platform late;
  // No second pause: after the first Run the rest is ready at once.
  auto slow = std::make_unique<fake::Browser>(std::vector<std::string>{kGetA.substr(0, 20), "", kGetA.substr(20)},
                                              IoResult::kClosed);
  fake::Browser* s = slow.get();
  // Its clock too starts at 1000, so the deadline is 31000.
  BrowserSession waiting(std::move(slow), config, late, 250);
  EXPECT_EQ(waiting.Run(), BrowserSession::Stop::kIdle);
  // Now at 31000: reaching the deadline itself is already too late.
  late.ticks += 30000;
  EXPECT_EQ(waiting.Run(), BrowserSession::Stop::kEnded);
  // The rest of the head is not relayed: a 408 and no post.
  EXPECT_EQ(s->received().substr(0, 29), "HTTP/1.1 408 Request Timeout\r");
  EXPECT_TRUE(late.server.posts.empty());
}

}  // namespace

namespace {

// A seized computer's log must not tell where its user browsed: failure
// lines keep their reason and lose every site name and address, unless
// proxy.ini asks for them ([log] hosts = 1).
TEST(Session, LogNamesNoSiteUnlessAsked) {
  struct Case {
    const char* name;
    std::string browser;
    Answer answer;
    const char* site;    // what must not be in the log
    const char* reason;  // what must
  };
  // Each case puts the site in the request and, where the fetch server answers, in the answer's
  // text too.
  const Case cases[] = {
      {"the fetch server cannot resolve the name",
       "GET http://secret-site.example/a?q=1 HTTP/1.1\r\nHost: secret-site.example\r\n\r\n",
       Outer(502, "text/plain", "error",
             "error: cannot fetch from Secret-Site.example: Could not resolve host: secret-site.example\n"),
       "secret-site", "Could not resolve host"},
      {"the fetch server refuses an address", "GET http://203.0.113.7:8080/x HTTP/1.1\r\n\r\n",
       Outer(403, "text/plain", "refused", "refused: 203.0.113.7 is a special-purpose address\n"), "203.0.113.7",
       "special-purpose address"},
      {"an IPv6 target times out", "GET http://[2001:db8::5]:8080/ HTTP/1.1\r\n\r\n",
       Outer(504, "text/plain", "error", "error: 2001:db8::5 sent no answer within 30 s\n"), "2001:db8",
       "no answer within 30 s"},
      {"the fetch server is unreachable", "GET http://secret-site.example/ HTTP/1.1\r\n\r\n",
       Failing(UpResult::kConnectFailed, UpResult::kOk, UpResult::kOk), "secret-site", "Fetch server unreachable"},
      {"no certificate for a CONNECT name",
       "CONNECT refused.example:443 HTTP/1.1\r\nHost: refused.example:443\r\n\r\n",
       {},
       "refused.example",
       "not a name we make certificates for"},
      {"a request inside a tunnel fails",
       "CONNECT secret-site.example:8443 HTTP/1.1\r\n\r\nGET /inbox HTTP/1.1\r\nHost: secret-site.example:8443\r\n\r\n",
       Failing(UpResult::kConnectFailed, UpResult::kOk, UpResult::kOk), "secret-site", "Fetch server unreachable"},
  };
  for (bool logHosts : {false, true}) {
    // Sealed, so the failure inside the tunnel reaches the fetch server instead of ending in the
    // 403 for plain channels.
    ProxyConfig config = SealedConfig();
    config.logHosts = logHosts;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (logHosts ? ", hosts logged" : ""));
      // Each case is one request with one scripted answer; the refused CONNECT case takes a
      // default answer.
      Outcome out = Serve({c.browser}, {c.answer}, config);
      ASSERT_EQ(out.log.size(), 1u);
      std::string line = out.log[0];
      // The check is made on a lowercased copy, so "Secret-Site.example" in the answer counts as
      // the site too.
      for (char& ch : line) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // The site is in the log exactly when logHosts asks for it.
      EXPECT_EQ(line.find(c.site) != std::string::npos, logHosts) << out.log[0];
      EXPECT_NE(out.log[0].find(c.reason), std::string::npos) << out.log[0];
      // The path "/inbox" from the tunnel case is never logged, with or without hosts.
      EXPECT_EQ(out.log[0].find("inbox"), std::string::npos) << "never a path";
    }
  }
}

}  // namespace
