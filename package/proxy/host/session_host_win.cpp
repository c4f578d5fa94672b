#include "package/proxy/host/session_host_win.h"

#include <process.h>
#include <windows.h>

#include <algorithm>

#include "package/proxy/host/client_stream_win.h"
#include "package/proxy/session/client_input.h"
#include "package/proxy/session/proxy_pages.h"

namespace proxy {
namespace {

// Enough for the session and an mbedTLS handshake; only what is touched
// becomes resident.
constexpr unsigned kSessionStack = 256 * 1024;

// A quiet connection the browser has closed: nothing left to read but its
// end. The poll said it is readable, so the peek does not wait.
bool BrowserClosed(SOCKET socket) {
  char c;
  int n = recv(socket, &c, 1, MSG_PEEK);
  return n == 0 || (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK);
}

// Worker threads with a small stack reservation: a thousand of them fit
// in the address space, and only the pages they touch become resident.
class SessionThreads final : public ThreadStarter {
 public:
  bool Start(WorkerPool& pool) override {
    uintptr_t thread = _beginthreadex(nullptr, kSessionStack, Main, &pool, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == 0) return false;
    CloseHandle(reinterpret_cast<HANDLE>(thread));
    return true;
  }

 private:
  static unsigned __stdcall Main(void* pool) {
    WorkerReceiveEvent event;
    static_cast<WorkerPool*>(pool)->Work();
    return 0;
  }
};

}  // namespace

class SessionHost::Serving final : public WorkerJob {
 public:
  Serving(SessionHost& host, std::unique_ptr<BrowserSession> session, SOCKET socket)
      : host_(host), session_(std::move(session)), socket_(socket) {}
  void Run() override {
    BrowserSession::Stop stop = session_->Run();
    host_.Served(std::move(session_), socket_, stop);
  }

