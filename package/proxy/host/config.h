// The proxy's settings, read from section "php" of proxy.ini beside it.
// Portable: the INI reading itself is passed in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "package/proxy/http/uri.h"

namespace proxy {

struct ProxyConfig {
  bool enable = true;
  std::string listenIp = "127.0.0.1";
  uint16_t listenPort = 8088;
  std::string fetchServer;  // as written in the file
  bool fetchServerValid = false;
  UrlParts fetchUrl;           // without the key fragment
  std::string channelKey;      // the fetch server's public key (32 bytes); set: every exchange is sealed
  std::string password;        // empty: requests are not signed
  uint32_t timeoutMs = 30000;  // fetch server response time-out
  std::string problem;         // why a value was not usable (the default was kept)
  // [log] hosts = 1: failure lines name the site. Off by default, so that
  // the log of a seized computer does not tell where its user browsed.
  bool logHosts = false;
};

// `read(key, default)` returns the value of a key of section "php".
ProxyConfig ParseProxyConfig(const std::function<std::string(const char* key, const char* def)>& read);

// "a.b.c.d:port", as the listen key holds it: an IPv4 address (no leading
// zeros, which some parsers read as octal) and a port of 1..65535.
bool ParseListenAddress(std::string_view text, std::string& ip, uint16_t& port);

// An on/off value that is off unless it says on: "1", "true", "yes", "on".
bool IniSwitchOn(std::string_view value);

}  // namespace proxy
