/*
 * Turns one decoded target answer into bytes for the browser. OnHead plans the browser-side head
 * and marks it pending. OnData queues pointers to the caller's body bytes without copying them.
 * Flush sends the head, the chunk framing and the queued pieces in one gathered send.
 */
#include "package/proxy/session/response_writer.h"

#include <cstdio>

namespace proxy {

bool ResponseWriter::OnHead(const ResponseHead& head) {
  if (!PlanClientResponse(head, request_.method, request_.version, wantsClose_, plan_)) {
    error_ = "the target's status " + std::to_string(head.status) + " cannot be relayed";
    return false;
  }
  headPending_ = true;
  return true;
}

bool ResponseWriter::OnData(const char* p, size_t n) {
  if (n == 0) return true;
  if (plan_.framing == BodyKind::kNone) return true;  // a body where none belongs is dropped
  // Bytes already sent, plus those queued, plus the new ones may not pass the declared length. For
  // example, with length 100 and 90 sent, 20 more fail.
  if (plan_.framing == BodyKind::kLength && sent_ + pendingBytes_ + n > plan_.length) {
    error_ = "the target sent more than its Content-Length";
    return false;
  }
  // At 60 queued pieces the batch goes out first, so out[] never overflows.
  if (pieces_.size() >= kMaxPieces && !Flush(false)) return false;
  pieces_.push_back({p, n});
  pendingBytes_ += n;
  return true;
}

bool ResponseWriter::Flush(bool last) {
  static constexpr char kCrlf[] = "\r\n";
  static constexpr char kCrlfEnd[] = "\r\n0\r\n\r\n";
  static constexpr char kEnd[] = "0\r\n\r\n";
  ConstPiece out[kMaxPieces + 4];
  size_t count = 0;
  char chunkHead[24];
  if (headPending_) out[count++] = {plan_.head.data(), plan_.head.size()};
  bool chunked = plan_.framing == BodyKind::kChunked;
  if (pendingBytes_ > 0 && chunked) {
    int len = std::snprintf(chunkHead, sizeof chunkHead, "%llx\r\n", static_cast<unsigned long long>(pendingBytes_));
    out[count++] = {chunkHead, static_cast<size_t>(len)};
  }
  for (const ConstPiece& piece : pieces_) out[count++] = piece;
  if (chunked && pendingBytes_ > 0) {
    out[count++] = last ? ConstPiece{kCrlfEnd, 7} : ConstPiece{kCrlf, 2};
  } else if (chunked && last) {
    out[count++] = {kEnd, 5};
  }
  bool ok = count == 0 || client_.Send(out, count);
  headPending_ = false;
  sent_ += pendingBytes_;
  pendingBytes_ = 0;
  pieces_.clear();
  if (!ok) {
    browserLeft_ = true;
    error_ = "the browser connection broke";
  }
  return ok;
}

}  // namespace proxy
