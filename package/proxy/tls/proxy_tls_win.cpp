#include "package/proxy/tls/proxy_tls_win.h"

#include "common/service_log_win.h"
#include "package/proxy/tls/tls_files_win.h"

namespace proxy::tls {

std::unique_ptr<ProxyTls> StartProxyTls() {
  auto tls = std::make_unique<ProxyTls>();
  tls->caFolder = CorvalenDataFolder();
  // Lines of this log and of the proxy's own go to the same file: each is
  // one appending write under the log's named mutex.
  tls->log = std::make_unique<FileLog>(tls->caFolder, "proxy");
  if (tls->caFolder.empty()) {
    tls->problem = "the user's application-data folder is not available for the local CA";
    return tls;
  }
  bool created = false;
  tls->ca = LoadOrCreateCa(tls->caFolder, *tls->log, created, tls->problem);
  if (!tls->ca) return tls;
  tls->sites = std::make_unique<SiteCertCache>(*tls->ca);
  return tls;
}

}  // namespace proxy::tls
