#include "package/proxy/session/https_tunnel.h"

#include "package/proxy/session/https_requests.h"

namespace proxy {
namespace {

bool Fail(Failure& failure, Fault fault, std::string detail) {
  failure = Failure{fault, std::move(detail), {}};
  return false;
}

}  // namespace

bool HttpsTunnel::Open(const RequestTarget& target, std::string_view written, HttpsEnd* https,
                       std::unique_ptr<ClientStream>& client, ClientInput& input, Failure& failure) {
  if (IsOpen()) return Fail(failure, Fault::kBadRequest, "CONNECT inside a tunnel");
  if (target.form != RequestTarget::Form::kAuthority)
    return Fail(failure, Fault::kBadRequest, "CONNECT needs host:port, not \"" + std::string(written) + "\"");
  if (!https || !https->Ca()) {
    return Fail(failure, Fault::kHttpsUnavailable,
                "the proxy has no local certificate authority: " + (https ? https->Problem() : std::string("none")));
  }
  std::string error;
  // The certificate is asked for before the 200 goes out, so a refused name still gets an error
  // page instead of a tunnel.
  std::unique_ptr<TlsSite> site = https->Site(target.parts.host, error);
  if (!site) return Fail(failure, Fault::kBadRequest, error);
  if (!client->Send("HTTP/1.1 200 Connection established\r\n\r\n"))
    return Fail(failure, Fault::kBrowserLeft, "the browser left before TLS began");
  // Whatever the browser sent behind the CONNECT head is the start of TLS.
  switch (site->Accept(client, input.TakePending(), error)) {
    case TlsStart::kOk: break;
    case TlsStart::kNotTls:
      return Fail(failure, Fault::kNotTls,
                  "this proxy passes every request through a fetch server, so after CONNECT it takes only TLS "
                  "(https://); other protocols, such as plain WebSocket (ws://), cannot pass through it");
    default: return Fail(failure, Fault::kBrowserLeft, "TLS with the browser failed (certificate refused?): " + error);
  }
  host_ = target.parts.host;
  port_ = target.parts.port;
  // The flag is set only when ALPN agreed on "h2"; an empty protocol leaves it false.
  http2_ = site->Protocol() == "h2";
  return true;
}

bool HttpsTunnel::Resolve(RequestTarget& target, std::string_view written, std::string& url, std::string& error) const {
  return TunnelRequestUrl(target, written, host_, port_, url, error);
}

}  // namespace proxy
