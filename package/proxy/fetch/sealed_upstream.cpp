#include "package/proxy/fetch/sealed_upstream.h"

#include <optional>

#include "package/proxy/fetch/envelope.h"
#include "package/proxy/seal/sealed_exchange.h"

namespace proxy {
namespace {

using seal::SealedAnswerReader;

// A few reads to reach the final record after the envelope's end mark.
constexpr int kDrainReads = 8;
// A record's content this large goes to the session as it lies in the
// reader (one send each); smaller ones are gathered into one piece per read.
constexpr size_t kDirectPiece = 64u << 10;

// The answer's cipher, from its content type: XChaCha20-Poly1305 for the
// sealed type, AES-256-GCM for its AES form when it was offered. The
// content type is not authenticated: the cipher is bound into the answer's
// key, so an answer relabelled either way fails on its first record.
bool AnswerCipherOf(std::string_view contentType, seal::AnswerCipher& cipher) {
  if (contentType == seal::kSealedAesContentType && seal::AesGcmAvailable()) {
    cipher = seal::AnswerCipher::kAes256Gcm;
    return true;
  }
  cipher = seal::AnswerCipher::kXChaCha20Poly1305;
  return contentType.compare(0, seal::kSealedContentType.size(), seal::kSealedContentType) == 0 &&
         contentType != seal::kSealedAesContentType;
}

class SealedUpstream final : public Upstream {
 public:
  SealedUpstream(std::unique_ptr<Upstream> inner, std::string channelKey, RandomSource& random)
      : inner_(std::move(inner)), channelKey_(std::move(channelKey)), random_(random) {}

  UpResult Begin(std::string_view first, uint64_t total, bool resendable) override {
    Reset();
    error_.clear();
    if (!next_ && !Prepare()) return Fail(UpResult::kFailed, "no key agreement with the channel key (libsodium)");
    writer_.emplace();
    sealed_.clear();
    bool ok = writer_->Start(*next_, total, sealed_) && writer_->Add(first.data(), first.size(), sealed_);
    next_.reset();  // every exchange has a key pair of its own
    if (!ok) return Fail(UpResult::kFailed, "the request cannot be sealed");
    return inner_->Begin(sealed_, seal::SealedRequestLength(total), resendable);
  }

  UpResult Write(const char* p, size_t n) override {
    sealed_.clear();
    if (!writer_ || !writer_->Add(p, n, sealed_)) return Fail(UpResult::kFailed, "the request cannot be sealed");
    return sealed_.empty() ? UpResult::kOk : inner_->Write(sealed_.data(), sealed_.size());
  }

  UpResult ReceiveHead(OuterHead& head) override {
    OuterHead outer;
    if (!writer_) return Fail(UpResult::kFailed, "no request was sent");
    UpResult r = inner_->ReceiveHead(outer);
    if (r != UpResult::kOk) return r;
    seal::AnswerCipher cipher;
    if (outer.status != 200 || !AnswerCipherOf(outer.contentType, cipher)) {
      // Only the status is named: the text of an unsealed answer may come
      // from anyone on the way. A fetch server that cannot open a request
      // answers as a bare web server would, whatever the reason.
      return Fail(UpResult::kNotSealed, "the channel did not answer as a fetch server (HTTP " +
                                            std::to_string(outer.status) +
                                            ", not sealed): wrong channel key, or no fetch server at this address");
    }
    reader_.emplace(writer_->Keys().Answer(cipher), cipher);
    for (;;) {
      SealedAnswerReader::Step step = reader_->Next(p_, n_);
      if (step == SealedAnswerReader::Step::kHead) {
        head.status = reader_->Status();
        head.fetchMarker = reader_->Marker();
        head.contentType = head.status == 200 && head.fetchMarker == "ok" ? std::string(kEnvelopeContentType)
                                                                          : std::string("text/plain");
        return UpResult::kOk;
      }
      if (step != SealedAnswerReader::Step::kNeedMore) return Refuse();
      if ((r = More()) != UpResult::kOk) return r;
    }
  }

