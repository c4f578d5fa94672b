#include "common/host_port.h"

#include "common/decimal.h"

bool ParsePort(std::string_view text, uint16_t& port) {
  uint64_t value = 0;
  if (text.size() > 5 || !ParseDecimal(text, 65535, value) || value == 0) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

namespace {

// Where the host ends: after the "]" of a bracketed literal, else at the
// first colon. npos when the text has no such end.
size_t HostEnd(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    return close == std::string_view::npos ? close : close + 1;
  }
  return text.find(':') == std::string_view::npos ? text.size() : text.find(':');
}

}  // namespace

bool SplitHostPort(std::string_view text, PortRule rule, HostPort& out) {
  const size_t hostEnd = HostEnd(text);
  if (hostEnd == 0 || hostEnd == std::string_view::npos) return false;
  HostPort split;
  split.host = text.substr(0, hostEnd);
  const std::string_view after = text.substr(hostEnd);
  if (!after.empty()) {
    if (after.front() != ':' || !ParsePort(after.substr(1), split.port)) return false;
    split.hasPort = true;
  }
  if (rule == PortRule::kRequired && !split.hasPort) return false;
  out = split;
  return true;
}
