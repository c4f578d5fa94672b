// The fetch client against a fake leg that records every POST and plays the
// fetch server's answers: the exact envelope and MAC on the wire however the
// body is split, the leg kept from one request to the next, and how each
// kind of answer head is judged.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "package/proxy/fetch/fetch_client.h"
#include "tests/proxy/fetch/fake_fetch_server.h"

namespace proxy {
namespace {

using fake::Answer;
using fake::Config;
using fake::FetchServer;

// Every NewUpstream counts a leg and returns a fake leg over the shared server. Random fills its
// buffer with 0x11 bytes and reports randomWorks, and Now is fixed, so the time and nonce lines on
// the wire are predictable.
struct Services final : FetchServices {
  FetchServer server;
  bool randomWorks = true;
  std::unique_ptr<Upstream> NewUpstream() override {
    ++server.legs;
    return std::make_unique<fake::Upstream>(server);
  }
  bool Random(void* p, size_t n) override {
    std::memset(p, 0x11, n);
    return randomWorks;
  }
  int64_t Now() override { return 1700000000; }
};

const std::string kNonce(32, '1');  // the fake random bytes are all 0x11

// Keeps the decoded target head and body; returning true lets the stream go on.
struct Collect final : EnvelopeSink {
  ResponseHead head;
  std::string body;
  bool OnHead(const ResponseHead& h) override {
    head = h;
    return true;
  }
  bool OnData(const char* p, size_t n) override {
    body.append(p, n);
    return true;
  }
};

TEST(FetchClient, SignedEnvelopeCarriesTheMacOfEverythingBeforeIt) {
  // HMAC-SHA256 with key "secret" over the envelope below and "abc", worked
  // out with Python's hmac module.
  std::string head = "CFP/1\r\nmethod: POST\r\nurl: http://example.com/s\r\ntime: 1700000000\r\nnonce: " + kNonce +
                     "\r\nlength: 3\r\nauth: hmac-sha256\r\n\r\n";
  const std::string mac = "82fe7853475458bd18635ec4e04ba069cf25d2200c15d4390da68df4dd8c91ac";
  const ProxyConfig config = Config("secret");
  // However much of the body is at hand with the head, and however the rest
  // arrives.
  const std::vector<std::vector<std::string>> splits = {
      {"abc"}, {"ab", "c"}, {"a", "bc"}, {"", "abc"}, {"", "a", "b", "c"}};
  // The first element of each split is handed to Begin as bytes already at hand; the remaining
  // pieces follow through SendBody.
  for (const auto& split : splits) {
    SCOPED_TRACE("at hand: \"" + split[0] + "\", then " + std::to_string(split.size() - 1) + " pieces");
    Services services;
    FetchClient client(config, services);
    // The declared length of 3 must match the bytes supplied across Begin and SendBody.
    ASSERT_TRUE(client.Begin("POST", "http://example.com/s", {}, 3, split[0]));
    for (size_t i = 1; i < split.size(); ++i) ASSERT_TRUE(client.SendBody(split[i].data(), split[i].size()));
    EXPECT_EQ(client.BodyLeft(), 0u);
    ASSERT_EQ(services.server.posts.size(), 1u);
    // One POST holds head, body and MAC in that order, whatever the split.
    EXPECT_EQ(services.server.posts[0].bytes, head + "abc" + mac);
    // The POST length is declared up front: head size + 3 body bytes + 64 MAC characters.
    EXPECT_EQ(services.server.posts[0].total, head.size() + 3 + 64);
  }
}

TEST(FetchClient, OneLegCarriesTheConnectionsRequestsInTurn) {
  Services services;
  const ProxyConfig config = Config();
  FetchClient client(config, services);
  Answer hello;
  // A single read delivers an entire CFP/1 envelope whose target body is "hello".
  hello.pieces = {"CFP/1 200 OK\r\nContent-Length: 5\r\n\r\n5\r\nhello0\r\nok\r\n"};
  // The fake hands out one answer per Begin, in order.
  services.server.answers = {hello, hello};
  const HeaderList fields = {{"Accept", "*/*"}};
  for (const char* method : {"GET", "POST"}) {
    ASSERT_TRUE(client.Begin(method, "http://example.com/a", fields, 0, {}));
    FetchAnswer answer;
    ASSERT_TRUE(client.ReceiveAnswer(answer));
    EXPECT_EQ(answer.kind, AnswerKind::kEnvelope);
    Collect sink;
    // kLast is returned once the envelope's end mark has been decoded.
    EXPECT_EQ(client.StreamAnswer(sink), FetchClient::Step::kLast);
    EXPECT_EQ(sink.head.status, 200);
    EXPECT_EQ(sink.body, "hello");
    client.Finish(true);
    client.Finish(false);  // nothing open any more: the kept connection stays kept
  }
  // A single leg served both requests, so the client kept its upstream between them.
  EXPECT_EQ(services.server.legs, 1);
  ASSERT_EQ(services.server.posts.size(), 2u);
  // Without a password, auth is "none" and no MAC follows; the Accept field travels as an "h: "
  // line.
  EXPECT_EQ(services.server.posts[0].bytes,
            "CFP/1\r\nmethod: GET\r\nurl: http://example.com/a\r\ntime: 1700000000\r\n"
            "nonce: " +
                kNonce + "\r\nlength: 0\r\nauth: none\r\nh: Accept: */*\r\n\r\n");
  EXPECT_TRUE(services.server.posts[0].resendable);
  // posts[1] is the POST request, which is marked not resendable.
  EXPECT_FALSE(services.server.posts[1].resendable) << "a POST may not run twice at the target";
  EXPECT_EQ(services.server.posts[0].finished, 1);
  EXPECT_EQ(services.server.posts[1].finished, 1);
}

TEST(FetchClient, NothingGoesOutWithoutRandomNumbers) {
  Services services;
  services.randomWorks = false;
  const ProxyConfig config = Config();
  FetchClient client(config, services);
  // Begin fails before any leg is asked to post.
  EXPECT_FALSE(client.Begin("GET", "http://example.com/", {}, 0, {}));
  EXPECT_EQ(client.Fault(), FetchFault::kInternal);
  EXPECT_EQ(client.Error(), "no random numbers");
  EXPECT_TRUE(services.server.posts.empty());
}

TEST(FetchClient, FailuresOnTheWayOut) {
  struct Case {
    const char* name;
    Answer answer;
    FetchFault fault;
    const char* error;
  };
  Answer unreachable;
  unreachable.begin = UpResult::kConnectFailed;
  Answer lost;
  lost.write = UpResult::kFailed;
  const Case cases[] = {
      {"the POST cannot start", unreachable, FetchFault::kUnreachable, "scripted Begin failure"},
      {"the body cannot follow", lost, FetchFault::kLost, "scripted Write failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Services services;
    services.server.answers = {c.answer};
    const ProxyConfig config = Config();
    FetchClient client(config, services);
    // The && means SendBody runs only if Begin succeeded.
    bool sent = client.Begin("POST", "http://example.com/p", {}, 3, "a") && client.SendBody("bc", 2);
    EXPECT_FALSE(sent);
    EXPECT_EQ(client.Fault(), c.fault);
    EXPECT_EQ(client.Error(), c.error);
    client.Finish(false);
    ASSERT_EQ(services.server.posts.size(), 1u);
    // The client finished the leg with false after the failure.
    EXPECT_EQ(services.server.posts[0].finished, 0) << "a failed exchange must not keep its connection";
  }
}

// An answer with a chosen outer head and body pieces; everything else keeps Answer's defaults.
Answer Outer(int status, const std::string& type, const std::string& marker, std::vector<std::string> text) {
  Answer a;
  a.outer = OuterHead{status, type, marker};
  a.pieces = std::move(text);
  return a;
}

// An answer whose ReceiveHead returns the given failure.
Answer FailingHead(UpResult head) {
  Answer a;
  a.head = head;
  return a;
}

TEST(FetchClient, JudgesTheAnswersHead) {
  const std::string envelope(kEnvelopeContentType);
  struct Case {
    const char* name;
    Answer answer;
    bool received;
    FetchFault fault;  // when not received
    AnswerKind kind;   // when received
    std::string reason;
  };
  // The cases cover each answer kind. Reason text is concatenated across pieces and trimmed:
  // "error: cannot\r\nresolve\nit\n" becomes "error: cannot  resolve it", with CR and LF each
  // turned into a space and the trailing ones dropped, and is cut to 2048 bytes. The envelope type
  // counts only with status 200.
  const Case cases[] = {
      {"the target's answer in an envelope", Outer(200, envelope, "ok", {}), true, FetchFault::kNone,
       AnswerKind::kEnvelope, ""},
      {"an envelope with parameters on its type", Outer(200, envelope + "; v=1", "", {}), true, FetchFault::kNone,
       AnswerKind::kEnvelope, ""},
      {"a refusal: its one line, trimmed", Outer(403, "text/plain", "refused", {"refused: replayed", " request\r\n"}),
       true, FetchFault::kNone, AnswerKind::kRefused, "refused: replayed request"},
      {"the marker in any case", Outer(403, "text/plain", "REFUSED", {"refused: no"}), true, FetchFault::kNone,
       AnswerKind::kRefused, "refused: no"},
      {"an error over several lines", Outer(502, "text/plain", "error", {"error: cannot\r\nresolve\nit\n"}), true,
       FetchFault::kNone, AnswerKind::kError, "error: cannot  resolve it"},
      {"a long reason is cut at 2048 bytes", Outer(502, "text/plain", "error", {std::string(5000, 'x')}), true,
       FetchFault::kNone, AnswerKind::kError, std::string(2048, 'x')},
      {"a 200 web page without the marker", Outer(200, "text/html", "", {"<b>Warning</b>"}), true, FetchFault::kNone,
       AnswerKind::kForeign, ""},
      {"a 200 envelope type under another status", Outer(404, envelope, "", {}), true, FetchFault::kNone,
       AnswerKind::kForeign, ""},
      {"no answer in time", FailingHead(UpResult::kTimeout), false, FetchFault::kTimeout, AnswerKind::kForeign, ""},
      {"not sealed for this request", FailingHead(UpResult::kNotSealed), false, FetchFault::kNotSealed,
       AnswerKind::kForeign, ""},
      {"not HTTP", FailingHead(UpResult::kBadResponse), false, FetchFault::kFailed, AnswerKind::kForeign, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Services services;
    services.server.answers = {c.answer};
    const ProxyConfig config = Config();
    FetchClient client(config, services);
    ASSERT_TRUE(client.Begin("GET", "http://example.com/", {}, 0, {}));
    FetchAnswer answer;
    // kTimeout maps to FetchFault::kTimeout, kNotSealed to kNotSealed, and kBadResponse to the
    // general kFailed.
    ASSERT_EQ(client.ReceiveAnswer(answer), c.received);
    if (!c.received) {
      EXPECT_EQ(client.Fault(), c.fault);
      EXPECT_EQ(client.Error(), "scripted head failure");
      continue;
    }
    EXPECT_EQ(answer.kind, c.kind);
    // Status and content type pass through unchanged, whatever kind the answer is judged to be.
    EXPECT_EQ(answer.status, c.answer.outer.status);
    EXPECT_EQ(answer.contentType, c.answer.outer.contentType);
    EXPECT_EQ(answer.reason, c.reason);
  }
}

TEST(FetchClient, AnEnvelopeThatBreaksOff) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    UpResult end;
    std::string error;
    bool timedOut;
    bool headSeen;
  };
  // The fake's pieces end with the case's end result: an early kOk end means the fetch server's
  // answer stopped, a kTimeout sets TimedOut, and an error end mark is reported with the
  // target-side prefix.
  const Case cases[] = {
      {"ends before the target's head",
       {"CFP/1 200 OK\r\nContent-Len"},
       UpResult::kOk,
       "the fetch server's answer ended early",
       false,
       false},
      {"stalls before the head", {"CFP/1 20"}, UpResult::kTimeout, "scripted read failure", true, false},
      {"breaks within the body",
       {"CFP/1 200 OK\r\n\r\n3\r\nhel"},
       UpResult::kFailed,
       "scripted read failure",
       false,
       true},
      {"not an envelope", {"CFP/2 200 OK\r\n\r\n0\r\nok\r\n"}, UpResult::kOk, "not a fetch response", false, false},
      {"the fetch server could not finish the target's answer",
       {"CFP/1 200 OK\r\n\r\n0\r\nerror the target closed the connection\r\n"},
       UpResult::kOk,
       "the target's answer broke off: the target closed the connection",
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Services services;
    Answer a;
    a.pieces = c.pieces;
    a.end = c.end;
    services.server.answers = {a};
    const ProxyConfig config = Config();
    FetchClient client(config, services);
    ASSERT_TRUE(client.Begin("GET", "http://example.com/", {}, 0, {}));
    FetchAnswer answer;
    ASSERT_TRUE(client.ReceiveAnswer(answer));
    Collect sink;
    FetchClient::Step step;
    // Streams until the client stops asking for more; every case here must end in kBroke.
    while ((step = client.StreamAnswer(sink)) == FetchClient::Step::kMore) {
    }
    EXPECT_EQ(step, FetchClient::Step::kBroke);
    EXPECT_EQ(client.Error(), c.error);
    EXPECT_EQ(client.TimedOut(), c.timedOut);
    // HeadSeen tells whether the decoder got past the target's head before the break.
    EXPECT_EQ(client.Decoder().HeadSeen(), c.headSeen);
  }
}

}  // namespace
}  // namespace proxy
