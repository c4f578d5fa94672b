// The bytes a browser sends, read for the session: request heads into a
// small buffer that is all an idle connection keeps, bodies through a block
// borrowed from the pool only while they stream (growing while they fill it). Bytes read beyond
// the current message (a pipelined request) wait for the next one.
// Portable.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "package/proxy/http/message_head.h"
#include "package/proxy/session/buffer_pool.h"
#include "package/proxy/session/client_stream.h"

namespace proxy {

enum class ReadEnd {
  kOk,
  kIdle,     // the connection closed or timed out before a byte of a new request
  kQuiet,    // the browser paused within a head: the connection may wait without a thread
  kClosed,   // it closed or broke within a message
  kTimeout,  // it went silent within a message, or sent it too slowly
  kBad,      // the head or the chunked body is malformed (`error` says how)
  kStopped,  // the consumer of the body said stop
};

// How slowly a browser may send. A head must be whole within a fixed time
// of its first byte, however its bytes trickle in (one line every few
// seconds keeps each single read short); a body must keep up an average
// rate once its first seconds are over. Either way the browser gets a 408.
inline constexpr uint32_t kHeadDeadlineMs = 30000;
inline constexpr uint32_t kBodyGraceMs = 30000;
inline constexpr uint32_t kBodyMinBytesPerSecond = 1024;

class ClientInput {
 public:
  static constexpr size_t kHeadRead = 16 * 1024;  // one read while a head arrives

  // `clock`: milliseconds from any fixed start, never going back.
  ClientInput(BufferPool& pool, std::function<uint64_t()> clock) : pool_(pool), clock_(std::move(clock)) {}

  // A head has begun at `ms` (a new connection's first head counts from its accept).
  void HeadBegan(uint64_t ms) { headSince_ = ms; }
  // When the head under way must be complete; 0 between requests.
  uint64_t HeadDeadline() const { return headSince_ == 0 ? 0 : headSince_ + kHeadDeadlineMs; }

  // Reads a head. With `parkAfterMs` set, a browser that pauses that long
  // within the head ends the read with kQuiet; the bytes read so far stay
  // here and the next call goes on with them.
  ReadEnd ReadHead(ClientStream& stream, const HeadLimits& limits, RequestHead& out, std::string& error,
                   uint32_t parkAfterMs = 0);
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
  // Bounds the next read of a body by its rate: false when it is too late.
  bool BoundBodyRead(ClientStream& stream, uint64_t since, uint64_t received);

  BufferPool& pool_;
  std::function<uint64_t()> clock_;
  uint64_t headSince_ = 0;  // when the head under way began; 0: none
  std::string pending_;
  size_t at_ = 0;
};

}  // namespace proxy
