// How the proxy's TLS server meets a browser: TLS 1.2, ECDHE-ECDSA with
// AEAD suites only, X25519 first for the key exchange, "h2" and "http/1.1"
// in ALPN, and session tickets. Portable.
#pragma once

#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <string>

#include "package/proxy/tls/session_tickets.h"

namespace proxy::tls {

// Readies `conf` (initialised, not yet set up) as a server presenting
// `chain` with `key`. All of them must outlive `conf`. `offerHttp2` false:
// "http/1.1" only (a server that speaks nothing else). False with `error`.
bool ConfigureTlsServer(mbedtls_ssl_config& conf, mbedtls_x509_crt& chain, mbedtls_pk_context& key,
                        SessionTickets& tickets, bool offerHttp2, std::string& error);

}  // namespace proxy::tls
