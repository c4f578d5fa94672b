/*
 * Supplies the Windows services a browser session reaches through SessionPlatform: the
 * fetch-server leg, spill files, random bytes, clocks, buffers, the log and the HTTPS end. The
 * platform builds the upstream settings from the config once, gives them to the connection pool,
 * and makes each upstream from both, wrapped to pass sealed when a channel key is set. The HTTPS
 * end reads the local CA from the proxy's TLS state once and makes a WinTlsSite per intercepted
 * host, which turns the browser's plain stream into a TLS stream.
 */
#include "package/proxy/host/session_win.h"

#include <windows.h>
#include <winsock2.h>

#include <ctime>
#include <mutex>
#include <optional>

#include "common/random_bytes.h"
#include "package/proxy/fetch/sealed_upstream.h"
#include "package/proxy/fetch/upstream_win.h"
#include "package/proxy/seal/sealed_stream.h"
#include "package/proxy/tls/tls_client_stream_win.h"

namespace proxy {
namespace {

class WinTlsSite final : public TlsSite {
 public:
  explicit WinTlsSite(std::shared_ptr<const tls::SiteCert> cert) : cert_(std::move(cert)) {}

  // `pending` holds bytes already read from the browser, so the TLS stream sees the handshake from
  // its first byte. On failure the plain stream goes back into `client`, so after kNotTls the
  // caller still holds the connection unchanged; on success `client` becomes the TLS stream and
  // the ALPN result is kept for Protocol().
  TlsStart Accept(std::unique_ptr<ClientStream>& client, std::string pending, std::string& error) override {
    auto stream = std::make_unique<tls::TlsClientStream>(std::move(client), std::move(pending));
    tls::TlsAccept accepted = stream->Accept(cert_);
    if (accepted != tls::TlsAccept::kOk) {
      error = stream->Error();
      client = stream->ReleasePlain();
      return accepted == tls::TlsAccept::kNotTls ? TlsStart::kNotTls : TlsStart::kFailed;
    }
    protocol_ = stream->AlpnProtocol();
    client = std::move(stream);
    return TlsStart::kOk;
  }
  std::string Protocol() const override { return protocol_; }

 private:
  std::shared_ptr<const tls::SiteCert> cert_;
  std::string protocol_;
};

// The local CA as the sessions see it, taken from the proxy's TLS state on
// first use (the state loads the CA then).
class WinHttpsEnd final : public HttpsEnd {
 public:
  explicit WinHttpsEnd(tls::ProxyTls* tls) : tls_(tls) {}
  const LocalCaView* Ca() const override {
    // call_once runs this once for all threads; if the TLS state is not ready at that first call,
    // ca_ stays empty and every later call returns null.
    std::call_once(viewed_, [this] {
      if (tls_ && tls_->Ready()) ca_ = LocalCaView{tls_->Ca().CertPem(), tls_->Ca().Fingerprint(), tls_->CaFolder()};
    });
    return ca_ ? &*ca_ : nullptr;
  }
  std::string Problem() const override { return tls_ ? tls_->Problem() : std::string("none"); }
  std::unique_ptr<TlsSite> Site(const std::string& host, std::string& error) override {
    if (!tls_ || !tls_->Ready()) {
      error = Problem();
      return nullptr;
    }
    // Get fills `error` itself when it yields no certificate.
    std::shared_ptr<const tls::SiteCert> cert = tls_->Sites().Get(host, error);
    if (!cert) return nullptr;
    return std::make_unique<WinTlsSite>(std::move(cert));
  }

 private:
  tls::ProxyTls* tls_;
  mutable std::once_flag viewed_;
  mutable std::optional<LocalCaView> ca_;
};

// The leg's settings; on a sealed channel the POST says it is sealed.
UpstreamSettings LegSettings(const ProxyConfig& config) {
  UpstreamSettings settings;
  settings.url = config.fetchUrl;
  settings.responseTimeoutMs = config.timeoutMs;
  if (!config.channelKey.empty()) settings.contentType = std::string(seal::kSealedContentType);
  return settings;
}

}  // namespace

// connections_ is built from upstream_, which the header declares before it, so upstream_ is
// already filled when the pool receives it.
WinSessionPlatform::WinSessionPlatform(const ProxyConfig& config, tls::ProxyTls* tls, LogSink& log)
    : upstream_(LegSettings(config)),
      channelKey_(config.channelKey),
      connections_(upstream_),
      https_(std::make_unique<WinHttpsEnd>(tls)),
      log_(log) {}

WinSessionPlatform::~WinSessionPlatform() = default;

// On a sealed channel the envelope and the answer pass sealed.
std::unique_ptr<Upstream> WinSessionPlatform::NewUpstream() {
  std::unique_ptr<Upstream> plain = MakeUpstream(upstream_, connections_, buffers_);
  // A non-empty channel key wraps the plain upstream in the sealed one; an empty key returns it as
  // is.
  return channelKey_.empty() ? std::move(plain) : MakeSealedUpstream(std::move(plain), channelKey_, *this);
}

bool WinSessionPlatform::Random(void* p, size_t n) { return RandomBytes(p, n); }

int64_t WinSessionPlatform::Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Milliseconds since the system started; 64 bits, so it does not wrap while the process runs.
uint64_t WinSessionPlatform::TickMs() { return GetTickCount64(); }

}  // namespace proxy
