/*
 * Reads a browser's messages through one pending_ string and a read position at_. Heads are parsed
 * from the unread bytes, bodies are served first from those bytes and then from the stream, and
 * whatever follows a message stays for the next one. A head is bounded by a deadline from its
 * first byte and a body by an average rate, both measured with the injected clock and passed on
 * through BoundNextRead. Settle trims the buffer between requests.
 */
#include "package/proxy/session/client_input.h"

#include <algorithm>

#include "package/proxy/http/body_framing.h"

namespace proxy {

ReadEnd ClientInput::Fill(ClientStream& stream, bool idle) {
  // Consumed bytes are dropped before a read, so pending_ holds only unread ones and grows by at
  // most kHeadRead per call.
  if (at_ > 0) {
    pending_.erase(0, at_);
    at_ = 0;
  }
  size_t old = pending_.size();
  pending_.resize(old + kHeadRead);
  size_t got = 0;
  IoResult r = stream.Recv(pending_.data() + old, kHeadRead, got);
  pending_.resize(old + got);
  if (r == IoResult::kOk) return ReadEnd::kOk;
  // Between requests any failed read, whether closed, timed out or broken, ends quietly as kIdle.
  if (idle) return ReadEnd::kIdle;
  return r == IoResult::kTimeout ? ReadEnd::kTimeout : ReadEnd::kClosed;
}

ReadEnd ClientInput::ReadHead(ClientStream& stream, const HeadLimits& limits, RequestHead& out, std::string& error,
                              uint32_t parkAfterMs) {
  for (;;) {
    size_t used = 0;
    std::string_view at(pending_.data() + at_, pending_.size() - at_);
    // A start already set by HeadBegan is kept; otherwise the clock starts at the first byte.
    if (!at.empty() && headSince_ == 0) headSince_ = clock_();
    ParseStatus st = ParseRequestHead(at, limits, out, used, error);
    if (st == ParseStatus::kDone) {
      at_ += used;
      headSince_ = 0;
      return ReadEnd::kOk;
    }
    if (st == ParseStatus::kBad) return ReadEnd::kBad;
    // A connection that never sends a byte ends without a word; one that
    // began a head and does not finish it in time gets a 408.
    bool nothing = at.empty();
    ReadEnd late = nothing ? ReadEnd::kIdle : ReadEnd::kTimeout;
    if (headSince_ != 0) {
      uint64_t now = clock_(), deadline = HeadDeadline();
      if (now >= deadline) return late;
      uint64_t left = deadline - now;
      // Parking waits at most the time left; if nothing came and the deadline has not passed, the
      // read ends kQuiet with its bytes kept for the next call.
      if (parkAfterMs > 0 && !nothing &&
          !stream.WaitReadable(static_cast<uint32_t>(std::min<uint64_t>(parkAfterMs, left))))
        return clock_() >= deadline ? late : ReadEnd::kQuiet;
      stream.BoundNextRead(static_cast<uint32_t>(left));
    }
    // Without a head begun (a kept-alive connection between requests) the
    // stream's own bound for a quiet connection applies.
    ReadEnd r = Fill(stream, nothing);
    if (r != ReadEnd::kOk) return r;
  }
}

bool ClientInput::BoundBodyRead(ClientStream& stream, uint64_t since, uint64_t received) {
  // The allowance grows with what has arrived: after 102400 bytes the deadline is since + 30000 +
  // 100000 ms, 130 s after the body began.
  uint64_t deadline = since + kBodyGraceMs + received * 1000 / kBodyMinBytesPerSecond;
  uint64_t now = clock_();
  if (now >= deadline) return false;
  stream.BoundNextRead(static_cast<uint32_t>(std::min<uint64_t>(deadline - now, UINT32_MAX)));
  return true;
}

ReadEnd ClientInput::ReadBody(ClientStream& stream, uint64_t length,
                              const std::function<bool(const char*, size_t)>& take) {
  BufferLease buffer;
  uint64_t since = clock_(), received = 0;
  while (length > 0) {
    // Bytes already read past the head go first; the pool block is borrowed only once the stream
    // itself must be read.
    if (at_ < pending_.size()) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(length, pending_.size() - at_));
      const char* p = pending_.data() + at_;
      at_ += n;
      length -= n;
      received += n;
      if (!take(p, n)) return ReadEnd::kStopped;
      continue;
    }
    if (!buffer) buffer = pool_.Take();
    if (!BoundBodyRead(stream, since, received)) return ReadEnd::kTimeout;
    size_t got = 0;
    // The read is capped at the bytes left, so nothing past the body is taken from the stream.
    IoResult r = stream.Recv(buffer.data(), static_cast<size_t>(std::min<uint64_t>(length, buffer.size())), got);
    if (r != IoResult::kOk) return r == IoResult::kTimeout ? ReadEnd::kTimeout : ReadEnd::kClosed;
    length -= got;
    received += got;
    if (!take(buffer.data(), got)) return ReadEnd::kStopped;
    buffer.GrowIfFilled(got);
  }
  return ReadEnd::kOk;
}

