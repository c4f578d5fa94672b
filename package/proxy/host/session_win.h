// The Windows edge of the browser sessions: the services a session uses
// (fetch server leg with its connection pool, temporary files, random
// numbers, the local CA, the log). Windows only.
#pragma once

#include <memory>

#include "package/proxy/fetch/connection_pool_win.h"
#include "package/proxy/host/config.h"
#include "package/proxy/host/spill_file_win.h"
#include "package/proxy/session/session.h"
#include "package/proxy/tls/proxy_tls_win.h"

namespace proxy {

// Shared by every session of the process; thread-safe.
class WinSessionPlatform final : public SessionPlatform {
 public:
  // `tls` may be null (no HTTPS); `config`, `tls` and `log` outlive the
  // platform.
  WinSessionPlatform(const ProxyConfig& config, tls::ProxyTls* tls, LogSink& log);
  ~WinSessionPlatform() override;

  std::unique_ptr<SpillFile> NewSpillFile() override { return spills_.NewSpillFile(); }
  std::unique_ptr<Upstream> NewUpstream() override;
  bool Random(void* p, size_t n) override;
  int64_t Now() override;
  uint64_t TickMs() override;
  HttpsEnd* Https() override { return https_.get(); }
  BufferPool& Buffers() override { return buffers_; }
  LogSink& Log() override { return log_; }

 private:
  UpstreamSettings upstream_;
  std::string channelKey_;      // set: a sealed channel
  ConnectionPool connections_;  // to an http:// fetch server; its thread starts with the first request
  TempSpillFiles spills_;
  std::unique_ptr<HttpsEnd> https_;
  BufferPool buffers_;
  LogSink& log_;
};

}  // namespace proxy
