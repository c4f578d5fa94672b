// One sealed exchange as the proxy runs it: the request envelope sealed into
// full records (kSealedRecordContent) (so its sealed length is known before the first
// byte leaves), and the fetch server's sealed answer opened record by record.
// Portable: no I/O, the caller moves the bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "package/proxy/seal/sealed_stream.h"

namespace proxy::seal {

// Sealed length of a request whose envelope is `plainTotal` bytes:
// ephemeral public key, stream header and the records.
uint64_t SealedRequestLength(uint64_t plainTotal);

// What one exchange's key agreement gives: it can be made ahead of the
// request (it costs two X25519 operations).
struct ExchangeStart {
  std::string ephemeralPublic;
  ExchangeKeys keys;
};
// `ephemeralSecret`: 32 fresh random bytes, used for one exchange only.
bool NewExchange(std::string_view channelPublic, std::string_view ephemeralSecret, ExchangeStart& start);

class SealedRequestWriter {
 public:
  // Appends the ephemeral public key and the stream header to `out`.
  bool Start(const ExchangeStart& start, uint64_t plainTotal, std::string& out);
  bool Start(std::string_view channelPublic, std::string_view ephemeralSecret, uint64_t plainTotal, std::string& out);
  // Takes envelope bytes and appends every record they complete; the last
  // byte of the envelope completes the final record.
  bool Add(const char* p, size_t n, std::string& out);
  const ExchangeKeys& Keys() const { return keys_; }
  bool Done() const { return sealer_.Finished(); }

 private:
  bool SealRecord(const char* p, size_t n, std::string& out);
  ExchangeKeys keys_;
  RecordSealer sealer_;
  uint64_t left_ = 0;     // envelope bytes still to come
  std::string gathered_;  // content of the record being filled
};

// The answer: "<status> <marker>\r\n" (the status and X-Corvalen-Fetch marker
// the fetch server would have sent unsealed), then the CFP/1 answer body or
// the refusal text.
class SealedAnswerReader {
 public:
  enum class Step {
    kNeedMore,  // every byte given was taken
    kHead,      // Status() and Marker() are known (once per answer)
    kContent,   // Content() holds the next piece, never empty
    kEnd,       // the final record was opened and all its content given out
    kBad,       // Error() says why
  };
  explicit SealedAnswerReader(std::string_view answerKey, AnswerCipher cipher = AnswerCipher::kXChaCha20Poly1305)
      : opener_(answerKey, cipher) {}
  Step Next(const char*& p, size_t& n);
  int Status() const { return status_; }
  const std::string& Marker() const { return marker_; }
  // Valid until the next call of Next.
  std::string_view Content() const { return piece_; }
  const std::string& Error() const { return error_; }

 private:
  Step Fail(std::string why);
  bool ParseLine();
  RecordOpener opener_;
  std::string record_;  // content of the last record opened
  size_t used_ = 0;     // of record_, given out
  bool final_ = false;
  bool headDone_ = false;
  bool bad_ = false;
  std::string line_;
  int status_ = 0;
  std::string marker_;
  std::string_view piece_;
  std::string error_;
};

}  // namespace proxy::seal
