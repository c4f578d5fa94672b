// How an HTTP/1.1 message body is delimited, and the decoding of chunked
// bodies. Portable: no Windows header.
//
// Strict on purpose: several or unclear body lengths are refused, so that no
// request can be smuggled past the proxy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "package/proxy/http/message_head.h"

namespace proxy {

enum class BodyKind { kNone, kLength, kChunked, kUntilClose };
struct BodyFraming {
  BodyKind kind = BodyKind::kNone;
  uint64_t length = 0;
};

// How a request's body is delimited. False (with `error`) when the framing is
// unclear: Content-Length together with Transfer-Encoding, differing or
// malformed Content-Length values, a Transfer-Encoding other than chunked.
bool RequestBodyFraming(const RequestHead& head, BodyFraming& out, std::string& error);
// How a response to a request with `requestMethod` is delimited.
bool ResponseBodyFraming(const ResponseHead& head, std::string_view requestMethod, BodyFraming& out,
                         std::string& error);

// Decodes a chunked body incrementally. Feed() hands every piece of payload
// to `onData` (pointers into the fed buffer) and returns the count of bytes
// consumed: all of them until the body ends, then up to the end of the last
// chunk's trailer section. Bytes after that belong to the next message.
class ChunkedDecoder {
 public:
  enum class State { kSize, kSizeExt, kSizeLf, kData, kDataCr, kDataLf, kTrailer, kTrailerLf, kDone, kBad };
  template <typename OnData>
  size_t Feed(const char* p, size_t n, OnData&& onData) {
    size_t i = 0;
    while (i < n && state_ != State::kDone && state_ != State::kBad) {
      if (state_ == State::kData) {
        size_t take = remaining_ < n - i ? static_cast<size_t>(remaining_) : n - i;
        onData(p + i, take);
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::kDataCr;
      } else {
        Step(p[i]);
        ++i;
      }
    }
    return i;
  }
  bool Done() const { return state_ == State::kDone; }
  bool Bad() const { return state_ == State::kBad; }
  void Reset() { *this = ChunkedDecoder(); }

 private:
  void Step(char c);
  State state_ = State::kSize;
  uint64_t remaining_ = 0;
  int digits_ = 0;
  size_t lineLength_ = 0;
  size_t trailerBytes_ = 0;
};

}  // namespace proxy
