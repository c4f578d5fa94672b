// How the proxy's TLS server meets a browser: TLS 1.2, ECDHE-ECDSA with
// AEAD suites only, X25519 first for the key exchange, "http/1.1" as the
// only ALPN protocol, and session tickets. Portable.
#pragma once

#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <string>

#include "package/proxy/tls/session_tickets.h"

namespace proxy::tls {

// Readies `conf` (initialised, not yet set up) as a server presenting
// `chain` with `key`. All of them must outlive `conf`. False with `error`.
bool ConfigureTlsServer(mbedtls_ssl_config& conf, mbedtls_x509_crt& chain, mbedtls_pk_context& key,
                        SessionTickets& tickets, std::string& error);

}  // namespace proxy::tls
