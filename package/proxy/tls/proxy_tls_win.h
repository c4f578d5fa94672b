// The proxy's HTTPS state, made once at start-up: this user's local CA and
// the site certificates of this run (in memory only), with the service log
// for what goes wrong with them. Windows only.
#pragma once

#include <memory>
#include <string>

#include "common/service_log.h"
#include "package/proxy/tls/cert_authority.h"
#include "package/proxy/tls/site_cert_cache.h"

namespace proxy::tls {

struct ProxyTls {
  std::string caFolder;  // %APPDATA%\Corvalen, beside the log
  std::unique_ptr<LogSink> log;
  std::unique_ptr<CertAuthority> ca;  // null when HTTPS is unavailable
  std::unique_ptr<SiteCertCache> sites;
  std::string problem;  // why `ca` is null
};

// Loads or makes the CA. Always returns a state; without a CA, `problem`
// says why.
std::unique_ptr<ProxyTls> StartProxyTls();

}  // namespace proxy::tls
