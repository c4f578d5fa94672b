// The browser's plain TCP connection as the session's client stream.
// Windows only.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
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

// The event a worker thread waits on for the receives of every connection it
// serves, made once for the thread (two wine-server round trips fewer per
// connection than an event of each connection's own). Lives while the
// thread runs the pool's jobs; a thread without one (a TLS writer, a test)
// makes its own per connection.
class WorkerReceiveEvent {
 public:
  WorkerReceiveEvent();
  ~WorkerReceiveEvent();
  WorkerReceiveEvent(const WorkerReceiveEvent&) = delete;
  WorkerReceiveEvent& operator=(const WorkerReceiveEvent&) = delete;
  // This thread's event, or null.
  static HANDLE Current();

 private:
  KernelHandle event_;
};

// The browser's socket. Between two requests the session waits for the next
// one (WaitReadable) with a receive that it can abandon, not a poll followed
// by a receive: under Wine every Winsock call is a round trip to the wine
// server, and the poll alone costs two to five of them. What that receive
// brings waits here for the session's next Recv.
class SocketStream final : public ClientStream {
 public:
  // `workers`, when set, are the workers this stream's session runs on.
  SocketStream(SOCKET s, DWORD timeoutMs, const WorkerPool* workers = nullptr);
  ~SocketStream() override;
  IoResult Recv(char* p, size_t cap, size_t& got) override;
  void BoundNextRead(uint32_t ms) override { nextBound_ = ms; }
  bool Send(const ConstPiece* pieces, size_t count) override;
  void EndSending() override { shutdown(sock_.Get(), SD_SEND); }
  bool WaitReadable(uint32_t ms) override;
  std::unique_ptr<Wakeup> NewWakeup() override;
  bool WaitReadableOrWoken(Wakeup& wakeup, uint32_t ms) override;

 private:
  // A receive of up to kEarlyRead bytes that ends after `ms` without taking
  // any: true when it took bytes or saw the end (kept for Recv).
  bool ReceiveWithin(uint32_t ms);
  // Waits up to `ms` for the receive under way to end; false when it did not.
  bool AwaitReceive(WSAOVERLAPPED& overlapped, uint32_t ms);
  bool PollReadable(uint32_t ms);
  bool HoldsEarly() const { return earlyAt_ < early_.size() || earlyEnd_ != IoResult::kOk; }

  static constexpr size_t kEarlyRead = 16 * 1024;  // a request head, as ClientInput reads it

  Socket sock_;
  DWORD timeoutMs_;          // the stream's own bound on one read
  DWORD recvTimeoutMs_ = 0;  // what the socket holds now (0: no bound, as a new socket; set at its first read)
  DWORD nextBound_ = MAXDWORD;
  const WorkerPool* workers_;
  bool answered_ = false;  // sent to the browser since it last gave its worker up
  KernelHandle ownEvent_;  // for that receive on a thread without a WorkerReceiveEvent; made at its first use
  std::string early_;      // bytes that receive took, not yet handed out
  size_t earlyAt_ = 0;
  IoResult earlyEnd_ = IoResult::kOk;  // the end it saw instead (closed or broken), for the next Recv
};

}  // namespace proxy
