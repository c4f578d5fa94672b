#include "package/proxy/tls/tls_server_policy.h"

#include "package/proxy/tls/mbed_error.h"
#include "package/proxy/tls/tls_random.h"

namespace proxy::tls {
namespace {

// The server's order decides. Where mbedTLS's GCM runs on CNG (the Windows
// build, gcm_cng/), AES-GCM records encrypt more than ten times as fast as
// ChaCha20-Poly1305, so AES-GCM comes first. With mbedTLS's own GCM (whose
// GCM part goes 16 bytes at a time through the generic cipher layer)
// ChaCha20-Poly1305 is about 1.4 times as fast, so it comes first there.
const int kSuites[] = {
#if defined(MBEDTLS_GCM_ALT)
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
#else
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
#endif
    0,
};

// HTTP/2 first: a page's requests then share one connection and go to the
// fetch server at once (session/h2_connection.h). mbedTLS picks by this order.
const char* kAlpn[] = {"h2", "http/1.1", nullptr};
const char* kAlpnHttp11[] = {"http/1.1", nullptr};

// The server's order decides the key exchange group. X25519 comes first,
// as browsers prefer it; in the Windows build it runs on the Everest
// (HACL*) code, where a key share costs under a tenth of mbedTLS's P-256
// (0.07-0.2 ms against 1.5-3 ms under Wine on a busy machine).
const mbedtls_ecp_group_id kCurves[] = {MBEDTLS_ECP_DP_CURVE25519, MBEDTLS_ECP_DP_SECP256R1, MBEDTLS_ECP_DP_SECP384R1,
                                        MBEDTLS_ECP_DP_NONE};

}  // namespace

bool ConfigureTlsServer(mbedtls_ssl_config& conf, mbedtls_x509_crt& chain, mbedtls_pk_context& key,
                        SessionTickets& tickets, bool offerHttp2, std::string& error) {
  int rc = mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                       MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc == 0) {
    mbedtls_ssl_conf_rng(&conf, TlsRandomCallback, nullptr);
    mbedtls_ssl_conf_min_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_ciphersuites(&conf, kSuites);
    mbedtls_ssl_conf_curves(&conf, kCurves);
    tickets.Serve(conf);
    rc = mbedtls_ssl_conf_alpn_protocols(&conf, offerHttp2 ? kAlpn : kAlpnHttp11);
  }
  if (rc == 0) rc = mbedtls_ssl_conf_own_cert(&conf, &chain, &key);
  if (rc != 0) error = MbedError("setting up the TLS server", rc);
  return rc == 0;
}

}  // namespace proxy::tls
