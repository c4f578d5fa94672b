#include "package/proxy/host/client_stream_win.h"

#include <cstring>
#include <utility>

namespace proxy {
namespace {

thread_local HANDLE t_receiveEvent = nullptr;

}  // namespace

WorkerReceiveEvent::WorkerReceiveEvent() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  t_receiveEvent = event_.Get();
}

WorkerReceiveEvent::~WorkerReceiveEvent() { t_receiveEvent = nullptr; }

HANDLE WorkerReceiveEvent::Current() { return t_receiveEvent; }

// The bound on reads is set at the first read from the socket itself: a
// request that the first wait takes whole needs none (a round trip less).
SocketStream::SocketStream(SOCKET s, DWORD timeoutMs, const WorkerPool* workers)
    : sock_(s), timeoutMs_(timeoutMs), workers_(workers) {
  SetNoDelay(s);
  SetSendTimeout(s, timeoutMs);
}

SocketStream::~SocketStream() = default;

IoResult SocketStream::Recv(char* p, size_t cap, size_t& got) {
  got = 0;
  if (earlyAt_ < early_.size()) {
    nextBound_ = MAXDWORD;
    got = std::min(cap, early_.size() - earlyAt_);
    std::memcpy(p, early_.data() + earlyAt_, got);
    earlyAt_ += got;
    if (earlyAt_ == early_.size()) {
      std::string().swap(early_);  // a connection between requests keeps no buffer
      earlyAt_ = 0;
    }
    return IoResult::kOk;
  }
  if (earlyEnd_ != IoResult::kOk) {
    nextBound_ = MAXDWORD;
    return std::exchange(earlyEnd_, IoResult::kOk);
  }
  DWORD wait = std::max<DWORD>(std::min<DWORD>(nextBound_, timeoutMs_), 1);  // 0 would mean no bound at all
  nextBound_ = MAXDWORD;
  if (wait != recvTimeoutMs_) {
    SetRecvTimeout(sock_.Get(), wait);
    recvTimeoutMs_ = wait;
  }
  return RecvSome(sock_.Get(), p, cap, got);
}

bool SocketStream::Send(const ConstPiece* pieces, size_t count) {
  WSABUF bufs[64];
  while (count > 0) {
    DWORD n = 0;
    for (; n < 64 && n < count; ++n) {
      bufs[n].buf = const_cast<char*>(pieces[n].data);
      bufs[n].len = static_cast<ULONG>(pieces[n].size);
    }
    if (!SendAll(sock_.Get(), bufs, n)) return false;
    pieces += n;
    count -= n;
  }
  answered_ = true;
  return true;
}

bool SocketStream::WaitReadable(uint32_t ms) {
  // Other connections wait for a worker: this one gives its worker up
  // between two requests and waits its turn again (a browser that keeps
  // a connection busy must not keep the others out). Only once it has
  // answered since it last did: a turn serves at least one request.
  if (answered_ && workers_ && workers_->Contended()) {
    answered_ = false;
    return false;
  }
  if (HoldsEarly()) return true;
  return ReceiveWithin(ms);
}

bool SocketStream::ReceiveWithin(uint32_t ms) {
  HANDLE received = WorkerReceiveEvent::Current();
  if (!received) {
    if (!ownEvent_) ownEvent_.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    received = ownEvent_.Get();
  }
  if (!received) return PollReadable(ms);
  // The receive fills the worker's stack; the connection keeps only what came
  // (a burst of connections waiting at once holds no 16 KB each).
  char landing[kEarlyRead];
  earlyAt_ = 0;
  WSABUF buf{static_cast<ULONG>(sizeof landing), landing};
  WSAOVERLAPPED overlapped{};
  overlapped.hEvent = received;
  DWORD got = 0, flags = 0;
  bool done = WSARecv(sock_.Get(), &buf, 1, &got, &flags, &overlapped, nullptr) == 0;
  bool cancelled = false;
  if (!done && WSAGetLastError() == WSA_IO_PENDING) {
    // Nothing yet. Past `ms` the receive is taken back; it may have ended
    // with bytes meanwhile all the same, and those stay.
    cancelled = !AwaitReceive(overlapped, ms);
    if (cancelled) CancelIoEx(reinterpret_cast<HANDLE>(sock_.Get()), &overlapped);
    done = WSAGetOverlappedResult(sock_.Get(), &overlapped, &got, TRUE, &flags) != FALSE;
  }
  if (!done) {
    if (cancelled) return false;   // quiet: nothing was taken
    earlyEnd_ = IoResult::kError;  // the read that follows says it broke
    return true;
  }
  if (got == 0) {
    earlyEnd_ = IoResult::kClosed;
  } else {
    early_.assign(landing, got);
  }
  return true;
}

bool SocketStream::AwaitReceive(WSAOVERLAPPED& overlapped, uint32_t ms) {
  uint64_t until = GetTickCount64() + ms;
  for (;;) {
    uint64_t now = GetTickCount64();
    DWORD left = now < until ? static_cast<DWORD>(until - now) : 0;
    if (WaitForSingleObject(overlapped.hEvent, left) != WAIT_OBJECT_0) return false;
    if (HasOverlappedIoCompleted(&overlapped)) return true;
    // A signal left from an earlier receive on this event (the receive
    // itself clears it when it starts, but that is not promised): cleared,
    // unless this receive ended in the meantime.
    ResetEvent(overlapped.hEvent);
    if (HasOverlappedIoCompleted(&overlapped)) return true;
  }
}

bool SocketStream::PollReadable(uint32_t ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(sock_.Get(), &readable);
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  return select(0, &readable, nullptr, nullptr, &tv) != 0;  // an error also ends the wait
}

std::unique_ptr<Wakeup> SocketStream::NewWakeup() {
  auto wakeup = std::make_unique<SocketWakeup>();
  if (!wakeup->ok()) return nullptr;
  return wakeup;
}

bool SocketStream::WaitReadableOrWoken(Wakeup& wakeup, uint32_t ms) {
  if (HoldsEarly()) return true;
  auto& own = static_cast<SocketWakeup&>(wakeup);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(sock_.Get(), &readable);
  FD_SET(own.Get(), &readable);
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  int n = select(0, &readable, nullptr, nullptr, &tv);
  if (n < 0) return true;  // the read that follows says what broke
  own.Drain();
  return FD_ISSET(sock_.Get(), &readable) != 0;
}

}  // namespace proxy
