/*
 * Checks hosts against the RFC 3986 host rules and splits absolute http and https URLs into
 * scheme, host, port and path. ParseAbsoluteUrl refuses other schemes, user info and fragments. It
 * leaves the host:port split to SplitHostPort and checks the host's characters with IsUriHost.
 */
#include "package/proxy/http/uri.h"

#include "common/ascii_case.h"
#include "common/hex.h"
#include "common/host_port.h"
#include "common/ip_literal.h"

namespace proxy {
namespace {

bool IsRegNameChar(unsigned char c) {
  const bool unreserved = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' || c == '.' ||
                          c == '_' || c == '~';
  const bool subDelim = std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
  return unreserved || subDelim;
}

// 80 for http, 443 for https, 0 for any other scheme.
uint16_t DefaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

}  // namespace

bool IsUriHost(std::string_view host) {
  std::string bytes;
  if (host.empty()) return false;
  if (host.front() == '[') return ParseBracketedIpv6(host, bytes);
  // reg-name (an IPv4 address is one too): unreserved, sub-delims, %HH.
  for (size_t i = 0; i < host.size(); ++i) {
    if (IsRegNameChar(static_cast<unsigned char>(host[i]))) continue;
    // A percent escape needs two hex digits after '%': "%41" passes, while a "%4" at the end
    // fails.
    if (host[i] == '%' && i + 2 < host.size() && HexDigitValue(host[i + 1]) >= 0 && HexDigitValue(host[i + 2]) >= 0) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

bool ParseAbsoluteUrl(std::string_view url, UrlParts& out) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = AsciiLowered(url.substr(0, sep));
  const uint16_t defaultPort = DefaultPort(scheme);
  // DefaultPort's zero also refuses every scheme but http and https.
  if (defaultPort == 0) return false;
  const std::string_view rest = url.substr(sep + 3);
  const size_t slash = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // User info ('@' in the authority) and any fragment are refused, not stripped.
  if (authority.find('@') != std::string_view::npos || path.find('#') != std::string_view::npos) return false;
  HostPort hostPort;
  if (!SplitHostPort(authority, PortRule::kOptional, hostPort) || !IsUriHost(hostPort.host)) return false;
  out.scheme = scheme;
  out.host = std::string(hostPort.host);
  out.port = hostPort.hasPort ? hostPort.port : defaultPort;
  out.path.clear();
  if (path.empty() || path.front() == '?') out.path.push_back('/');
  out.path.append(path);
  return true;
}

}  // namespace proxy
