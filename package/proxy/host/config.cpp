/*
 * Builds a ProxyConfig from key lookups passed in as `read`: each value that cannot be used keeps
 * its default and appends a reason to `problem`, each ending in "; ". The fetch server text is
 * split into a URL and a channel key, then the URL is parsed; the listen address must be an IPv4
 * literal with a port.
 */
#include "package/proxy/host/config.h"

#include "common/ascii_case.h"
#include "common/decimal.h"
#include "common/host_port.h"
#include "common/ip_literal.h"
#include "package/proxy/http/message_head.h"
#include "package/proxy/seal/channel_key.h"

namespace proxy {

ProxyConfig ParseProxyConfig(const std::function<std::string(const char*, const char*)>& read) {
  ProxyConfig c;
  std::string enable(TrimOws(read("enable", "1")));
  // On unless the value is "0", "false", "no" or "off" (any case), so an unknown word such as
  // "maybe" leaves the proxy enabled, unlike IniSwitchOn, which is off unless it reads as on.
  c.enable =
      !(enable == "0" || EqualsNoCase(enable, "false") || EqualsNoCase(enable, "no") || EqualsNoCase(enable, "off"));
  std::string listen(TrimOws(read("listen", "127.0.0.1:8088")));
  if (!ParseListenAddress(listen, c.listenIp, c.listenPort)) {
    c.problem += "listen address \"" + listen + "\" not usable; ";
    c.listenIp = "127.0.0.1";
    c.listenPort = 8088;
  }
  c.fetchServer = std::string(TrimOws(read("fetchserver", "")));
  std::string url, keyProblem;
  bool keyUsable = seal::SplitChannelKey(c.fetchServer, url, c.channelKey, keyProblem);
  if (!keyUsable) c.problem += keyProblem + "; ";
  if (!url.empty() && url.find("://") == std::string::npos) url = "http://" + url;
  c.fetchServerValid = keyUsable && !url.empty() && ParseAbsoluteUrl(url, c.fetchUrl);
  if (!c.fetchServerValid) c.problem += "fetch server address \"" + c.fetchServer + "\" not usable; ";
  c.password = read("password", "");
  uint64_t seconds = 0;
  std::string timeout(TrimOws(read("timeout", "30")));
  // "30" gives 30000 ms; "0" or text ParseDecimal rejects keeps the default of 30000.
  if (ParseDecimal(timeout, 3600, seconds) && seconds >= 1) {
    c.timeoutMs = static_cast<uint32_t>(seconds * 1000);
  } else {
    c.problem += "timeout \"" + timeout + "\" not usable; ";
  }
  return c;
}

bool ParseListenAddress(std::string_view text, std::string& ip, uint16_t& port) {
  HostPort hostPort;
  std::string bytes;
  // The parsed bytes only check that the host is an IPv4 literal; the host text itself is what
  // gets stored.
  if (!SplitHostPort(TrimOws(text), PortRule::kRequired, hostPort) || !ParseIpv4Literal(hostPort.host, bytes))
    return false;
  ip.assign(hostPort.host);
  port = hostPort.port;
  return true;
}

bool IniSwitchOn(std::string_view value) {
  value = TrimOws(value);
  return value == "1" || EqualsNoCase(value, "true") || EqualsNoCase(value, "yes") || EqualsNoCase(value, "on");
}

}  // namespace proxy
