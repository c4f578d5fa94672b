/*
 * Turns a FetchRequest into the text of an envelope head, and decodes a fetch server's answer body
 * as its bytes arrive. EnvelopeDecoder::Feed is a state machine that accepts any split of the
 * input. It gathers the head in buf_ and rewrites its first line into an HTTP status line for
 * ParseResponseHead. It then walks frames of hex length and data straight into the sink, and
 * finally reads the end line back into buf_. Any failure moves it to kBad for good, and every Feed
 * returns false from then on.
 */
#include "package/proxy/fetch/envelope.h"

#include "common/hex.h"

namespace proxy {

// Fields go out in a fixed order, each ending in CRLF; the seal field appears only when an offer
// was made. The reservation allows about 48 bytes per header line.
std::string BuildEnvelopeHead(const FetchRequest& r) {
  std::string out;
  out.reserve(256 + r.url.size() + r.headers.size() * 48);
  out.append(kEnvelopeVersion).append("\r\n");
  out.append("method: ").append(r.method).append("\r\n");
  out.append("url: ").append(r.url).append("\r\n");
  out.append("time: ").append(std::to_string(r.time)).append("\r\n");
  out.append("nonce: ").append(r.nonce).append("\r\n");
  out.append("length: ").append(std::to_string(r.bodyLength)).append("\r\n");
  out.append("auth: ").append(r.authenticated ? "hmac-sha256" : "none").append("\r\n");
  if (!r.sealOffer.empty()) out.append(kSealOfferField).append(": ").append(r.sealOffer).append("\r\n");
  for (const HeaderField& f : r.headers) out.append("h: ").append(f.name).append(": ").append(f.value).append("\r\n");
  out.append("\r\n");
  return out;
}

// Example: a 300-byte head with a signed 1000-byte body gives 300 + 1000 + 64 = 1364.
uint64_t EnvelopeLength(size_t headLength, const FetchRequest& r) {
  return headLength + r.bodyLength + (r.authenticated ? kMacHexLength : 0);
}

// Records the reason and returns false so callers can return it directly; any later Feed then
// stops at once in kBad.
bool EnvelopeDecoder::Fail(std::string why) {
  state_ = State::kBad;
  error_ = std::move(why);
  return false;
}

bool EnvelopeDecoder::Feed(const char* p, size_t n, EnvelopeSink& sink) {
  size_t i = 0;
  while (i < n) {
    switch (state_) {
      case State::kHead: {
        // Search for the empty line only in the new bytes (plus 3 of the old).
        size_t old = buf_.size();
        size_t take = n - i;
        // The cap keeps buf_ at most one byte past kMaxHead. That is enough to tell that the head
        // is too large without taking all of a long input.
        if (old + take > kMaxHead) take = kMaxHead - old + 1;
        buf_.append(p + i, take);
        // Backing up three bytes finds a CRLFCRLF that was split across two Feed calls.
        size_t from = old >= 3 ? old - 3 : 0;
        size_t end = buf_.find("\r\n\r\n", from);
        if (end == std::string::npos) {
          if (buf_.size() > kMaxHead) return Fail("envelope head too large");
          if (buf_.size() >= kEnvelopeVersion.size() + 1 &&
              buf_.compare(0, kEnvelopeVersion.size() + 1, std::string(kEnvelopeVersion) + " ") != 0)
            return Fail("not a fetch response");
          i += take;
          break;
        }
        size_t headLen = end + 4;
        // Only the bytes up to the empty line count as used; the rest of this take is read again
        // from p by the frame states. Example: old 0, take 100, end 40 gives headLen 44, and i
        // advances by 44.
        i += take - (buf_.size() - headLen);
        std::string_view head(buf_.data(), headLen);
        if (head.substr(0, kEnvelopeVersion.size() + 1) != std::string(kEnvelopeVersion) + " ")
          return Fail("not a fetch response");
        // The version and its following space give way to HTTP/1.1 with the same rest of the line.
        // This lets the HTTP parser read it, and the raised limit leaves room for the longer
        // version text.
        std::string http = "HTTP/1.1" + std::string(head.substr(kEnvelopeVersion.size()));
        ResponseHead rh;
        size_t consumed = 0;
        std::string err;
        HeadLimits limits;
        limits.maxHead = kMaxHead + 8;
        limits.maxHeaderCount = kMaxHeaderFields;
        if (ParseResponseHead(http, limits, rh, consumed, err) != ParseStatus::kDone)
          return Fail("bad response head from fetch server: " + err);
        headSeen_ = true;
        buf_.clear();
        state_ = State::kFrameSize;
        digits_ = 0;
        remaining_ = 0;
        if (!sink.OnHead(rh)) return Fail("stopped");
        break;
      }
      case State::kFrameSize: {
        char c = p[i++];
        int d = HexDigitValue(c);
        if (d >= 0) {
          // Fifteen hex digits hold at most 60 bits, so remaining_ cannot overflow.
          if (++digits_ > 15) return Fail("frame length too large");
          remaining_ = remaining_ * 16 + static_cast<uint64_t>(d);
        } else if (c == '\r' && digits_ > 0) {
          state_ = State::kFrameSizeLf;
        } else {
          return Fail("malformed frame length");
        }
        break;
      }
      case State::kFrameSizeLf:
        if (p[i++] != '\n') return Fail("malformed frame length");
        // A zero length is the end mark, which is followed by the end line instead of data.
        state_ = remaining_ == 0 ? State::kEndLine : State::kFrameData;
        break;
      case State::kFrameData: {
        // The frame's bytes go to the sink straight from p without a copy, as many as this call
        // has; a frame may span several calls.
        size_t take = remaining_ < n - i ? static_cast<size_t>(remaining_) : n - i;
        if (!sink.OnData(p + i, take)) return Fail("stopped");
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) {
          state_ = State::kFrameSize;
          digits_ = 0;
        }
        break;
      }
      case State::kEndLine: {
        char c = p[i++];
        if (c == '\n') {
          // The end line must end in CRLF, and its text must be either ok or error followed by the
          // reason.
          if (buf_.empty() || buf_.back() != '\r') return Fail("malformed end mark");
          buf_.pop_back();
          if (buf_ == "ok") {
            endOk_ = true;
          } else if (buf_.compare(0, 6, "error ") == 0) {
            endError_ = buf_.substr(6);
          } else {
            return Fail("malformed end mark");
          }
          buf_.clear();
          state_ = State::kDone;
        } else {
          // Bounds the end line to about a kilobyte.
          if (buf_.size() > 1024) return Fail("malformed end mark");
          buf_.push_back(c);
        }
        break;
      }
      case State::kDone: return Fail("data after the end mark");
      case State::kBad: return false;
    }
  }
  return state_ != State::kBad;
}

}  // namespace proxy
