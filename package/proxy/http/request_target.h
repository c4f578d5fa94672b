// A request's target, parsed once when its head is in and carried with the
// exchange from then on: which of the four forms of RFC 9112 (section 3.2)
// it has and, for the forms that name a site, its parts. Portable.
#pragma once

#include <cstdint>
#include <string_view>

#include "package/proxy/http/uri.h"

namespace proxy {

struct RequestTarget {
  enum class Form {
    kOrigin,     // "/path?query", as a browser sends it to a web server (or to a TLS tunnel's far end)
    kAbsolute,   // "http://host:port/path", as a browser sends it to a proxy
    kAuthority,  // "host:port", the target of a CONNECT
    kOther,      // "*" and anything unusable
  };
  Form form = Form::kOther;
  // kAbsolute: every part. kOrigin: the path (with the query). kAuthority:
  // the host (as written) and the port.
  UrlParts parts;
};

RequestTarget ParseRequestTarget(std::string_view target);

// "host:port" of a CONNECT request ("[v6]:port" for IPv6); the port must be
// there and lie in 1..65535. The host comes back as written.
bool ParseConnectTarget(std::string_view target, std::string& host, uint16_t& port);

}  // namespace proxy
