/*
 * Serves a local page once the method is GET or HEAD and a CA is loaded: the certificate for
 * kCaCert, and the help page for any other page value.
 */
#include "package/proxy/session/local_pages.h"

#include <string>

#include "common/ascii_case.h"

namespace proxy {

bool ServeLocalPage(LocalPage page, const RequestHead& request, bool close, const ProxyConfig& config, HttpsEnd* https,
                    ClientStream& client, Failure& failure) {
  // Method names match in any case. HEAD gets the same headers as GET without the body.
  bool headOnly = EqualsNoCase(request.method, "HEAD");
  if (!headOnly && !EqualsNoCase(request.method, "GET")) {
    failure = Failure{Fault::kMethodNotAllowed, "only GET and HEAD", {}};
    return false;
  }
  const LocalCaView* ca = https ? https->Ca() : nullptr;
  if (!ca) {
    failure = Failure{Fault::kNoLocalCa, https ? https->Problem() : std::string("none"), {}};
    return false;
  }
  std::string listen = config.listenIp + ":" + std::to_string(config.listenPort);
  std::string response = page == LocalPage::kCaCert
                             ? CaCertResponse(ca->certPem, headOnly, close)
                             : CaHelpResponse(listen, ca->fingerprint, ca->folder, headOnly, close);
  if (!client.Send(response)) {
    failure = Failure{Fault::kBrowserLeft, "the browser left", {}};
    return false;
  }
  return true;
}

}  // namespace proxy
