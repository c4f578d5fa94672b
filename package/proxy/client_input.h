// The bytes a browser sends, read for the session: request heads into a
// small buffer that is all an idle connection keeps, bodies through a large
// buffer borrowed from the pool only while they stream. Bytes read beyond
// the current message (a pipelined request) wait for the next one.
// Portable.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "package/proxy/buffer_pool.h"
#include "package/proxy/client_stream.h"
#include "package/proxy/http_parse.h"

namespace tunnel {

enum class ReadEnd {
  kOk,
  kIdle,     // the connection closed or timed out before a byte of a new request
  kClosed,   // it closed or broke within a message
  kTimeout,  // it went silent within a message
  kBad,      // the head or the chunked body is malformed (`error` says how)
  kStopped,  // the consumer of the body said stop
};

class ClientInput {
 public:
  static constexpr size_t kHeadRead = 16 * 1024;  // one read while a head arrives

  explicit ClientInput(BufferPool& pool) : pool_(pool) {}

  ReadEnd ReadHead(ClientStream& stream, const HeadLimits& limits, RequestHead& out, std::string& error);
  // Hands the next `length` bytes to `take`; a false from it stops the read.
  ReadEnd ReadBody(ClientStream& stream, uint64_t length, const std::function<bool(const char*, size_t)>& take);
  // A chunked body: its payload goes to `take`, its framing stays here.
  ReadEnd ReadChunked(ClientStream& stream, const std::function<bool(const char*, size_t)>& take, std::string& error);
  // Up to `max` bytes already read, taken from the input; valid until the
  // next read.
  std::string_view TakeAtHand(uint64_t max);
  // The bytes read and not yet used, which leave the input (they start the
  // TLS handshake after a CONNECT).
  std::string TakePending();
  size_t PendingBytes() const { return pending_.size() - at_; }
  // Between requests: keeps only what the next head needs.
  void Settle();

 private:
  ReadEnd Fill(ClientStream& stream, bool idle);

  BufferPool& pool_;
  std::string pending_;
  size_t at_ = 0;
};

}  // namespace tunnel
