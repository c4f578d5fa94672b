// The proxy's HTTPS state: this user's local CA and the site certificates of
// this run (in memory only), with the service log for what goes wrong with
// them. Windows only.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/service_log.h"
#include "package/proxy/tls/cert_authority.h"
#include "package/proxy/tls/site_cert_cache.h"

namespace proxy::tls {

// The CA is loaded, or made, when it is first needed (a CONNECT, the CA
// pages), not at start-up: opening its sealed key takes the user's data
// protection, whose DLLs a proxy that only relays plain HTTP would otherwise
// keep resident for nothing.
class ProxyTls {
 public:
  ProxyTls();
  ProxyTls(const ProxyTls&) = delete;
  ProxyTls& operator=(const ProxyTls&) = delete;

  // True once the CA is there: the first call loads or makes it, every later
  // one returns that outcome. Thread-safe.
  bool Ready();
  // Valid after Ready() returned true.
  const CertAuthority& Ca() const { return *ca_; }
  SiteCertCache& Sites() { return *sites_; }
  // Why Ready() returned false.
  const std::string& Problem() const { return problem_; }
  const std::string& CaFolder() const { return caFolder_; }  // %APPDATA%\Corvalen, beside the log

 private:
  void Load();

  std::once_flag loaded_;
  std::string caFolder_;
  std::unique_ptr<LogSink> log_;
  std::unique_ptr<CertAuthority> ca_;  // null until loaded, or when HTTPS is unavailable
  std::unique_ptr<SiteCertCache> sites_;
  std::string problem_;
};

}  // namespace proxy::tls
