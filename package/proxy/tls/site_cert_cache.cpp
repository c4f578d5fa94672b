#include "package/proxy/tls/site_cert_cache.h"

namespace tunnel {

std::shared_ptr<const SiteCert> SiteCertCache::FromFile(const SiteName& site, const std::string& fileName,
                                                        std::time_t t) {
  std::string data, why;
  if (!files_ || !files_->Read(fileName, data)) return nullptr;
  std::shared_ptr<const SiteCert> cert = ca_.Adopt(data, site, t, why);
  if (!cert) log_.Write("site certificate " + fileName + " refused (" + why + "); a new one replaces it");
  return cert;
}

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
  std::time_t t = now();
  std::string fileName = SiteCacheFileName(site);
  std::shared_ptr<const SiteCert> cert = FromFile(site, fileName, t);
  if (!cert) {
    cert = ca_.Issue(site, t, error);
    if (!cert) return nullptr;
    // A cache file that cannot be written costs only a new certificate next run.
    std::string why;
    if (files_ && !files_->Write(fileName, cert->FilePem(), why))
      log_.Write("site certificate " + fileName + " cannot be kept for the next run: " + why);
  }
  if (sites_.size() >= kMaxEntries) sites_.clear();
  sites_.emplace(site.host, cert);
  return cert;
}

size_t SiteCertCache::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sites_.size();
}

}  // namespace tunnel
