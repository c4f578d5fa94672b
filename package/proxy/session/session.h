// One browser connection, from its first byte to its end: requests are read
// one after the other, checked and routed to the fetch client (fetch/), the
// HTTPS tunnel or the proxy's own pages; the answer goes back as it arrives.
// CONNECT brings up TLS towards the browser and the requests inside go the
// same way. Portable: sockets, threads, files and crypto come in through
// SessionPlatform (session_win.cpp on Windows, fakes in the unit tests).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/service_log.h"
#include "package/proxy/fetch/fetch_client.h"
#include "package/proxy/host/config.h"
#include "package/proxy/session/body_spool.h"
#include "package/proxy/session/buffer_pool.h"
#include "package/proxy/session/client_stream.h"
#include "package/proxy/session/https_tunnel.h"

namespace proxy {

// The services of a session: temporary files, the fetch client's leg,
// random numbers and clock, and the rest below.
class SessionPlatform : public SpillFiles, public FetchServices {
 public:
  // Milliseconds from any fixed start, never going back (deadlines).
  virtual uint64_t TickMs() = 0;
  // Null: no TLS layer (HTTPS unavailable).
  virtual HttpsEnd* Https() = 0;
  virtual BufferPool& Buffers() = 0;
  virtual LogSink& Log() = 0;
};

class Session;

// A browser connection that can wait between requests without a thread: a
// kept-alive connection that stays quiet for `parkAfterMs` is handed back to
// the caller, which watches it and calls Run again once the browser sends
// more. Idle, it holds its stream, a small head buffer and the kept-alive
// fetch-server connection, nothing else.
class BrowserSession {
 public:
  enum class Stop { kEnded, kIdle };

  BrowserSession(std::unique_ptr<ClientStream> client, const ProxyConfig& config, SessionPlatform& platform,
                 uint32_t parkAfterMs);
  ~BrowserSession();
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;

  // Serves requests until the connection ended (its sending direction is
  // ended then) or went quiet between requests or within a request head.
  // With `parkAfterMs` 0 it never goes quiet: it serves until the end.
  Stop Run();
  // When the request head under way must be complete (TickMs); 0 while the
  // connection waits between requests. A new connection's first head
  // counts from its start.
  uint64_t HeadDeadline() const;

 private:
  std::unique_ptr<Session> session_;
};

}  // namespace proxy
