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
#include "package/proxy/config.h"
#include "package/proxy/net_win.h"
#include "package/proxy/session.h"

namespace tunnel {

class SessionHost {
 public:
  static constexpr uint32_t kParkAfterMs = 250;  // quiet this long between requests: the thread goes

  // A kept-alive connection is closed after `clientTimeoutMs` without a
  // request. All references outlive the host (it lives as long as the process).
  SessionHost(const ProxyConfig& config, SessionPlatform& platform, LogSink& log, uint32_t clientTimeoutMs);
  SessionHost(const SessionHost&) = delete;
  SessionHost& operator=(const SessionHost&) = delete;

  // Prepares the wake-up socket; false (with a log line) when it cannot.
  bool Start();
  // Accepts browser connections on `listener` and serves them, at most
  // `maxConnections` at once (busy or quiet). Does not return.
  [[noreturn]] void Run(SOCKET listener, int maxConnections);
  // Browser connections open now, busy or waiting.
  int Connections() const { return connections_.load(); }

 private:
  struct Parked {
    std::unique_ptr<BrowserSession> session;
    SOCKET socket;
    uint64_t since;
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
  void Ended() { --connections_; }

  const ProxyConfig& config_;
  SessionPlatform& platform_;
  LogSink& log_;
  uint32_t clientTimeoutMs_;
  std::atomic<int> connections_{0};
  std::mutex lock_;
  std::vector<Parked> parked_;
  Socket wake_;  // a UDP socket connected to itself: a byte sent wakes the poll
};

}  // namespace tunnel
