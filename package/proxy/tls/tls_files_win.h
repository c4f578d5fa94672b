// Where the proxy keeps its CA and site certificates on Windows. Windows only.
#pragma once

#include <memory>
#include <string>

#include "common/service_log.h"
#include "package/proxy/tls/cert_authority.h"
#include "package/proxy/tls/site_cert_cache.h"

namespace tunnel {

// Writes `data` to `path` through a temporary file in the same folder, so a
// reader never sees half a file. With `ownerOnly` the file's DACL grants
// access to the current user alone (protected: nothing inherited).
bool WriteFileAtomically(const std::string& path, const std::string& data, bool ownerOnly, std::string& error);
// A whole file of at most `limit` bytes.
bool ReadSmallFile(const std::string& path, std::string& data, size_t limit = 1 << 20);

// The CA of this user from folder\ca.key and folder\ca.crt (PEM); when they
// are missing or unusable a new CA is made and stored there (the key readable
// by this user only). `created` tells which; `log` gets a line for a new CA
// and for files that were replaced, with the reason. Null with `error` on
// failure.
std::unique_ptr<CertAuthority> LoadOrCreateCa(const std::string& folder, LogSink& log, bool& created,
                                              std::string& error);

// Site certificate files in a folder (the package's "certs"), owner-only.
class FolderCertFiles final : public SiteCertFiles {
 public:
  explicit FolderCertFiles(std::string folder) : folder_(std::move(folder)) {}
  bool Read(const std::string& name, std::string& data) override;
  bool Write(const std::string& name, const std::string& data, std::string& error) override;

 private:
  std::string folder_;
};

}  // namespace tunnel
