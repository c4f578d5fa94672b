// The HTTPS tunnel of a browser connection: a CONNECT to host:port is
// answered with 200, then TLS is brought up towards the browser with a
// certificate for the host from the local CA, and the requests inside stand
// for https:// URLs of that host. Portable: TLS and the CA come in through
// HttpsEnd (tls/ on Windows, fakes in the unit tests).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "package/proxy/http/request_target.h"
#include "package/proxy/session/client_input.h"
#include "package/proxy/session/client_stream.h"
#include "package/proxy/session/proxy_pages.h"

namespace proxy {

// What the CA pages show.
struct LocalCaView {
  std::string certPem;
  std::string fingerprint;  // SHA-256, as the page prints it
  std::string folder;       // where the key is kept
};

enum class TlsStart {
  kOk,
  kNotTls,  // the browser's first bytes are not a TLS handshake
  kFailed,  // the handshake failed or the browser left (`error` says which)
};

// TLS with the browser for one CONNECT host.
class TlsSite {
 public:
  virtual ~TlsSite() = default;
  // Takes `client` over (replaced by the TLS stream on kOk; left as it was
  // otherwise). `pending`: bytes the browser sent behind the CONNECT head.
  virtual TlsStart Accept(std::unique_ptr<ClientStream>& client, std::string pending, std::string& error) = 0;
  // After kOk: the protocol agreed on in ALPN ("h2", "http/1.1"), empty
  // when the browser offered none.
  virtual std::string Protocol() const { return {}; }
};

// The local CA and site certificates.
class HttpsEnd {
 public:
  virtual ~HttpsEnd() = default;
  // Null when there is no CA; Problem() says why.
  virtual const LocalCaView* Ca() const = 0;
  virtual std::string Problem() const = 0;
  // The certificate for a CONNECT host; null with `error` when the name is refused.
  virtual std::unique_ptr<TlsSite> Site(const std::string& host, std::string& error) = 0;
};

class HttpsTunnel {
 public:
  // Brings the tunnel up for a CONNECT to `target` (`written` as the
  // request line has it); `client` becomes the TLS stream, which takes over
  // what the browser sent behind the CONNECT head from `input`. `https`
  // null: no TLS layer. False with `failure` otherwise.
  bool Open(const RequestTarget& target, std::string_view written, HttpsEnd* https,
            std::unique_ptr<ClientStream>& client, ClientInput& input, Failure& failure);
  bool IsOpen() const { return !host_.empty(); }
  // The CONNECT host as written; empty before the tunnel is open.
  const std::string& Host() const { return host_; }
  uint16_t Port() const { return port_; }
  // The browser chose HTTP/2 in the TLS handshake.
  bool Http2() const { return http2_; }
  // The URL a request inside the tunnel stands for (see TunnelRequestUrl);
  // `target` becomes that absolute URL.
  bool Resolve(RequestTarget& target, std::string_view written, std::string& url, std::string& error) const;

 private:
  std::string host_;
  uint16_t port_ = 0;
  bool http2_ = false;
};

}  // namespace proxy
