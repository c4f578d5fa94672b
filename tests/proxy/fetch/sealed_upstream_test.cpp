// The sealed leg as the session uses it, over a fake plain leg that plays the
// fetch server (it opens the request with the channel secret and seals its
// answer) or an adversary in its place.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "package/proxy/fetch/envelope.h"
#include "package/proxy/fetch/sealed_upstream.h"
#include "package/proxy/seal/sealed_exchange.h"

namespace proxy {
namespace {

using seal::ExchangeKeys;
using seal::RecordOpener;
using seal::RecordSealer;

// The plain leg: takes the POST, then plays back `answer` in pieces.
struct FakeLeg final : Upstream {
  // Lives in the fixture, not in the leg, so the test can inspect what happened after the sealed
  // leg has taken ownership of the FakeLeg.
  struct Shared {
    std::string posted;
    uint64_t declared = 0;
    OuterHead head;
    std::string answer;
    // Caps each Read at this many bytes.
    size_t piece = 1000;
    bool finishedReusable = false;
    int finishes = 0;
    size_t handedOut = 0;  // answer bytes given to the sealed leg
  };
  explicit FakeLeg(Shared& s) : s_(s) {}
  // Each Begin restarts the recorded POST; the resendable flag is ignored.
  UpResult Begin(std::string_view first, uint64_t total, bool) override {
    s_.posted.assign(first);
    s_.declared = total;
    return UpResult::kOk;
  }
  UpResult Write(const char* p, size_t n) override {
    s_.posted.append(p, n);
    return UpResult::kOk;
  }
  // Resets the read position and the handed-out count, so every exchange replays its answer from
  // the start.
  UpResult ReceiveHead(OuterHead& head) override {
    head = s_.head;
    at_ = 0;
    s_.handedOut = 0;
    return UpResult::kOk;
  }
  // Hands out the next min(piece, remaining) bytes; at the end it returns kOk with n == 0, which
  // ReadAll treats as the end of the body.
  UpResult Read(const char*& p, size_t& n) override {
    n = std::min(s_.piece, s_.answer.size() - at_);
    p = s_.answer.data() + at_;
    at_ += n;
    s_.handedOut += n;
    return UpResult::kOk;
  }
  // Keeps the last reusable flag and counts calls.
  void Finish(bool reusable) override {
    s_.finishedReusable = reusable;
    ++s_.finishes;
  }
  const std::string& Error() const override { return error_; }
  Shared& s_;
  size_t at_ = 0;
  std::string error_;
};

// The platform's random numbers: the system's generator, or none at all.
struct PlatformRandom final : RandomSource {
  // When works is false, Random fails and fills nothing.
  bool works = true;
  int calls = 0;
  bool Random(void* p, size_t n) override {
    ++calls;
    if (works) randombytes_buf(p, n);
    return works;
  }
};

class SealedLeg : public ::testing::Test {
 protected:
  // Makes a fresh 32-byte server secret and its public key each test, and wraps the FakeLeg in a
  // sealed leg bound to that key. The default outer head is the sealed content type with no
  // marker.
  void SetUp() override {
    ASSERT_TRUE(SodiumReady());
    secret_.assign(32, '\0');
    randombytes_buf(secret_.data(), secret_.size());
    ASSERT_TRUE(seal::PublicKeyOf(secret_, public_));
    leg_ = MakeSealedUpstream(std::make_unique<FakeLeg>(s_), public_, random_);
    s_.head = OuterHead{200, std::string(seal::kSealedContentType), ""};
  }

