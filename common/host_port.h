// "host", "host:port", "[v6]" and "[v6]:port", as absolute URLs, CONNECT
// targets, Host fields and the proxy's listen setting write them. Portable.
//
// This splits; what a host may be is the caller's rule (a URI host, a DNS
// name, an IPv4 address). A port is 1..5 ASCII digits (leading zeros
// allowed) of a value in 1..65535: no sign, no space, nothing that wraps.
#pragma once

#include <cstdint>
#include <string_view>

struct HostPort {
  std::string_view host;  // as written, an IPv6 literal with its brackets; never empty
  bool hasPort = false;
  uint16_t port = 0;  // 0 when no port was written
};

enum class PortRule { kOptional, kRequired };

// Refuses an empty host, a colon in a host outside brackets, a "[" without
// its "]", anything after "]" but ":port", a colon with no port after it, a
// port outside the rule above, and a missing port where it is required.
bool SplitHostPort(std::string_view text, PortRule rule, HostPort& out);

// A port as above, on its own.
bool ParsePort(std::string_view text, uint16_t& port);
