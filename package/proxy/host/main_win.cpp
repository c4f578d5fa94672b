// Local forward proxy of the tunnel service package (image name python27.exe).
// It reads section "php" of proxy.ini in its own folder, listens only on the
// configured address, and passes every browser request through the fetch
// server. It has no window and no console.
#include <windows.h>
#include <winsock2.h>

#include "common/platform.h"
#include "common/service_log_win.h"
#include "package/proxy/host/config.h"
#include "package/proxy/host/net_win.h"
#include "package/proxy/host/session_host_win.h"
#include "package/proxy/host/session_win.h"
#include "package/proxy/tls/proxy_tls_win.h"

namespace {

// Browser connections open at once. A quiet one costs no thread (it waits in
// the listening thread's poll) and a busy one a 256 KB stack reservation and
// the blocks its exchange borrows; at the limit a quiet one gives way.
constexpr int kMaxClients = 1024;
constexpr uint32_t kClientTimeoutMs =
    30000;  // a request must arrive, and a kept-alive connection is closed, after this

std::string ReadIni(const std::string& iniPath, const char* section, const char* key, const char* def) {
  char value[4096];
  DWORD n = GetPrivateProfileStringA(section, key, def, value, sizeof value, iniPath.c_str());
  return std::string(value, n);
}

proxy::ProxyConfig LoadConfig(const std::string& iniPath) {
  proxy::ProxyConfig config =
      proxy::ParseProxyConfig([&](const char* key, const char* def) { return ReadIni(iniPath, "php", key, def); });
  config.logHosts = proxy::IniSwitchOn(ReadIni(iniPath, "log", "hosts", "0"));
  return config;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  static FileLog log(CorvalenDataFolder(), "proxy");
  std::string folder = GetProgramDir();
  if (folder.empty()) {
    log.Write("cannot find the proxy's own folder");
    return 1;
  }
  static proxy::ProxyConfig config = LoadConfig(folder + "\\proxy.ini");
  if (!config.problem.empty()) log.Write("proxy.ini: " + config.problem);
  if (!config.enable) {
    log.Write("proxy.ini disables the proxy (enable = 0): not starting");
    return 0;
  }
  // The local CA for HTTPS: loaded, or made and then kept in the user's
  // application-data folder, at the first CONNECT or CA page. Without it plain
  // HTTP still works.
  static proxy::tls::ProxyTls tls;
  static proxy::WinSessionPlatform platform(config, &tls, log);
  static proxy::SessionHost host(config, platform, log, kClientTimeoutMs);

  std::string listenText = config.listenIp + ":" + std::to_string(config.listenPort);
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    log.Write("Winsock cannot start");
    return 1;
  }
  proxy::Socket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!listener) {
    log.Write("cannot make the listening socket (error " + std::to_string(WSAGetLastError()) + ")");
    return 1;
  }
  // Exclusive use: a second proxy on the same address must fail, not share it.
  BOOL exclusive = TRUE;
  setsockopt(listener.Get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(config.listenPort);
  if (inet_pton(AF_INET, config.listenIp.c_str(), &addr.sin_addr) != 1) return 1;
  if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener.Get(), SOMAXCONN) != 0) {
    log.Write("cannot listen on " + listenText + " (error " + std::to_string(WSAGetLastError()) +
              "; is another proxy running there?)");
    return 2;
  }
  if (!host.Start()) return 1;
  log.Write(
      "started: listening on " + listenText + ", fetch server " +
      (config.fetchServerValid ? config.fetchUrl.scheme + "://" + config.fetchUrl.host : std::string("none usable")));

  host.Run(listener.Get(), kMaxClients);
}