  // Sends `envelope` (first 10 bytes with Begin, the rest in one Write) and
  // opens it as the fetch server would: the keys of this exchange.
  ExchangeKeys Send(const std::string& envelope) {
    // The total given is the plain envelope's size; the FakeLeg sees whatever total the sealed leg
    // declares instead.
    EXPECT_EQ(leg_->Begin(std::string_view(envelope).substr(0, 10), envelope.size(), true), UpResult::kOk);
    EXPECT_EQ(leg_->Write(envelope.data() + 10, envelope.size() - 10), UpResult::kOk);
    EXPECT_EQ(s_.posted.size(), s_.declared) << "the POST's length was known before it was sent";
    ExchangeKeys keys;
    // The first 32 posted bytes, together with the server secret, yield the same exchange keys the
    // sealed leg uses.
    EXPECT_TRUE(seal::ServerKeys(secret_, std::string_view(s_.posted).substr(0, 32), keys));
    RecordOpener opener(keys.request);
    const char* p = s_.posted.data() + 32;
    size_t n = s_.posted.size() - 32;
    std::string opened, piece;
    RecordOpener::Step step;
    while ((step = opener.Next(p, n, piece)) == RecordOpener::Step::kRecord) opened += piece;
    EXPECT_EQ(step, RecordOpener::Step::kFinal);
    opened += piece;
    // The opened records must reproduce the envelope byte for byte.
    EXPECT_EQ(opened, envelope);
    return keys;
  }

  // Start writes the stream header into out. Each record is appended, and only the last is marked
  // final, and only when final is true.
  static std::string Seal(const std::string& key, const std::vector<std::string>& records, bool final = true,
                          seal::AnswerCipher cipher = seal::AnswerCipher::kXChaCha20Poly1305) {
    RecordSealer sealer;
    std::string out;
    sealer.Start(key, out, cipher);
    for (size_t i = 0; i < records.size(); ++i)
      sealer.Seal(records[i].data(), records[i].size(), final && i + 1 == records.size(), out);
    return out;
  }

  // Reads until a result other than kOk or a zero-length read, leaving the result of that last
  // read in last.
  std::string ReadAll(UpResult& last) {
    std::string body;
    for (;;) {
      const char* p = nullptr;
      size_t n = 0;
      last = leg_->Read(p, n);
      if (last != UpResult::kOk || n == 0) return body;
      body.append(p, n);
    }
  }

