// Repairs certificates as mbedTLS 2.28 writes them. Portable.
//
// mbedTLS writes the ecdsa-with-SHA256 algorithm identifier with NULL
// parameters, which RFC 5758 forbids and Chromium's certificate parser
// refuses (ERR_CERT_INVALID). So the certificate is taken apart, the
// identifier written without parameters, and the signed part signed again.
#pragma once

#include <mbedtls/pk.h>

#include <string>

namespace proxy::tls {

// `cert` is the DER certificate as mbedTLS wrote it; `out` receives it with
// both algorithm identifiers fixed and a new signature by `issuerKey`.
// 0 or an mbedTLS error code.
int ResignWithoutNullParameters(const std::string& cert, mbedtls_pk_context* issuerKey, std::string& out);

// DER to PEM under "-----BEGIN LABEL-----". 0 or an mbedTLS error code.
int DerToPem(const std::string& der, const char* label, std::string& pem);

}  // namespace proxy::tls
