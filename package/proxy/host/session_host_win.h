// Browser connections on Windows. A connection has a thread while it is
// busy; one that stays quiet between requests waits with the others on the
// listening thread (one WSAPoll over the listening socket and every quiet
// connection) and gets a thread again when the browser sends its next
// request. Under Wine every thread costs about a megabyte of
// resident memory, so idle kept-alive connections must not keep one.
// Windows only.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/service_log.h"
#include "package/proxy/host/config.h"
#include "package/proxy/host/connection_cap.h"
#include "package/proxy/host/net_win.h"
#include "package/proxy/session/session.h"

namespace proxy {

class SessionHost {
 public:
  static constexpr uint32_t kParkAfterMs = 250;  // quiet this long between requests: the thread goes
  // Connections that have not sent a whole request head wait here at most
  // this many at once; beyond it the one that began its head first goes.
  // A browser sends its head at once, so only connections that dawdle
  // (one header line every few seconds, to hold the proxy's connections)
  // are ever the oldest.
  static constexpr size_t kMaxWaitingHeads = 64;
  static constexpr int kAcceptBatch = 16;  // connections accepted between two polls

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
  struct Work {
    SessionHost* host;
    std::unique_ptr<BrowserSession> session;
    SOCKET socket;
  };
  bool RunOnThread(std::unique_ptr<BrowserSession> session, SOCKET socket);
  static unsigned __stdcall ThreadMain(void* work);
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
  std::mutex lock_;
  std::vector<Parked> parked_;
  Socket wake_;         // a UDP socket connected to itself: a byte sent wakes the poll
  size_t dropped_ = 0;  // slow heads dropped since the last log line
  uint64_t droppedLogged_ = 0;
};

}  // namespace proxy
