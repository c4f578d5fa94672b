// One browser connection, from its first byte to its end: requests are read
// one after the other, each is sent through the fetch server and its answer
// streamed back as it arrives; CONNECT brings up TLS towards the browser and
// the requests inside go the same way. Portable: sockets, threads, files and
// crypto come in through SessionPlatform (session_win.cpp on Windows, fakes
// in the unit tests).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/service_log.h"
#include "package/proxy/fetch/upstream.h"
#include "package/proxy/host/config.h"
#include "package/proxy/session/body_spool.h"
#include "package/proxy/session/buffer_pool.h"
#include "package/proxy/session/client_stream.h"

namespace proxy {

// What the CA pages show.
struct LocalCaView {
  std::string certPem;
  std::string fingerprint;  // SHA-256, as the page prints it
  std::string folder;       // where the key is kept
};

enum class TlsStart {
  kOk,
  kNotTls,  // the browser's first bytes are not a TLS handshake
  kFailed,  // the handshake failed or the browser left (`error` says which)
};

// TLS with the browser for one CONNECT host.
class TlsSite {
 public:
  virtual ~TlsSite() = default;
  // Takes `client` over (replaced by the TLS stream on kOk; left as it was
  // otherwise). `pending`: bytes the browser sent behind the CONNECT head.
  virtual TlsStart Accept(std::unique_ptr<ClientStream>& client, std::string pending, std::string& error) = 0;
};

// The local CA and site certificates.
class HttpsEnd {
 public:
  virtual ~HttpsEnd() = default;
  // Null when there is no CA; Problem() says why.
  virtual const LocalCaView* Ca() const = 0;
  virtual std::string Problem() const = 0;
  // The certificate for a CONNECT host; null with `error` when the name is refused.
  virtual std::unique_ptr<TlsSite> Site(const std::string& host, std::string& error) = 0;
};

class SessionPlatform : public SpillFiles {
 public:
  // The leg to the fetch server of the configuration (never null).
  virtual std::unique_ptr<Upstream> NewUpstream() = 0;
  virtual bool Random(void* p, size_t n) = 0;
  virtual int64_t Now() = 0;  // seconds since 1970 (UTC)
  // Milliseconds from any fixed start, never going back (deadlines).
  virtual uint64_t TickMs() = 0;
  // Null: no TLS layer (HTTPS unavailable).
  virtual HttpsEnd* Https() = 0;
  virtual BufferPool& Buffers() = 0;
  virtual LogSink& Log() = 0;
};

// Serves `client` until it closes; then ends its sending direction.
void ServeConnection(std::unique_ptr<ClientStream> client, const ProxyConfig& config, SessionPlatform& platform);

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
  Stop Run();
  // When the request head under way must be complete (TickMs); 0 while the
  // connection waits between requests. A new connection's first head
  // counts from its start.
  uint64_t HeadDeadline() const;

 private:
  std::unique_ptr<Session> session_;
};

}  // namespace proxy
