// Site certificates by host, kept in memory and in files between runs.
// Portable.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/service_log.h"
#include "package/proxy/tls/cert_authority.h"
#include "package/proxy/tls/cert_file_writer.h"

namespace tunnel {

// Where site certificates are kept between runs; file names come from
// SiteCacheFileName.
class SiteCertFiles {
 public:
  virtual ~SiteCertFiles() = default;
  virtual bool Read(const std::string& name, std::string& data) = 0;
  // False with `error` when the file could not be written.
  virtual bool Write(const std::string& name, const std::string& data, std::string& error) = 0;
};

// Site certificates by host: from memory, else from the files, else newly
// issued (and written to the files by a CertFileWriter, after the
// certificate is handed out). A cache file that is refused, and one that
// cannot be written, leave a line in `log`. Safe from any thread; Read and
// Write of `files` may run at the same time.
class SiteCertCache {
 public:
  // `files` may be null (memory only); all must outlive the cache.
  SiteCertCache(CertAuthority& ca, SiteCertFiles* files, LogSink& log);

  // The certificate for a CONNECT host; null with `error` when the host is
  // not a usable name or the certificate cannot be made.
  std::shared_ptr<const SiteCert> Get(std::string_view host, std::string& error);

  size_t Size();
  // Returns once the files of the certificates issued so far are written.
  void WaitForFiles();

 private:
  std::shared_ptr<const SiteCert> FromFile(const SiteName& site, const std::string& fileName, std::time_t t);

  static constexpr size_t kMaxEntries = 4096;
  CertAuthority& ca_;
  SiteCertFiles* files_;
  LogSink& log_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const SiteCert>> sites_;
  std::unique_ptr<CertFileWriter> writer_;  // null without files
};

}  // namespace tunnel
