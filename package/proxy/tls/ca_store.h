// The text of the file that keeps the local CA: its certificate and its
// private key, the key sealed by the platform (on Windows, the user's data
// protection), both in one file so that they are always written, replaced
// and read together. Portable: the sealing is the caller's.
//
//   -----BEGIN CERTIFICATE-----          the CA certificate, as served at /ca.crt
//   -----BEGIN CORVALEN SEALED KEY-----  the sealed bytes of the key's PEM
#pragma once

#include <string>

namespace proxy::tls {

// The store's text; false with `error` when it cannot be encoded.
bool ComposeCaStore(const std::string& certPem, const std::string& sealedKey, std::string& text, std::string& error);

// Takes the store's text apart: exactly one certificate block, then exactly
// one sealed key block, and nothing else (a plain private key is refused).
// False with `error` otherwise.
bool ParseCaStore(const std::string& text, std::string& certPem, std::string& sealedKey, std::string& error);

}  // namespace proxy::tls
