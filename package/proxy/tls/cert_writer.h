// Writes X.509 v3 certificates (the CA's and the sites') with mbedTLS.
// Portable.
#pragma once

#include <mbedtls/pk.h>

#include <ctime>
#include <string>

namespace proxy::tls {

// The broken-down UTC time of `t`.
std::tm UtcTime(std::time_t t);
// "YYYYMMDDhhmmss" in UTC, the form mbedTLS takes for validity.
std::string X509Time(std::time_t t);

struct CertFields {
  std::string subject;  // "CN=...,O=..."
  std::string issuer;
  mbedtls_pk_context* subjectKey = nullptr;
  mbedtls_pk_context* issuerKey = nullptr;
  std::time_t notBefore = 0, notAfter = 0;
  bool ca = false;             // CA: keyCertSign + cRLSign, pathlen 0; else digitalSignature; both serverAuth
  std::string subjectAltName;  // DER, leaf only
};

// The certificate as PEM, with a random 16-byte serial number and
// ecdsa-with-SHA256 written as Chromium accepts it. False with `error`.
bool WriteCert(const CertFields& fields, std::string& pem, std::string& error);

}  // namespace proxy::tls
