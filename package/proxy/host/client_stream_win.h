// The browser's plain TCP connection as the session's client stream.
// Windows only.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "package/proxy/host/net_win.h"
#include "package/proxy/host/worker_pool.h"
#include "package/proxy/session/client_stream.h"

namespace proxy {

// A loopback UDP socket that sends to itself: a byte sent wakes a select()
// that watches it beside the browser's socket.
class SocketWakeup final : public Wakeup {
 public:
  SocketWakeup() {
    sock_.Reset(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof self;
    u_long nonBlocking = 1;
    ok_ = sock_ && bind(sock_.Get(), reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 &&
          getsockname(sock_.Get(), reinterpret_cast<sockaddr*>(&self), &length) == 0 &&
          connect(sock_.Get(), reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 &&
          ioctlsocket(sock_.Get(), FIONBIO, &nonBlocking) == 0;
  }
  bool ok() const { return ok_; }
  SOCKET Get() const { return sock_.Get(); }
  void Wake() override {
    char c = 1;
    send(sock_.Get(), &c, 1, 0);
  }
  void Drain() {
    char drain[64];
    while (recv(sock_.Get(), drain, sizeof drain, 0) > 0) {
    }
  }

 private:
  Socket sock_;
  bool ok_ = false;
};

class SocketStream final : public ClientStream {
 public:
  // `workers`, when set, are the workers this stream's session runs on.
  SocketStream(SOCKET s, DWORD timeoutMs, const WorkerPool* workers = nullptr)
      : sock_(s), timeoutMs_(timeoutMs), recvTimeoutMs_(timeoutMs), workers_(workers) {
    SetNoDelay(s);
    SetRecvTimeout(s, timeoutMs);
    SetSendTimeout(s, timeoutMs);
  }
  IoResult Recv(char* p, size_t cap, size_t& got) override {
    DWORD wait = std::min<DWORD>(nextBound_, timeoutMs_);
    nextBound_ = MAXDWORD;
    if (wait != recvTimeoutMs_) {
      SetRecvTimeout(sock_.Get(), std::max<DWORD>(wait, 1));  // 0 would mean no bound at all
      recvTimeoutMs_ = wait;
    }
    return RecvSome(sock_.Get(), p, cap, got);
  }
  void BoundNextRead(uint32_t ms) override { nextBound_ = ms; }
  bool Send(const ConstPiece* pieces, size_t count) override {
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
  void EndSending() override { shutdown(sock_.Get(), SD_SEND); }
  bool WaitReadable(uint32_t ms) override {
    // Other connections wait for a worker: this one gives its worker up
    // between two requests and waits its turn again (a browser that keeps
    // a connection busy must not keep the others out). Only once it has
    // answered since it last did: a turn serves at least one request.
    if (answered_ && workers_ && workers_->Contended()) {
      answered_ = false;
      return false;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock_.Get(), &readable);
    timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
    return select(0, &readable, nullptr, nullptr, &tv) != 0;  // an error also ends the wait
  }
  std::unique_ptr<Wakeup> NewWakeup() override {
    auto wakeup = std::make_unique<SocketWakeup>();
    if (!wakeup->ok()) return nullptr;
    return wakeup;
  }
  bool WaitReadableOrWoken(Wakeup& wakeup, uint32_t ms) override {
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

 private:
  Socket sock_;
  DWORD timeoutMs_;      // the stream's own bound on one read
  DWORD recvTimeoutMs_;  // what the socket holds now
  DWORD nextBound_ = MAXDWORD;
  const WorkerPool* workers_;
  bool answered_ = false;  // sent to the browser since it last gave its worker up
};

}  // namespace proxy
