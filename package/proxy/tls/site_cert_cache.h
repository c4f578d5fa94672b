// Site certificates by host, kept in memory for the run. Portable.
//
// They are never written to disk: a folder of them would tell anyone who
// reads it which sites the user visited. A new run issues each one again
// (one signature with the run's shared site key).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "package/proxy/tls/cert_authority.h"

namespace proxy::tls {

// Site certificates by host: from memory, else newly issued. Safe from any
// thread.
class SiteCertCache {
 public:
  // `ca` must outlive the cache.
  explicit SiteCertCache(CertAuthority& ca) : ca_(ca) {}

  // The certificate for a CONNECT host; null with `error` when the host is
  // not a usable name or the certificate cannot be made.
  std::shared_ptr<const SiteCert> Get(std::string_view host, std::string& error);

  size_t Size();

 private:
  static constexpr size_t kMaxEntries = 4096;
  CertAuthority& ca_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const SiteCert>> sites_;
};

}  // namespace proxy::tls
