/*
 * Parses the host, then finds or issues its certificate under one mutex, so concurrent Gets for
 * one new host issue it only once.
 */
#include "package/proxy/tls/site_cert_cache.h"

namespace proxy::tls {

std::shared_ptr<const SiteCert> SiteCertCache::Get(std::string_view host, std::string& error) {
  SiteName site;
  if (!ParseSiteName(host, site)) {
    error = "not a host name or IP address: ";
    error.append(host.substr(0, 260));
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sites_.find(site.host);
  if (it != sites_.end()) return it->second;
  std::shared_ptr<const SiteCert> cert = ca_.Issue(site, std::time(nullptr), error);
  if (!cert) return nullptr;
  // A full map is emptied whole, not trimmed; certificates already handed out live on through
  // their shared_ptrs.
  if (sites_.size() >= kMaxEntries) sites_.clear();
  sites_.emplace(site.host, cert);
  return cert;
}

size_t SiteCertCache::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sites_.size();
}

}  // namespace proxy::tls
