// What the proxy needs to carry HTTPS through the fetch server, apart from
// TLS itself: the https:// URL of a request made inside the tunnel, and the
// proxy's own pages that hand out the local CA (the CONNECT target itself is
// a request target: http/request_target.h). Portable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "package/proxy/http/request_target.h"

namespace proxy {

// "https://host" or "https://host:port" (the port only when it is not 443).
std::string HttpsOrigin(std::string_view host, uint16_t port);

// The URL a request inside a tunnel to host:port stands for: origin-form
// "/path?query" is appended to the tunnel's origin (and `target` becomes
// that absolute URL); an absolute https URL is taken as `written` when it
// names the same host and port. False with `error` otherwise (asterisk-form,
// authority-form, another site, a plain http URL).
bool TunnelRequestUrl(RequestTarget& target, std::string_view written, std::string_view host, uint16_t port,
                      std::string& url, std::string& error);

// The proxy's own pages, asked for either directly (origin-form, as a
// browser does for an address it does not proxy) or as an absolute URL of
// the proxy's own listen address:
//   "/" and "/ca"  a short page on trusting the local CA on Windows
//   "/ca.crt"      the CA certificate (PEM)
// Either way the address must name the proxy itself: its listen address, or
// "localhost" when that is 127.0.0.1, with the listen port (which may be left
// out only when it is 80). A direct request must carry such a Host
// (`hostHeader`, empty when absent): a web page whose name an attacker
// points at 127.0.0.1 (DNS rebinding) sends its own name there and gets no
// local page. "[::1]" never names the proxy: it listens on IPv4 only.
enum class LocalPage { kNone, kHelp, kCaCert };
LocalPage FindLocalPage(const RequestTarget& target, std::string_view hostHeader, std::string_view listenIp,
                        uint16_t listenPort);

// Complete responses. `headOnly` leaves the body out (HEAD), `close` adds
// "Connection: close". The help page is UTF-8 and says so.
std::string CaCertResponse(const std::string& certPem, bool headOnly, bool close);
std::string CaHelpResponse(std::string_view listenAddress, std::string_view fingerprint, std::string_view caFolder,
                           bool headOnly, bool close);

}  // namespace proxy
