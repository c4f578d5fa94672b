// Absolute http and https URLs and the hosts RFC 3986 allows in them, as the
// proxy meets them in request targets and its fetch-server setting.
// Portable: no Windows header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace proxy {

struct UrlParts {
  std::string scheme;  // lower case: "http" or "https"
  std::string host;    // as written; IPv6 literals keep their brackets
  uint16_t port = 0;   // the scheme's default when not written
  std::string path;    // from the first '/', with the query; "/" when empty
};
// A host as RFC 3986 writes it: a reg-name (which takes in IPv4 addresses)
// or an IPv6 address in brackets.
bool IsUriHost(std::string_view host);
// Parses an absolute http or https URL (no user info, no fragment); its
// host[:port] by the rule of common/host_port.h.
bool ParseAbsoluteUrl(std::string_view url, UrlParts& out);

}  // namespace proxy
