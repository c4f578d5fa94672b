/*
 * Decides from a parsed head how its body is delimited, and runs the chunked decoder's state
 * machine one byte at a time. Both framing functions read every Content-Length value through
 * ContentLength, then choose among no body, a fixed length, chunked, or until close; the request
 * side refuses anything it cannot delimit exactly. ChunkedDecoder::Feed passes payload bytes
 * straight to its callback and calls Step for each byte of size lines, chunk ends and trailers.
 */
#include "package/proxy/http/body_framing.h"

#include <vector>

#include "common/ascii_case.h"
#include "common/decimal.h"
#include "common/hex.h"

namespace proxy {
namespace {

// A length of more than 18 digits (about an exabyte, or zeros in front) is
// refused rather than trusted: nothing real is that long.
constexpr size_t kMaxLengthDigits = 18;

// The digit count is checked before the number is parsed.
bool ParseLength(std::string_view text, uint64_t& length) {
  return text.size() <= kMaxLengthDigits && ParseDecimal(text, UINT64_MAX, length);
}

// Content-Length fields: every element of every field must be the same
// decimal number.
bool ContentLength(const HeaderList& headers, bool& present, uint64_t& length, std::string& error) {
  // Example: "5, 5", or two fields of 5, gives 5; "5, 6" fails; "5," fails because the empty
  // element after the comma is no number.
  present = false;
  for (const HeaderField& f : headers) {
    if (!EqualsNoCase(f.name, "content-length")) continue;
    std::string_view v = f.value;
    for (;;) {
      size_t comma = v.find(',');
      uint64_t n = 0;
      if (!ParseLength(TrimOws(v.substr(0, comma)), n)) {
        error = "malformed Content-Length";
        return false;
      }
      if (present && n != length) {
        error = "differing Content-Length values";
        return false;
      }
      present = true;
      length = n;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return true;
}

}  // namespace

bool RequestBodyFraming(const RequestHead& head, BodyFraming& out, std::string& error) {
  bool hasCl = false;
  uint64_t cl = 0;
  if (!ContentLength(head.headers, hasCl, cl, error)) return false;
  // Any Transfer-Encoding field counts here, even one with an empty value.
  bool hasTe = FindHeader(head.headers, "transfer-encoding") != nullptr;
  if (hasTe) {
    if (hasCl) {
      error = "both Content-Length and Transfer-Encoding";
      return false;
    }
    if (head.version == 10) {
      error = "Transfer-Encoding in an HTTP/1.0 request";
      return false;
    }
    std::vector<std::string> codings = HeaderTokens(head.headers, "transfer-encoding");
    // Exactly one coding: "gzip, chunked" or two fields of chunked are refused.
    if (codings.size() != 1 || codings[0] != "chunked") {
      error = "Transfer-Encoding other than chunked";
      return false;
    }
    out = {BodyKind::kChunked, 0};
    return true;
  }
  // A Content-Length of 0 is treated as no body at all.
  if (hasCl && cl > 0) {
    out = {BodyKind::kLength, cl};
  } else {
    out = {BodyKind::kNone, 0};
  }
  return true;
}

bool ResponseBodyFraming(const ResponseHead& head, std::string_view requestMethod, BodyFraming& out,
                         std::string& error) {
  // These never carry a body whatever their headers say: the answer to HEAD, every 1xx, 204 and
  // 304.
  if (EqualsNoCase(requestMethod, "HEAD") || head.status / 100 == 1 || head.status == 204 || head.status == 304) {
    out = {BodyKind::kNone, 0};
    return true;
  }
  bool hasCl = false;
  uint64_t cl = 0;
  if (!ContentLength(head.headers, hasCl, cl, error)) return false;
  if (FindHeader(head.headers, "transfer-encoding") != nullptr) {
    std::vector<std::string> codings = HeaderTokens(head.headers, "transfer-encoding");
    if (hasCl) {
      error = "both Content-Length and Transfer-Encoding";
      return false;
    }
    // Chunked delimits the body only as the last coding; with another coding last, or an empty
    // Transfer-Encoding, the body runs until the server closes.
    if (!codings.empty() && codings.back() == "chunked") {
      if (codings.size() != 1) {
        error = "unsupported transfer coding";
        return false;
      }
      out = {BodyKind::kChunked, 0};
    } else {
      out = {BodyKind::kUntilClose, 0};
    }
    return true;
  }
  if (hasCl) {
    out = {cl ? BodyKind::kLength : BodyKind::kNone, cl};
  } else {
    // Neither field: only the server's close ends the body.
    out = {BodyKind::kUntilClose, 0};
  }
  return true;
}

void ChunkedDecoder::Step(char c) {
  constexpr size_t kMaxLine = 4096;
  constexpr size_t kMaxTrailer = 16 * 1024;
  switch (state_) {
    case State::kSize: {
      int d = HexDigitValue(c);
      if (d >= 0) {
        // At most 15 hex digits, leading zeros included, so remaining_ stays below 2^60 and the
        // shift by 16 cannot overflow.
        if (++digits_ > 15) {
          state_ = State::kBad;
          return;
        }
        remaining_ = remaining_ * 16 + static_cast<uint64_t>(d);
      } else if (digits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
        state_ = State::kSizeExt;
        lineLength_ = 0;
      } else if (digits_ > 0 && c == '\r') {
        state_ = State::kSizeLf;
      } else {
        state_ = State::kBad;
      }
      return;
    }
    case State::kSizeExt:
      if (c == '\r') {
        state_ = State::kSizeLf;
      } else if (c == '\n' || ++lineLength_ > kMaxLine) {
        state_ = State::kBad;
      }
      return;
    case State::kSizeLf:
      if (c != '\n') {
        state_ = State::kBad;
      } else if (remaining_ == 0) {
        state_ = State::kTrailer;
        lineLength_ = 0;
      } else {
        state_ = State::kData;
        digits_ = 0;
      }
      return;
    case State::kDataCr: state_ = c == '\r' ? State::kDataLf : State::kBad; return;
    case State::kDataLf:
      state_ = c == '\n' ? State::kSize : State::kBad;
      remaining_ = 0;
      digits_ = 0;
      return;
    case State::kTrailer:
      // trailerBytes_ counts every trailer byte up to each CR, over all trailer lines, up to 16
      // KiB.
      if (++trailerBytes_ > kMaxTrailer) {
        state_ = State::kBad;
      } else if (c == '\r') {
        state_ = State::kTrailerLf;
      } else if (c == '\n') {
        state_ = State::kBad;
      } else {
        ++lineLength_;
      }
      return;
    case State::kTrailerLf:
      if (c != '\n') {
        state_ = State::kBad;
      } else if (lineLength_ == 0) {
        state_ = State::kDone;
      } else {
        state_ = State::kTrailer;
        lineLength_ = 0;
      }
      return;
    default: return;
  }
}

}  // namespace proxy