 private:
  SessionHost& host_;
  std::unique_ptr<BrowserSession> session_;
  SOCKET socket_;
};

SessionHost::SessionHost(const ProxyConfig& config, SessionPlatform& platform, LogSink& log, uint32_t clientTimeoutMs)
    : config_(config),
      platform_(platform),
      log_(log),
      clientTimeoutMs_(clientTimeoutMs),
      threads_(std::make_unique<SessionThreads>()) {}

bool SessionHost::Start() {
  wake_.Reset(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof self;
  u_long nonBlocking = 1;
  bool ok = wake_ && bind(wake_.Get(), reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 &&
            getsockname(wake_.Get(), reinterpret_cast<sockaddr*>(&self), &length) == 0 &&
            connect(wake_.Get(), reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 &&
            ioctlsocket(wake_.Get(), FIONBIO, &nonBlocking) == 0;
  if (!ok) log_.Write("cannot make the wake-up socket (error " + std::to_string(WSAGetLastError()) + ")");
  return ok;
}

void SessionHost::Serve(SOCKET client) {
  ++connections_;
  auto session = std::make_unique<BrowserSession>(
      std::make_unique<SocketStream>(client, clientTimeoutMs_, workers_.get()), config_, platform_, kParkAfterMs);
  // A new connection gets its thread once its first bytes are in: one that
  // sends nothing costs no thread.
  std::lock_guard<LightMutex> hold(lock_);
  parked_.push_back(MakeParked(std::move(session), client));
}

bool SessionHost::RunOnWorker(std::unique_ptr<BrowserSession> session, SOCKET socket) {
  std::unique_ptr<WorkerJob> job = std::make_unique<Serving>(*this, std::move(session), socket);
  if (workers_->Submit(job)) return true;
  log_.Write("a browser connection dropped: no thread for it (error " + std::to_string(GetLastError()) + ")");
  job.reset();  // closes the connection
  Ended();
  return false;
}

void SessionHost::Served(std::unique_ptr<BrowserSession> session, SOCKET socket, BrowserSession::Stop stop) {
  if (stop == BrowserSession::Stop::kIdle) {
    Park(std::move(session), socket);
  } else {
    session.reset();
    Ended();
  }
}

SessionHost::Parked SessionHost::MakeParked(std::unique_ptr<BrowserSession> session, SOCKET socket) const {
  uint64_t now = GetTickCount64();
  uint64_t head = session->HeadDeadline();
  if (head != 0) return Parked{std::move(session), socket, head, {true, head - kHeadDeadlineMs}};
  return Parked{std::move(session), socket, now + clientTimeoutMs_, {false, now}};
}

void SessionHost::Park(std::unique_ptr<BrowserSession> session, SOCKET socket) {
  {
    std::lock_guard<LightMutex> hold(lock_);
    parked_.push_back(MakeParked(std::move(session), socket));
  }
  if (wakePending_.exchange(true)) return;
  char wake = 1;
  if (send(wake_.Get(), &wake, 1, 0) != 1) wakePending_.store(false);  // the next park tries again
}

bool SessionHost::CloseOneWaiting(bool headsOnly) {
  std::unique_ptr<BrowserSession> dropped;
  {
    std::lock_guard<LightMutex> hold(lock_);
    std::vector<WaitingConnection> waiting;
    waiting.reserve(parked_.size());
    for (const Parked& p : parked_) waiting.push_back(p.waiting);
    size_t chosen = ConnectionToClose(waiting, GetTickCount64(), headsOnly);
    if (chosen == kNoneToClose) return false;
    dropped = std::move(parked_[chosen].session);
    parked_.erase(parked_.begin() + static_cast<std::ptrdiff_t>(chosen));
  }
  dropped.reset();  // closes the connection
  Ended();
  return true;
}

void SessionHost::NoteDropped(size_t count) {
  dropped_ += count;
  uint64_t now = GetTickCount64();
  if (dropped_ == 0 || (droppedLogged_ != 0 && now - droppedLogged_ < 60000)) return;
  log_.Write(std::to_string(dropped_) + " browser connections dropped: more than " + std::to_string(kMaxWaitingHeads) +
             " were sending request heads at once, too slowly (a slow or hostile client); the oldest went");
  dropped_ = 0;
  droppedLogged_ = now;
}

void SessionHost::Accept(SOCKET listener, int maxConnections) {
  // A few at a time: connections that have sent their heads meanwhile get
  // their threads before a flood of new ones can push them out.
  for (int i = 0; i < kAcceptBatch; ++i) {
    SOCKET c = accept(listener, nullptr, nullptr);
    if (c == INVALID_SOCKET) {
      if (WSAGetLastError() != WSAEWOULDBLOCK) Sleep(50);  // out of sockets: let some close first
      break;
    }
    // The listener does not block; its connections must.
    u_long blocking = 0;
    ioctlsocket(c, FIONBIO, &blocking);
    if (connections_.load() >= maxConnections && !CloseOneWaiting(false)) {
      log_.Write("a browser connection refused: " + std::to_string(maxConnections) +
                 " connections already open, every one busy with a request");
      std::string page = ProxyPage(
          Failure{
              Fault::kBusy, "the proxy serves at most " + std::to_string(maxConnections) + " connections at once", {}},
          true);
      SendAll(c, page.data(), page.size());
      closesocket(c);
      continue;
    }
    Serve(c);
  }
  // Only heads under way for longer than a browser takes count: a browser
  // (or a page's burst) opens hundreds at once and sends their heads at once.
  size_t waiting = 0;
  {
    std::lock_guard<LightMutex> hold(lock_);
    uint64_t now = GetTickCount64();
    for (const Parked& p : parked_) waiting += Dawdling(p.waiting, now) ? 1 : 0;
  }
  size_t dropped = 0;
  for (; waiting > kMaxWaitingHeads && CloseOneWaiting(true); --waiting) ++dropped;
  NoteDropped(dropped);
}

void SessionHost::Run(SOCKET listener, int maxConnections) {
  workers_ = std::make_unique<WorkerPool>(
      *threads_, WorkerLimits{kBusyWorkers, static_cast<size_t>(maxConnections), kLongMs, kWorkerIdleMs});
  u_long nonBlocking = 1;
  ioctlsocket(listener, FIONBIO, &nonBlocking);
  constexpr size_t kFixed = 2;  // the wake-up socket and the listener come first
  std::vector<WSAPOLLFD> fds;
  for (;;) {
    uint64_t now = GetTickCount64();
    uint64_t wait = 1000;
    // Connections waiting for a worker: the poll wakes when a long job makes room.
    auto room = std::chrono::ceil<std::chrono::milliseconds>(workers_->MakeRoom());
    wait = std::min<uint64_t>(wait, static_cast<uint64_t>(std::max<int64_t>(room.count(), 1)));
    fds.clear();
    fds.push_back(WSAPOLLFD{wake_.Get(), POLLRDNORM, 0});
    fds.push_back(WSAPOLLFD{listener, POLLRDNORM, 0});
    {
      std::lock_guard<LightMutex> hold(lock_);
      for (const Parked& p : parked_) {
        fds.push_back(WSAPOLLFD{p.socket, POLLRDNORM, 0});
        wait = std::min<uint64_t>(wait, p.deadline > now ? p.deadline - now : 0);
      }
    }
    if (WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), static_cast<INT>(wait)) < 0) Sleep(10);
    // Taken only when woken, one byte: a park sends one only while none is
    // pending (a second one, sent in the moment between these two lines,
    // wakes the next poll at once).
    if (fds[0].revents != 0) {
      wakePending_.store(false);
      char drain;
      recv(wake_.Get(), &drain, 1, 0);
    }
    // Only this thread removes from parked_; others only append, so the
    // first fds.size() - kFixed entries are still the ones polled.
    std::vector<Parked> wake, expired;
    std::vector<bool> hungUp;  // of `wake`, in order: the poll saw the browser's end
    now = GetTickCount64();
    {
      std::lock_guard<LightMutex> hold(lock_);
      for (size_t i = fds.size(); i-- > kFixed;) {
        Parked& p = parked_[i - kFixed];
        bool ready = fds[i].revents != 0;
        if (!ready && now < p.deadline) continue;
        if (ready) hungUp.push_back((fds[i].revents & (POLLHUP | POLLERR)) != 0);
        (ready ? wake : expired).push_back(std::move(p));
        parked_.erase(parked_.begin() + static_cast<std::ptrdiff_t>(i - kFixed));
      }
    }
    for (Parked& p : expired) {
      p.session.reset();  // a kept-alive connection left quiet too long, or a head too slow, ends here
      Ended();
    }
    for (size_t i = 0; i < wake.size(); ++i) {
      Parked& p = wake[i];
      // A browser closing its quiet connections (many at once, when a page
      // is left) costs no thread each: they end here. Looked at only when
      // the poll saw an end: a request may still come before it.
      if (!p.waiting.inHead && hungUp[i] && BrowserClosed(p.socket)) {
        p.session.reset();
        Ended();
        continue;
      }
      RunOnWorker(std::move(p.session), p.socket);
    }
    if (fds[1].revents != 0) Accept(listener, maxConnections);
  }
}

}  // namespace proxy
