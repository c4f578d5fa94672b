#include "package/proxy/tls/site_cert_cache.h"

namespace tunnel {

SiteCertCache::SiteCertCache(CertAuthority& ca, SiteCertFiles* files, LogSink& log)
    : ca_(ca), files_(files), log_(log) {
  if (files_) writer_ = std::make_unique<CertFileWriter>(*files_, log_);
}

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
  std::time_t t = std::time(nullptr);
  std::string fileName = SiteCacheFileName(site);
  std::shared_ptr<const SiteCert> cert = FromFile(site, fileName, t);
  if (!cert) {
    cert = ca_.Issue(site, t, error);
    if (!cert) return nullptr;
    if (writer_) writer_->Keep(fileName, cert->FilePem());
  }
  if (sites_.size() >= kMaxEntries) sites_.clear();
  sites_.emplace(site.host, cert);
  return cert;
}

void SiteCertCache::WaitForFiles() {
  if (writer_) writer_->WaitUntilWritten();
}

size_t SiteCertCache::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sites_.size();
}

}  // namespace tunnel
