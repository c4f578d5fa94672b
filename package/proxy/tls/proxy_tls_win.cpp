#include "package/proxy/tls/proxy_tls_win.h"

#include "common/service_log_win.h"
#include "package/proxy/tls/tls_files_win.h"

namespace proxy::tls {

// Lines of this log and of the proxy's own go to the same file: each is one
// appending write under the log's named mutex.
ProxyTls::ProxyTls() : caFolder_(CorvalenDataFolder()), log_(std::make_unique<FileLog>(caFolder_, "proxy")) {}

bool ProxyTls::Ready() {
  std::call_once(loaded_, [this] { Load(); });
  return ca_ != nullptr;
}

void ProxyTls::Load() {
  if (caFolder_.empty()) {
    problem_ = "the user's application-data folder is not available for the local CA";
  } else {
    bool created = false;
    ca_ = LoadOrCreateCa(caFolder_, *log_, created, problem_);
  }
  if (!ca_) {
    log_->Write("HTTPS unavailable: " + problem_);
    return;
  }
  sites_ = std::make_unique<SiteCertCache>(*ca_);
}

}  // namespace proxy::tls
