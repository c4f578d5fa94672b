// The client half of the fetch protocol, for one browser connection: for
// each request it builds the envelope head, signs the envelope (HMAC-SHA256
// when a password is set), sends it through the leg to the fetch server, and
// judges the answer's head: the target's answer in an envelope, the fetch
// server's refusal or error with its reason, or something else that answered
// in its place. The leg, and with it a kept-alive connection to the fetch
// server, lasts from the connection's first request to its end. Portable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "package/proxy/fetch/envelope.h"
#include "package/proxy/fetch/hmac.h"
#include "package/proxy/fetch/upstream.h"
#include "package/proxy/host/config.h"

namespace proxy {

// What the client takes from the program around it.
class FetchServices : public RandomSource {
 public:
  // The leg to the fetch server of the configuration (never null).
  virtual std::unique_ptr<Upstream> NewUpstream() = 0;
  virtual int64_t Now() = 0;  // seconds since 1970 (UTC)
};

// Why an exchange failed before there was an answer to judge.
enum class FetchFault {
  kNone,
  kInternal,     // no random numbers or no HMAC here: nothing was sent
  kUnreachable,  // the POST could not start
  kLost,         // the connection broke while the request went out
  kTimeout,      // the fetch server sent no answer head in time
  kFailed,       // the answer head was broken or missing
  kNotSealed,    // a sealed channel got an answer not sealed for this request
};

// Who answered.
enum class AnswerKind {
  kEnvelope,  // the fetch server, with the target's answer
  kRefused,   // the fetch server refused the request
  kError,     // the fetch server could not fetch
  kForeign,   // not the fetch server: the web server in front of it, or another
};

struct FetchAnswer {
  AnswerKind kind = AnswerKind::kForeign;
  int status = 0;
  std::string contentType;  // as the answer declared it
  std::string reason;       // kRefused, kError: the fetch server's text on one line
};

class FetchClient {
 public:
  enum class Step { kMore, kLast, kBroke };

  FetchClient(const ProxyConfig& config, FetchServices& services) : config_(config), services_(services) {}

  // Starts the POST for a request to `url` with its end-to-end `headers` and
  // a body of `bodyLength` bytes, of which `atHand` go out with the head; the
  // rest follows through SendBody. The MAC follows the body's last byte.
  bool Begin(std::string_view method, std::string_view url, HeaderList headers, uint64_t bodyLength,
             std::string_view atHand);
  // Body bytes still to send after Begin.
  uint64_t BodyLeft() const { return bodyLeft_; }
  bool SendBody(const char* p, size_t n);

  // The answer's head, judged. For a refusal or an error of the fetch
  // server its short text is read, too.
  bool ReceiveAnswer(FetchAnswer& answer);
  // After a kEnvelope answer: decodes the next piece of it into `sink`.
  // kLast: the envelope ended; kBroke: it cannot go on (Error() says why;
  // TimedOut() when the fetch server stalled).
  Step StreamAnswer(EnvelopeSink& sink);
  const EnvelopeDecoder& Decoder() const { return decoder_; }

  // Ends the exchange under way, if any; its connection is kept only when
  // `reusable` and the answer was read to its end.
  void Finish(bool reusable);

  FetchFault Fault() const { return fault_; }
  bool TimedOut() const { return timedOut_; }
  const std::string& Error() const { return error_; }

 private:
  bool Fail(FetchFault fault, std::string why);
  Step Broke(std::string why, bool timedOut = false);
  std::string ReadReason();

  const ProxyConfig& config_;
  FetchServices& services_;
  std::unique_ptr<Upstream> upstream_;
  bool open_ = false;  // an exchange with the fetch server is under way
  std::optional<HmacSha256> mac_;
  uint64_t bodyLeft_ = 0;
  EnvelopeDecoder decoder_;
  FetchFault fault_ = FetchFault::kNone;
  bool timedOut_ = false;
  std::string error_;
};

}  // namespace proxy
