#include "package/proxy/http/request_target.h"

#include <string>

#include "common/host_port.h"

namespace proxy {

bool ParseConnectTarget(std::string_view target, std::string& host, uint16_t& port) {
  HostPort hostPort;
  if (!SplitHostPort(target, PortRule::kRequired, hostPort) || !IsUriHost(hostPort.host)) return false;
  host.assign(hostPort.host);
  port = hostPort.port;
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
