/*
 * Runs one exchange at a time with the fetch server for a browser connection. Begin builds and
 * signs the envelope head and sends it with the body bytes at hand, and SendBody sends the rest.
 * ReceiveAnswer classifies the answer's head, StreamAnswer decodes an envelope piece by piece into
 * a sink, and Finish releases the exchange. The Upstream leg is made on the first Begin and
 * reused, so a kept-alive connection can carry later exchanges. Failures record a FetchFault and a
 * text, which Begin clears for each new exchange.
 */
#include "package/proxy/fetch/fetch_client.h"

#include <algorithm>

#include "common/ascii_case.h"
#include "common/hex.h"
#include "package/proxy/http/relay.h"
#include "package/proxy/seal/sealed_stream.h"

namespace proxy {
namespace {

// How much of a refusal's or an error's text is read: one line is meant.
constexpr size_t kMaxReason = 2048;
// Capping the reads as well as the bytes means an answer that trickles in tiny pieces ends the
// wait early.
constexpr int kMaxReasonReads = 64;

// A prefix match lets parameters follow the envelope's content type.
bool IsEnvelope(const OuterHead& outer) {
  return outer.status == 200 && outer.contentType.compare(0, kEnvelopeContentType.size(), kEnvelopeContentType) == 0;
}

}  // namespace

bool FetchClient::Fail(FetchFault fault, std::string why) {
  fault_ = fault;
  error_ = std::move(why);
  return false;
}

bool FetchClient::Begin(std::string_view method, std::string_view url, HeaderList headers, uint64_t bodyLength,
                        std::string_view atHand) {
  fault_ = FetchFault::kNone;
  timedOut_ = false;
  error_.clear();
  // Each exchange gets a fresh decoder, so the previous answer's state does not carry over.
  decoder_ = EnvelopeDecoder();
  bodyLeft_ = bodyLength;
  FetchRequest request;
  request.method.assign(method);
  request.url.assign(url);
  request.time = services_.Now();
  unsigned char nonce[16];
  if (!services_.Random(nonce, sizeof nonce)) return Fail(FetchFault::kInternal, "no random numbers");
  // 16 random bytes become the 32 hex digits of the nonce.
  request.nonce = HexEncode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
  request.bodyLength = bodyLength;
  request.authenticated = !config_.password.empty();
  request.headers = std::move(headers);
  if (!config_.channelKey.empty()) request.sealOffer = seal::AnswerCipherOffer();
  std::string first = BuildEnvelopeHead(request);
  // The POST's full length is fixed before any body bytes are appended: the head, the whole body
  // and, when signed, the 64-digit MAC. Example: a 200-byte head with a signed 1000-byte body
  // gives 1264.
  uint64_t total = EnvelopeLength(first.size(), request);

  mac_.reset();
  if (request.authenticated) {
    mac_.emplace(config_.password);
    if (!mac_->Ok()) return Fail(FetchFault::kInternal, "HMAC-SHA256 unavailable");
    // The MAC covers the head, then every body byte in order.
    mac_->Update(first.data(), first.size());
  }
  // The first send carries the envelope head and the body bytes at hand.
  if (mac_) mac_->Update(atHand.data(), atHand.size());
  first.append(atHand);
  bodyLeft_ = bodyLength - atHand.size();
  // When the whole body is at hand, the MAC ends the first send; otherwise SendBody appends it
  // after the last byte. Example: a 1000-byte body with 300 at hand leaves bodyLeft_ at 700.
  if (mac_ && bodyLeft_ == 0) first += mac_->FinalHex();

  // The leg is kept across exchanges.
  if (!upstream_) upstream_ = services_.NewUpstream();
  // Set before the leg starts, so Finish still ends a Begin whose leg failed.
  open_ = true;
  // Only idempotent methods are marked as resendable.
  if (upstream_->Begin(first, total, IsIdempotentMethod(request.method)) != UpResult::kOk)
    return Fail(FetchFault::kUnreachable, upstream_->Error());
  return true;
}

bool FetchClient::SendBody(const char* p, size_t n) {
  // Checked before anything is hashed or written, so an overrun leaves the exchange unchanged.
  if (n > bodyLeft_) return Fail(FetchFault::kInternal, "more request body than the envelope announced");
  if (mac_) mac_->Update(p, n);
  if (upstream_->Write(p, n) != UpResult::kOk) return Fail(FetchFault::kLost, upstream_->Error());
  bodyLeft_ -= n;
  if (mac_ && bodyLeft_ == 0) {
    std::string hex = mac_->FinalHex();
    if (upstream_->Write(hex.data(), hex.size()) != UpResult::kOk) return Fail(FetchFault::kLost, upstream_->Error());
  }
  return true;
}

bool FetchClient::ReceiveAnswer(FetchAnswer& answer) {
  OuterHead outer;
  switch (upstream_->ReceiveHead(outer)) {
    case UpResult::kOk: break;
    case UpResult::kTimeout: return Fail(FetchFault::kTimeout, upstream_->Error());
    case UpResult::kNotSealed: return Fail(FetchFault::kNotSealed, upstream_->Error());
    default: return Fail(FetchFault::kFailed, upstream_->Error());
  }
  answer.status = outer.status;
  answer.contentType = outer.contentType;
  // Envelope and foreign answers return without reading their body; the caller streams or relays
  // it.
  if (IsEnvelope(outer)) {
    answer.kind = AnswerKind::kEnvelope;
    return true;
  }
  // Without the fetch server's marker the answer came from the web server
  // in front of it (or from whoever sits at its address).
  if (EqualsNoCase(outer.fetchMarker, "refused")) {
    answer.kind = AnswerKind::kRefused;
  } else if (EqualsNoCase(outer.fetchMarker, "error")) {
    answer.kind = AnswerKind::kError;
  } else {
    answer.kind = AnswerKind::kForeign;
    return true;
  }
  answer.reason = ReadReason();
  return true;
}

// The fetch server's short text on why it refused or could not fetch.
std::string FetchClient::ReadReason() {
  std::string text;
  // Stops at the byte cap, the read cap, a failed read or the end of the answer; the last piece is
  // cut to fit.
  for (int i = 0; i < kMaxReasonReads && text.size() < kMaxReason; ++i) {
    const char* p = nullptr;
    size_t n = 0;
    if (upstream_->Read(p, n) != UpResult::kOk || n == 0) break;
    text.append(p, std::min<size_t>(n, kMaxReason - text.size()));
  }
  // CR and LF inside the text become spaces so the reason stays on one line; for example,
  // "denied\r\nrule 4" becomes "denied  rule 4".
  std::string reason(TrimOws(text));
  for (char& c : reason)
    if (c == '\r' || c == '\n') c = ' ';
  while (!reason.empty() && reason.back() == ' ') reason.pop_back();
  return reason;
}

FetchClient::Step FetchClient::Broke(std::string why, bool timedOut) {
  fault_ = timedOut ? FetchFault::kTimeout : FetchFault::kFailed;
  timedOut_ = timedOut;
  error_ = std::move(why);
  return Step::kBroke;
}

FetchClient::Step FetchClient::StreamAnswer(EnvelopeSink& sink) {
  const char* p = nullptr;
  size_t n = 0;
  // Each call makes one read, so the caller can pass each piece on before asking for more.
  UpResult read = upstream_->Read(p, n);
  if (read != UpResult::kOk) return Broke(upstream_->Error(), read == UpResult::kTimeout);
  // Zero bytes means the leg ended before the envelope's end mark.
  if (n == 0) return Broke("the fetch server's answer ended early");
  if (!decoder_.Feed(p, n, sink)) return Broke(decoder_.Error());
  if (!decoder_.Done()) return Step::kMore;
  // The end line said error, so the target's body is incomplete even though the envelope is well
  // formed.
  if (!decoder_.EndOk()) return Broke("the target's answer broke off: " + decoder_.EndError());
  return Step::kLast;  // the rest of the outer answer is only framing
}

void FetchClient::Finish(bool reusable) {
  // A second Finish, or one without an open exchange, does nothing; the leg decides whether its
  // connection is kept.
  if (!open_) return;
  open_ = false;
  upstream_->Finish(reusable);
}

}  // namespace proxy
