/*
 * Keeps unread browser bytes in pending_, with at_ marking how far they have been used. ReadHead
 * parses from at_ and calls Fill when it needs more. Bodies use what pending_ already holds before
 * reading further. Settle and TakePending trim the buffer between requests.
 */
#include "package/proxy/client_input.h"

#include <algorithm>

namespace tunnel {

ReadEnd ClientInput::Fill(ClientStream& stream, bool idle) {
  // Used bytes are dropped before the buffer grows, so it holds only the part of the head not yet
  // parsed.
  if (at_ > 0) {
    pending_.erase(0, at_);
    at_ = 0;
  }
  size_t old = pending_.size();
  // Grows by a full read, then cuts back to the bytes that actually arrived.
  pending_.resize(old + kHeadRead);
  size_t got = 0;
  IoResult r = stream.Recv(pending_.data() + old, kHeadRead, got);
  pending_.resize(old + got);
  if (r == IoResult::kOk) return ReadEnd::kOk;
  // Any failure before the first byte of a new request counts as idle, whether the connection
  // closed or timed out.
  if (idle) return ReadEnd::kIdle;
  return r == IoResult::kTimeout ? ReadEnd::kTimeout : ReadEnd::kClosed;
}

ReadEnd ClientInput::ReadHead(ClientStream& stream, const HeadLimits& limits, RequestHead& out, std::string& error) {
  for (;;) {
    size_t used = 0;
    std::string_view at(pending_.data() + at_, pending_.size() - at_);
    ParseStatus st = ParseRequestHead(at, limits, out, used, error);
    if (st == ParseStatus::kDone) {
      at_ += used;
      return ReadEnd::kOk;
    }
    if (st == ParseStatus::kBad) return ReadEnd::kBad;
    // at.empty() marks that no byte of a new request has arrived yet.
    ReadEnd r = Fill(stream, at.empty());
    if (r != ReadEnd::kOk) return r;
  }
}

ReadEnd ClientInput::ReadBody(ClientStream& stream, uint64_t length,
                              const std::function<bool(const char*, size_t)>& take) {
  BufferLease buffer;
  while (length > 0) {
    if (at_ < pending_.size()) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(length, pending_.size() - at_));
      const char* p = pending_.data() + at_;
      at_ += n;
      length -= n;
      if (!take(p, n)) return ReadEnd::kStopped;
      continue;
    }
    // The pool buffer is borrowed only once pending_ runs dry. Each read asks for no more than the
    // body still owes, so no byte of a pipelined request lands in it.
    if (!buffer) buffer = pool_.Take();
    size_t got = 0;
    IoResult r = stream.Recv(buffer.data(), static_cast<size_t>(std::min<uint64_t>(length, buffer.size())), got);
    if (r != IoResult::kOk) return r == IoResult::kTimeout ? ReadEnd::kTimeout : ReadEnd::kClosed;
    length -= got;
    if (!take(buffer.data(), got)) return ReadEnd::kStopped;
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
  // Bytes already held go to the decoder first. feed returns how many it used, so whatever follows
  // the body stays in pending_.
  at_ += feed(pending_.data() + at_, pending_.size() - at_);
  if (stopped || decoder.Bad() || decoder.Done()) return end();
  BufferLease buffer = pool_.Take();
  for (;;) {
    size_t got = 0;
    IoResult r = stream.Recv(buffer.data(), buffer.size(), got);
    if (r != IoResult::kOk) return r == IoResult::kTimeout ? ReadEnd::kTimeout : ReadEnd::kClosed;
    size_t used = feed(buffer.data(), got);
    if (stopped || decoder.Bad()) return end();
    if (decoder.Done()) {
      // What follows the body is the start of the next request.
      pending_.erase(0, at_);
      at_ = 0;
      // Example: a read of 100 bytes whose body ends after 60 keeps the remaining 40 as the start
      // of the next head.
      pending_.append(buffer.data() + used, got - used);
      return ReadEnd::kOk;
    }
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
  // Swapping with an empty string releases the capacity as well as the contents.
  std::string().swap(pending_);
  at_ = 0;
  return out;
}

void ClientInput::Settle() {
  if (at_ == pending_.size()) {
    pending_.clear();
    at_ = 0;
  }
  // Above 32 KiB of capacity the used bytes are dropped and the buffer is shrunk, so an idle
  // connection keeps only a small head buffer.
  if (pending_.capacity() > 2 * kHeadRead) {
    pending_.erase(0, at_);
    at_ = 0;
    pending_.shrink_to_fit();
  }
}

}  // namespace tunnel
