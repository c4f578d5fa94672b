#include "package/proxy/http/request_target.h"

#include <string>

namespace proxy {

bool ParsePort(std::string_view text, uint16_t& port) {
  uint64_t value = 0;
  if (text.size() > 5 || !ParseDecimal(text, value) || value == 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

bool ParseConnectTarget(std::string_view target, std::string& host, uint16_t& port) {
  size_t colon;
  if (!target.empty() && target[0] == '[') {
    size_t close = target.find(']');
    if (close == std::string_view::npos || close + 1 >= target.size() || target[close + 1] != ':') return false;
    colon = close + 1;
  } else {
    colon = target.rfind(':');
    if (colon == std::string_view::npos || target.substr(0, colon).find(':') != std::string_view::npos) return false;
  }
  if (colon == 0 || !ParsePort(target.substr(colon + 1), port) || !IsUriHost(target.substr(0, colon))) return false;
  host.assign(target.substr(0, colon));
  return true;
}

// The forms cannot be mistaken for one another: an absolute URL has "://",
// which no host:port has, and only the origin form starts with '/'.
RequestTarget ParseRequestTarget(std::string_view target) {
  RequestTarget out;
  if (!target.empty() && target[0] == '/') {
    out.form = RequestTarget::Form::kOrigin;
    out.parts.path.assign(target);
  } else if (ParseAbsoluteUrl(target, out.parts)) {
    out.form = RequestTarget::Form::kAbsolute;
  } else if (ParseConnectTarget(target, out.parts.host, out.parts.port)) {
    out.form = RequestTarget::Form::kAuthority;
  } else {
    out.parts = UrlParts();
  }
  return out;
}

}  // namespace proxy
