// The EC P-256 keys of the CA and of site certificates. Portable.
#pragma once

#include <mbedtls/pk.h>

#include <memory>
#include <string>

namespace proxy::tls {

using PkPtr = std::shared_ptr<mbedtls_pk_context>;

// A fresh P-256 key; null with `error` on failure.
PkPtr GenerateKey(std::string& error);
// A private key from PEM; null with `error` on failure.
PkPtr ParseKey(const std::string& pem, std::string& error);
bool KeyPem(mbedtls_pk_context* pk, std::string& pem, std::string& error);

// One signature right away: mbedTLS keeps the key's precomputed base-point
// table in the key on first use, so after this the key is only read, and
// concurrent handshakes may sign with it.
bool WarmUp(mbedtls_pk_context* pk);

}  // namespace proxy::tls
