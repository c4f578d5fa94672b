/*
 * Builds and splits the text of the CA store, which is a PEM certificate followed at once by the
 * sealed key as a PEM block under its own label. ComposeCaStore appends the key block that
 * DerToPem produces to the certificate text. ParseCaStore checks that the text starts with the
 * certificate, cuts it just after the first end marker and passes the rest to DecodeKeyBlock,
 * which must consume that rest entirely.
 */
#include "package/proxy/tls/ca_store.h"

#include <mbedtls/pem.h>

#include "package/proxy/tls/der_patch.h"
#include "package/proxy/tls/mbed_error.h"

namespace proxy::tls {
namespace {

constexpr char kCertBegin[] = "-----BEGIN CERTIFICATE-----\n";
constexpr char kCertEnd[] = "-----END CERTIFICATE-----\n";
constexpr char kKeyLabel[] = "CORVALEN SEALED KEY";
constexpr char kKeyBegin[] = "-----BEGIN CORVALEN SEALED KEY-----";
constexpr char kKeyEnd[] = "-----END CORVALEN SEALED KEY-----";

// The base64 body of the one sealed key block that makes up all of `block`.
bool DecodeKeyBlock(const std::string& block, std::string& sealedKey, std::string& error) {
  // The PEM reader sets this to the number of input bytes it consumed, so any text left after the
  // key block can be refused.
  size_t used = 0;
  mbedtls_pem_context pem;
  mbedtls_pem_init(&pem);
  int rc = mbedtls_pem_read_buffer(&pem, kKeyBegin, kKeyEnd, reinterpret_cast<const unsigned char*>(block.c_str()),
                                   nullptr, 0, &used);
  // The decoded bytes live in pem.buf, which mbedtls_pem_free releases, so they are copied out
  // first.
  if (rc == 0) sealedKey.assign(reinterpret_cast<const char*>(pem.buf), pem.buflen);
  mbedtls_pem_free(&pem);
  if (rc != 0) {
    error = MbedError("reading the sealed CA key", rc);
    return false;
  }
  if (used != block.size() || sealedKey.empty()) {
    error = "the CA store holds more than its certificate and sealed key";
    return false;
  }
  return true;
}

}  // namespace

bool ComposeCaStore(const std::string& certPem, const std::string& sealedKey, std::string& text, std::string& error) {
  std::string keyBlock;
  int rc = DerToPem(sealedKey, kKeyLabel, keyBlock);
  if (rc != 0) {
    error = MbedError("encoding the sealed CA key", rc);
    return false;
  }
  text = certPem + keyBlock;
  return true;
}

bool ParseCaStore(const std::string& text, std::string& certPem, std::string& sealedKey, std::string& error) {
  size_t end = text.find(kCertEnd);
  // The certificate must start at byte 0. Only the first end marker closes it, so a second
  // certificate would sit where the key block should be and be refused below.
  if (text.compare(0, sizeof kCertBegin - 1, kCertBegin) != 0 || end == std::string::npos) {
    error = "the CA store does not begin with the CA certificate";
    return false;
  }
  // Subtracting 1 from sizeof drops the terminating NUL, so `end` points just past the marker's
  // newline.
  end += sizeof kCertEnd - 1;
  std::string rest = text.substr(end);
  if (rest.compare(0, sizeof kKeyBegin - 1, kKeyBegin) != 0) {
    error = "the CA store holds no sealed key after the certificate";
    return false;
  }
  if (!DecodeKeyBlock(rest, sealedKey, error)) return false;
  certPem = text.substr(0, end);
  return true;
}

}  // namespace proxy::tls