  // A large record's content as the reader opened it; small records the
  // last read of the plain leg completed, gathered into one piece: the
  // browser gets one send per read or large record, not per small record.
  UpResult Read(const char*& p, size_t& n) override {
    n = 0;
    if (!reader_) return Fail(UpResult::kFailed, "no answer");
    opened_.clear();
    for (;;) {
      switch (reader_->Next(p_, n_)) {
        case SealedAnswerReader::Step::kContent: {
          std::string_view piece = reader_->Content();
          if (opened_.empty() && piece.size() >= kDirectPiece) {
            p = piece.data();
            n = piece.size();
            return UpResult::kOk;
          }
          opened_.append(piece);
          break;
        }
        case SealedAnswerReader::Step::kEnd: ended_ = true; return Give(p, n);
        case SealedAnswerReader::Step::kNeedMore: {
          if (!opened_.empty()) return Give(p, n);
          UpResult r = More();
          if (r != UpResult::kOk) return r;
          break;
        }
        default: return Refuse();
      }
    }
  }

  void Finish(bool reusable) override {
    // The final record may still be on its way behind the envelope's end.
    for (int i = 0; reusable && reader_ && !ended_ && i < kDrainReads; ++i) {
      const char* p = nullptr;
      size_t n = 0;
      if (Read(p, n) != UpResult::kOk || n != 0) break;
    }
    inner_->Finish(reusable && ended_);
    Reset();
    // The next exchange's key agreement, while the browser reads this answer.
    Prepare();
  }

  const std::string& Error() const override { return error_.empty() ? inner_->Error() : error_; }

 private:
  // A fresh ephemeral key pair and the keys it gives with the channel key.
  bool Prepare() {
    std::string ephemeral(seal::kKeyBytes, '\0');
    if (!random_.Random(ephemeral.data(), ephemeral.size())) return false;
    next_.emplace();
    bool ok = seal::NewExchange(channelKey_, ephemeral, *next_);
    sodium_memzero(ephemeral.data(), ephemeral.size());
    if (!ok) next_.reset();
    return ok;
  }

  void Reset() {
    writer_.reset();
    reader_.reset();
    p_ = nullptr;
    n_ = 0;
    ended_ = false;
  }

  UpResult Fail(UpResult r, std::string why) {
    error_ = std::move(why);
    return r;
  }

  UpResult Give(const char*& p, size_t& n) {
    p = opened_.data();
    n = opened_.size();
    return UpResult::kOk;
  }

  UpResult Refuse() {
    return Fail(UpResult::kBadResponse, "the fetch server's sealed answer is not authentic: " + reader_->Error());
  }

  // The next bytes of the sealed answer from the plain leg.
  UpResult More() {
    UpResult r = inner_->Read(p_, n_);
    if (r != UpResult::kOk) return r;
    if (n_ == 0) return Fail(UpResult::kBadResponse, "the fetch server's sealed answer was cut short");
    return UpResult::kOk;
  }

  std::unique_ptr<Upstream> inner_;
  std::string channelKey_;
  RandomSource& random_;
  std::optional<seal::ExchangeStart> next_;  // made ahead of the next request
  std::optional<seal::SealedRequestWriter> writer_;
  std::optional<SealedAnswerReader> reader_;
  std::string sealed_;
  std::string opened_;       // content handed to the session by the last Read
  const char* p_ = nullptr;  // unread sealed bytes of the last inner read
  size_t n_ = 0;
  bool ended_ = false;
  std::string error_;
};

}  // namespace

std::unique_ptr<Upstream> MakeSealedUpstream(std::unique_ptr<Upstream> inner, std::string channelKey,
                                             RandomSource& random) {
  return std::make_unique<SealedUpstream>(std::move(inner), std::move(channelKey), random);
}

}  // namespace proxy
