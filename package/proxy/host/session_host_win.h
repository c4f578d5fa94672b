// Browser connections on Windows. A connection has a worker thread while it
// is busy; one that stays quiet between requests waits with the others on
// the listening thread (one WSAPoll over the listening socket and every
// quiet connection) and goes to a free worker again when the browser sends
// its next request. Workers are reused (worker_pool.h): under Wine a new
// thread costs many round trips to the wine server, and every thread about
// a megabyte of resident memory, so idle kept-alive connections keep none
// and idle workers end after a while. Windows only.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <memory>
#include <vector>

#include "common/light_sync.h"
#include "common/service_log.h"
#include "package/proxy/host/config.h"
#include "package/proxy/host/connection_cap.h"
#include "package/proxy/host/net_win.h"
#include "package/proxy/host/worker_pool.h"
#include "package/proxy/session/session.h"

namespace proxy {

class SessionHost {
 public:
  // Quiet this long between requests: the connection gives its worker back.
  // A browser that keeps a connection busy sends its next request within a
  // few milliseconds; one that pauses longer must not hold a worker others
  // wait for.
  static constexpr uint32_t kParkAfterMs = 50;
  // Connections that dawdle within a request head (one header line every
  // few seconds, to hold the proxy's connections: connection_cap.h) wait
  // here at most this many at once; beyond it the one that began its head
  // first goes. A browser sends its head at once, so its connections never
  // count, however many it opens at once.
  static constexpr size_t kMaxWaitingHeads = 64;
  static constexpr int kAcceptBatch = 16;  // connections accepted between two polls
  // Workers (worker_pool.h): a burst of requests is served by at most
  // kBusyWorkers in turn (each costs about a megabyte under Wine; the fetch
  // server serves a few dozen at once anyway, and Chromium opens at most 32
  // connections to one proxy); a worker held by one
  // connection for kLongMs (a download, a slow upload, a TLS connection)
  // stops counting, so those never keep the others waiting. A worker idle
  // for kWorkerIdleMs ends: it carries a page's requests from one burst to
  // the next.
  static constexpr size_t kBusyWorkers = 32;
  static constexpr std::chrono::milliseconds kLongMs{500};
  static constexpr std::chrono::milliseconds kWorkerIdleMs{2000};

  // A kept-alive connection is closed after `clientTimeoutMs` without a
  // request. All references outlive the host (it lives as long as the process).
  SessionHost(const ProxyConfig& config, SessionPlatform& platform, LogSink& log, uint32_t clientTimeoutMs);
  SessionHost(const SessionHost&) = delete;
  SessionHost& operator=(const SessionHost&) = delete;

  // Prepares the wake-up socket; false (with a log line) when it cannot.
  bool Start();
  // Accepts browser connections on `listener` and serves them, at most
  // `maxConnections` at once (busy or quiet); at the limit a new connection
  // takes the place of a waiting one (a dawdling head, else the one quiet
  // the longest between requests: connection_cap.h), and gets the busy page
  // only when every one is busy. Does not return.
  [[noreturn]] void Run(SOCKET listener, int maxConnections);
  // Browser connections open now, busy or waiting.
  int Connections() const { return connections_.load(); }

 private:
  // A connection without a thread: new, between requests, or paused
  // within a request head.
  struct Parked {
    std::unique_ptr<BrowserSession> session;
    SOCKET socket;
    uint64_t deadline;          // GetTickCount64 when it is closed unless the browser sends more
    WaitingConnection waiting;  // in a head or between requests, and since when
  };
  // One stretch of a connection's service on a worker: until it ends or goes quiet.
  class Serving;
  bool RunOnWorker(std::unique_ptr<BrowserSession> session, SOCKET socket);
  void Served(std::unique_ptr<BrowserSession> session, SOCKET socket, BrowserSession::Stop stop);
  void Serve(SOCKET client);
  void Accept(SOCKET listener, int maxConnections);
  void Park(std::unique_ptr<BrowserSession> session, SOCKET socket);
  Parked MakeParked(std::unique_ptr<BrowserSession> session, SOCKET socket) const;
  // Closes the parked connection that gives way first (ConnectionToClose);
  // false when there is none. Only the listening thread calls it.
  bool CloseOneWaiting(bool headsOnly);
  void NoteDropped(size_t count);
  void Ended() { --connections_; }

  const ProxyConfig& config_;
  SessionPlatform& platform_;
  LogSink& log_;
  uint32_t clientTimeoutMs_;
  std::atomic<int> connections_{0};
  LightMutex lock_;
  std::vector<Parked> parked_;
  Socket wake_;  // a UDP socket connected to itself: a byte sent wakes the poll
  // A wake-up byte is on its way and the poll has not taken it yet: the
  // connections parked meanwhile send none (each send and each receive of
  // one is a round trip to the wine server).
  std::atomic<bool> wakePending_{false};
  std::unique_ptr<ThreadStarter> threads_;
  std::unique_ptr<WorkerPool> workers_;  // made by Run: bounded by the connection limit
  size_t dropped_ = 0;                   // slow heads dropped since the last log line
  uint64_t droppedLogged_ = 0;
};

}  // namespace proxy