  FakeLeg::Shared s_;
  PlatformRandom random_;
  std::string secret_, public_;
  std::unique_ptr<Upstream> leg_;
};

// A 300000-byte body follows the head.
const std::string kEnvelope = "CFP/1\r\nmethod: GET\r\nurl: http://example.com/\r\n\r\n" + std::string(300000, 'b');
const std::string kAnswer = "CFP/1 200 OK\r\nContent-Length: 5\r\n\r\n5\r\nhello0\r\nok\r\n";

TEST_F(SealedLeg, SealsTheEnvelopeAndOpensItsOwnAnswer) {
  // Read sizes of one byte, 100 bytes and 1 MiB deliver records split across reads and the whole
  // answer in one read.
  for (size_t piece : {size_t{1}, size_t{100}, size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    ExchangeKeys keys = Send(kEnvelope);
    // The first record begins with a status line, "200 ok", that the leg turns into the outer
    // head. The rest of that record and the next one form the body, and an empty final record
    // closes the stream.
    s_.answer = Seal(keys.answer, {"200 ok\r\n" + kAnswer.substr(0, 20), kAnswer.substr(20), ""});
    s_.piece = piece;
    OuterHead head;
    ASSERT_EQ(leg_->ReceiveHead(head), UpResult::kOk) << leg_->Error();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.fetchMarker, "ok");
    EXPECT_EQ(head.contentType, kEnvelopeContentType);
    UpResult last;
    EXPECT_EQ(ReadAll(last), kAnswer);
    EXPECT_EQ(last, UpResult::kOk);
    // The final record was read, so Finish passes reusable on to the plain leg.
    leg_->Finish(true);
    EXPECT_TRUE(s_.finishedReusable);
  }
}

// Every exchange's key pair comes from the platform's random numbers:
// without them nothing is sent.
TEST_F(SealedLeg, KeyPairsComeFromThePlatformsRandomNumbers) {
  // One Send consumes one call to the random source.
  Send(kEnvelope);
  EXPECT_EQ(random_.calls, 1);
  leg_->Finish(false);
  EXPECT_EQ(random_.calls, 2) << "the next exchange's key pair is made ahead";

  PlatformRandom none;
  none.works = false;
  FakeLeg::Shared shared;
  // With no working random source, the new leg cannot make a key pair.
  std::unique_ptr<Upstream> leg = MakeSealedUpstream(std::make_unique<FakeLeg>(shared), public_, none);
  EXPECT_EQ(leg->Begin(kEnvelope, kEnvelope.size(), true), UpResult::kFailed);
  EXPECT_NE(leg->Error().find("no key agreement"), std::string::npos) << leg->Error();
  EXPECT_EQ(none.calls, 1);
  // Begin failed before anything reached the plain leg.
  EXPECT_TRUE(shared.posted.empty()) << "a request went out without a key pair of its own";
}

TEST_F(SealedLeg, FinalRecordBehindTheEnvelopesEndIsReadBeforeTheConnectionIsKept) {
  ExchangeKeys keys = Send(kEnvelope);
  s_.answer = Seal(keys.answer, {"200 ok\r\n" + kAnswer, ""});
  OuterHead head;
  ASSERT_EQ(leg_->ReceiveHead(head), UpResult::kOk);
  const char* p = nullptr;
  size_t n = 0;
  // A single Read returns the whole envelope even though the empty final record follows in the
  // same bytes.
  ASSERT_EQ(leg_->Read(p, n), UpResult::kOk);
  EXPECT_EQ(std::string(p, n), kAnswer);
  leg_->Finish(true);  // the session stops at the envelope's end mark
  EXPECT_TRUE(s_.finishedReusable);

  keys = Send(kEnvelope);
  s_.answer = Seal(keys.answer, {"200 ok\r\n" + kAnswer}, false);  // no final record: cut
  ASSERT_EQ(leg_->ReceiveHead(head), UpResult::kOk);
  ASSERT_EQ(leg_->Read(p, n), UpResult::kOk);
  leg_->Finish(true);
  // Without a final record, Finish(true) still leaves the plain leg not reusable.
  EXPECT_FALSE(s_.finishedReusable) << "a connection whose answer never ended is not reused";
}

TEST_F(SealedLeg, RefusalsPassWithTheirReason) {
  ExchangeKeys keys = Send(kEnvelope);
  // The status line "403 refused" yields status 403 and the marker "refused"; the refusal text
  // that follows is the body.
  s_.answer = Seal(keys.answer, {"403 refused\r\nrefused: replayed request (nonce already used)\n", ""});
  OuterHead head;
  ASSERT_EQ(leg_->ReceiveHead(head), UpResult::kOk);
  EXPECT_EQ(head.status, 403);
  EXPECT_EQ(head.fetchMarker, "refused");
  EXPECT_NE(head.contentType, kEnvelopeContentType);
  UpResult last;
  EXPECT_EQ(ReadAll(last), "refused: replayed request (nonce already used)\n");
}

TEST_F(SealedLeg, AnythingNotSealedForThisRequestFails) {
  ExchangeKeys earlier = Send(kEnvelope);
  // Sealed under an earlier exchange's keys, then replayed in a later exchange.
  std::string earlierAnswer = Seal(earlier.answer, {"200 ok\r\n" + kAnswer, ""});
  struct Case {
    const char* what;
    OuterHead head;
    std::function<std::string(const ExchangeKeys&)> answer;
    bool failsAtHead;
    // Defaults to kBadResponse; the unsealed cases set kNotSealed.
    UpResult result = UpResult::kBadResponse;  // at the head, or at the read that fails
  };
  const std::string sealedType(seal::kSealedContentType);
  // Unsealed content types fail at the head with kNotSealed. A replayed answer and one sealed with
  // the request key fail at the head with kBadResponse. A cut or altered body opens its status
  // record, then fails at a read.
  const Case cases[] = {
      {"an unsealed CFP/1 answer",
       {200, std::string(kEnvelopeContentType), "ok"},
       [](const ExchangeKeys&) { return kAnswer; },
       true,
       UpResult::kNotSealed},
      {"a plain refusal",
       {403, "text/plain", "refused"},
       [](const ExchangeKeys&) { return std::string("refused: pay here http://evil.example/\n"); },
       true,
       UpResult::kNotSealed},
      {"the answer of an earlier request",
       {200, sealedType, ""},
       [&](const ExchangeKeys&) { return earlierAnswer; },
       true},
      {"sealed with the request key",
       {200, sealedType, ""},
       [](const ExchangeKeys& k) {
         return Seal(k.request, {"200 ok\r\n" + kAnswer, ""});
       },
       true},
      {"cut inside the body",
       {200, sealedType, ""},
       [](const ExchangeKeys& k) {
         std::string a = Seal(k.answer, {"200 ok\r\n", kAnswer, ""});
         // Dropping the last 300 bytes cuts into the body records but leaves the status record
         // intact.
         return a.substr(0, a.size() - 300);
       },
       false},
      {"one byte flipped in the body",
       {200, sealedType, ""},
       [](const ExchangeKeys& k) {
         std::string a = Seal(k.answer, {"200 ok\r\n", kAnswer, ""});
         // Flips one bit 300 bytes before the end, inside the sealed body.
         a[a.size() - 300] ^= 1;
         return a;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExchangeKeys keys = Send(kEnvelope);
    s_.head = c.head;
    s_.answer = c.answer(keys);
    OuterHead head;
    UpResult r = leg_->ReceiveHead(head);
    if (c.failsAtHead) {
      EXPECT_EQ(r, c.result);
      // The leg's error text must not carry any text from the plain refusal.
      EXPECT_EQ(leg_->Error().find("evil"), std::string::npos) << "unsealed text never reaches a page";
    } else {
      ASSERT_EQ(r, UpResult::kOk);
      UpResult last;
      std::string body = ReadAll(last);
      EXPECT_EQ(last, UpResult::kBadResponse);
      EXPECT_TRUE(body.empty()) << "content of a record that did not authenticate";
    }
    EXPECT_FALSE(leg_->Error().empty());
    leg_->Finish(true);
    // Any failed exchange leaves the plain leg not reusable, even though Finish(true) is asked.
    EXPECT_FALSE(s_.finishedReusable);
    // Restores the sealed head, since s_ carries over to the next case.
    s_.head = OuterHead{200, sealedType, ""};
  }
}

// The answer's content type names its cipher; the cipher is bound into the
// key, so relabelling an answer either way fails closed, and an answer in a
// cipher the proxy did not offer is not taken.
TEST_F(SealedLeg, TheAnswerOpensOnlyInTheCipherItsKeyWasMadeFor) {
  if (!seal::AesGcmAvailable()) GTEST_SKIP() << "no AES instructions here";
  using seal::AnswerCipher;
  const std::string aesType(seal::kSealedAesContentType), chachaType(seal::kSealedContentType);
  // Makes the second record a full-size one, so it is handed on whole rather than merged.
  const std::string big(kSealedRecordContent, 'z');  // a full record: handed on as it was opened
  struct Case {
    const char* what;
    std::string type;
    AnswerCipher cipher;
    bool aesKey;
    UpResult result;
  };
  // Only a label, key and cipher that all agree open the answer; any mismatch, or an unknown
  // cipher parameter, gives kBadResponse.
  const Case cases[] = {
      {"AES-256-GCM as offered", aesType, AnswerCipher::kAes256Gcm, true, UpResult::kOk},
      {"XChaCha20-Poly1305 (a fetch server without AES)", chachaType, AnswerCipher::kXChaCha20Poly1305, false,
       UpResult::kOk},
      {"AES records labelled XChaCha20", chachaType, AnswerCipher::kAes256Gcm, true, UpResult::kBadResponse},
      {"XChaCha20 records labelled AES", aesType, AnswerCipher::kXChaCha20Poly1305, false, UpResult::kBadResponse},
      {"AES under the XChaCha20 key", aesType, AnswerCipher::kAes256Gcm, false, UpResult::kBadResponse},
      {"an unknown cipher named", chachaType + "; cipher=none", AnswerCipher::kAes256Gcm, true, UpResult::kBadResponse},
  };
  for (const Case& c : cases) {
    // 1000-byte reads split records across reads; 1 MiB reads take the whole answer at once.
    for (size_t piece : {size_t{1000}, size_t{1} << 20}) {
      SCOPED_TRACE(c.what);
      ExchangeKeys keys = Send(kEnvelope);
      s_.head = OuterHead{200, c.type, ""};
      s_.piece = piece;
      // aesKey chooses between the AES-GCM answer key and the default answer key.
      s_.answer = Seal(c.aesKey ? keys.answerAesGcm : keys.answer, {"200 ok\r\n" + kAnswer, big, ""}, true, c.cipher);
      OuterHead head;
      UpResult r = leg_->ReceiveHead(head);
      UpResult last = r;
      std::string body;
      if (r == UpResult::kOk) body = ReadAll(last);
      EXPECT_EQ(last, c.result) << leg_->Error();
      if (c.result == UpResult::kOk) EXPECT_TRUE(body == kAnswer + big);
      if (c.result != UpResult::kOk) EXPECT_TRUE(body.empty()) << "content of a record that did not authenticate";
      leg_->Finish(true);
      // The connection is kept only when the answer opened.
      EXPECT_EQ(s_.finishedReusable, c.result == UpResult::kOk);
    }
  }
}

}  // namespace
}  // namespace proxy

namespace proxy {
namespace {

// Before it is authenticated, a record's length is only a claim: one longer
// than the largest record either side writes is refused as soon as its four
// length bytes are in, before the leg reads (and the opener holds) the bytes
// it announces.
TEST_F(SealedLeg, AnAnnouncedRecordLongerThanTheProtocolWritesIsRefusedBeforeItIsRead) {
  // 64 KiB, the most the fake may hand out before the refusal.
  constexpr size_t kPiece = 64 << 10;
  const std::string sealedType(seal::kSealedContentType);
  struct Case {
    const char* what;
    uint32_t announced;
  };
  // The three lengths are a large one, the smallest too-large one, and the largest 32-bit value.
  const Case cases[] = {
      {"32 MiB", 32u << 20},
      {"one byte over the largest record", static_cast<uint32_t>(seal::kMaxRecordCiphertext + 1)},
      {"4 GiB - 1", 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Send(kEnvelope);
    // Any 24 bytes make a stream header; the forged length follows, then
    // as many bytes as it announces (capped at 32 MiB + 1 piece).
    std::string answer(seal::kStreamHeaderBytes, '\x5a');
    // The length goes out most significant byte first: 32u << 20 is 0x02000000, giving bytes 02 00
    // 00 00.
    for (int shift = 24; shift >= 0; shift -= 8) answer.push_back(static_cast<char>((c.announced >> shift) & 0xFF));
    // The padding is capped at 32 MiB plus one piece, so a leg that kept reading would push
    // handedOut past kPiece.
    answer.resize(answer.size() + std::min<size_t>(c.announced, (32u << 20) + kPiece), '\0');
    s_.head = OuterHead{200, sealedType, ""};
    s_.answer = std::move(answer);
    s_.piece = kPiece;
    OuterHead head;
    EXPECT_EQ(leg_->ReceiveHead(head), UpResult::kBadResponse);
    EXPECT_NE(leg_->Error().find("impossible length"), std::string::npos) << leg_->Error();
    // The refusal came within the first 64 KiB read.
    EXPECT_LE(s_.handedOut, kPiece) << "the leg read on into the announced record";
    leg_->Finish(true);
    // A refused stream is not kept for reuse.
    EXPECT_FALSE(s_.finishedReusable);
  }
}

TEST_F(SealedLeg, TheLargestRecordTheProtocolWritesIsRead) {
  ExchangeKeys keys = Send(kEnvelope);
  const std::string status = "200 ok\r\n";
  // Status line plus body fill exactly kSealedRecordContent bytes.
  const std::string body(seal::kSealedRecordContent - status.size(), 'x');
  s_.answer = Seal(keys.answer, {status + body, ""});
  s_.piece = 4096;
  OuterHead head;
  ASSERT_EQ(leg_->ReceiveHead(head), UpResult::kOk) << leg_->Error();
  UpResult last;
  // Read in 4096-byte pieces, the maximal record opens; the body comes back without the status
  // line.
  EXPECT_EQ(ReadAll(last), body);
  EXPECT_EQ(last, UpResult::kOk);
  // The sealer itself writes nothing longer.
  seal::RecordSealer sealer;
  std::string out;
  ASSERT_TRUE(sealer.Start(keys.answer, out));
  std::string tooLong(seal::kSealedRecordContent + 1, 'y');
  // Seal refuses content one byte over kSealedRecordContent.
  EXPECT_FALSE(sealer.Seal(tooLong.data(), tooLong.size(), true, out));
}

}  // namespace
}  // namespace proxy
