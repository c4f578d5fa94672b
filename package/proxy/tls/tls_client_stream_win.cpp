/*
 * Presents a TLS session as a ClientStream and, through the private TlsTransport interface, feeds
 * tls_ its bytes. Receive hands out the bytes read behind the CONNECT head first, then reads the
 * plain stream. Recv notes the plain stream's last result, so a timeout can be told apart from an
 * error.
 */
#include "package/proxy/tls/tls_client_stream_win.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace proxy::tls {

TlsClientStream::TlsClientStream(std::unique_ptr<ClientStream> plain, std::string pending)
    : plain_(std::move(plain)), pending_(std::move(pending)), tls_(*this) {}

TlsAccept TlsClientStream::Accept(std::shared_ptr<const SiteCert> cert) {
  TlsAccept r = tls_.Accept(std::move(cert));
  // Background writing is switched on right after the handshake; if that is refused, the
  // connection counts as failed.
  if (r == TlsAccept::kOk && !tls_.WriteInBackground()) return TlsAccept::kFailed;
  return r;
}

long TlsClientStream::Receive(char* p, size_t cap) {
  if (pendingAt_ < pending_.size()) {
    size_t take = std::min(cap, pending_.size() - pendingAt_);
    std::memcpy(p, pending_.data() + pendingAt_, take);
    pendingAt_ += take;
    // Once the pending bytes are used up, they are released and later calls go to the socket.
    if (pendingAt_ == pending_.size()) {
      pending_.clear();
      pendingAt_ = 0;
    }
    return static_cast<long>(take);
  }
  size_t got = 0;
  lastPlain_ = plain_->Recv(p, std::min<size_t>(cap, LONG_MAX), got);
  if (lastPlain_ == IoResult::kOk) return static_cast<long>(got);
  return lastPlain_ == IoResult::kClosed ? 0 : -1;
}

bool TlsClientStream::SendAll(const char* p, size_t n) { return plain_->Send(p, n); }

IoResult TlsClientStream::Recv(char* p, size_t cap, size_t& got) {
  got = 0;
  // Reset so that a kTimeout seen below comes from this read and not from an earlier one.
  lastPlain_ = IoResult::kOk;
  long n = tls_.Read(p, cap);
  if (n > 0) {
    got = static_cast<size_t>(n);
    return IoResult::kOk;
  }
  if (n == 0) return IoResult::kClosed;
  return lastPlain_ == IoResult::kTimeout ? IoResult::kTimeout : IoResult::kError;
}

bool TlsClientStream::Send(const ConstPiece* pieces, size_t count) {
  // A head and a small body in one record, and one send.
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += pieces[i].size;
  // Example: a 300-byte head and a 4096-byte body become one 4396-byte Write; a single piece, or
  // more than 16 KiB in all, goes piece by piece.
  if (count > 1 && total <= kGatherBytes) {
    std::string gathered;
    gathered.reserve(total);
    for (size_t i = 0; i < count; ++i) gathered.append(pieces[i].data, pieces[i].size);
    return tls_.Write(gathered.data(), gathered.size());
  }
  for (size_t i = 0; i < count; ++i)
    if (!tls_.Write(pieces[i].data, pieces[i].size)) return false;
  return true;
}

bool TlsClientStream::WaitReadable(uint32_t ms) {
  // With a writer thread the TLS state is not this thread's to look at
  // while it waits: such a connection keeps its worker, as before.
  if (tls_.HasWriterThread() || pendingAt_ < pending_.size() || tls_.HoldsInput()) return true;
  return plain_->WaitReadable(ms);
}

bool TlsClientStream::WaitReadableOrWoken(Wakeup& wakeup, uint32_t ms) {
  if (pendingAt_ < pending_.size() || tls_.HoldsInput()) return true;
  return plain_->WaitReadableOrWoken(wakeup, ms);
}

void TlsClientStream::EndSending() {
  tls_.Close();
  plain_->EndSending();
}

}  // namespace proxy::tls