ReadEnd ClientInput::ReadChunked(ClientStream& stream, const std::function<bool(const char*, size_t)>& take,
                                 std::string& error) {
  ChunkedDecoder decoder;
  bool stopped = false;
  auto feed = [&](const char* p, size_t n) {
    return decoder.Feed(p, n, [&](const char* d, size_t len) { stopped = stopped || !take(d, len); });
  };
  auto end = [&]() {
    if (stopped) return ReadEnd::kStopped;
    if (decoder.Bad()) {
      error = "malformed chunked body";
      return ReadEnd::kBad;
    }
    return ReadEnd::kOk;
  };
  // feed returns how many bytes the decoder used; once take refuses, stopped stays set and take is
  // not called again.
  at_ += feed(pending_.data() + at_, pending_.size() - at_);
  if (stopped || decoder.Bad() || decoder.Done()) return end();
  BufferLease buffer = pool_.Take();
  uint64_t since = clock_(), received = 0;
  for (;;) {
    if (!BoundBodyRead(stream, since, received)) return ReadEnd::kTimeout;
    size_t got = 0;
    // Unlike ReadBody, this read may take bytes past the body; they are moved into pending_ once
    // the decoder is done.
    IoResult r = stream.Recv(buffer.data(), buffer.size(), got);
    received += got;
    if (r != IoResult::kOk) return r == IoResult::kTimeout ? ReadEnd::kTimeout : ReadEnd::kClosed;
    size_t used = feed(buffer.data(), got);
    if (stopped || decoder.Bad()) return end();
    if (decoder.Done()) {
      // What follows the body is the start of the next request.
      pending_.erase(0, at_);
      at_ = 0;
      pending_.append(buffer.data() + used, got - used);
      return ReadEnd::kOk;
    }
    buffer.GrowIfFilled(got);
  }
}

std::string_view ClientInput::TakeAtHand(uint64_t max) {
  size_t n = static_cast<size_t>(std::min<uint64_t>(max, pending_.size() - at_));
  std::string_view out(pending_.data() + at_, n);
  at_ += n;
  return out;
}

std::string ClientInput::TakePending() {
  std::string out = pending_.substr(at_);
  // Swapping with an empty string releases the buffer's memory, not only its contents.
  std::string().swap(pending_);
  at_ = 0;
  return out;
}

void ClientInput::Settle() {
  if (at_ == pending_.size()) {
    pending_.clear();
    at_ = 0;
  }
  // A buffer grown past 32 KB, say by a pipelined burst, is compacted to its unread bytes and
  // shrunk.
  if (pending_.capacity() > 2 * kHeadRead) {
    pending_.erase(0, at_);
    at_ = 0;
    pending_.shrink_to_fit();
  }
}

}  // namespace proxy
