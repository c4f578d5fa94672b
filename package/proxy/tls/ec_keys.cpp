/*
 * Makes, parses, writes and warms up P-256 keys as mbedTLS pk contexts, held in shared pointers
 * that free them.
 */
#include "package/proxy/tls/ec_keys.h"

#include <mbedtls/ecp.h>

#include <vector>

#include "package/proxy/tls/mbed_error.h"
#include "package/proxy/tls/tls_random.h"

namespace proxy::tls {
namespace {

// The deleter frees the mbedTLS state and then the struct; init runs first, so that free is valid
// even when a later setup or parse fails.
PkPtr NewPk() {
  PkPtr pk(new mbedtls_pk_context, [](mbedtls_pk_context* p) {
    mbedtls_pk_free(p);
    delete p;
  });
  mbedtls_pk_init(pk.get());
  return pk;
}

}  // namespace

PkPtr GenerateKey(std::string& error) {
  PkPtr pk = NewPk();
  int rc = mbedtls_pk_setup(pk.get(), mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
  // Generation runs only if setup succeeded, so that mbedtls_pk_ec reaches an EC key.
  if (rc == 0) rc = mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(*pk), TlsRandomCallback, nullptr);
  if (rc != 0) {
    error = MbedError("EC key generation", rc);
    return nullptr;
  }
  return pk;
}

PkPtr ParseKey(const std::string& pem, std::string& error) {
  PkPtr pk = NewPk();
  int rc =
      mbedtls_pk_parse_key(pk.get(), reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1, nullptr, 0);
  if (rc != 0) {
    error = MbedError("reading the private key", rc);
    return nullptr;
  }
  return pk;
}

bool KeyPem(mbedtls_pk_context* pk, std::string& pem, std::string& error) {
  std::vector<unsigned char> buf(4096);
  int rc = mbedtls_pk_write_key_pem(pk, buf.data(), buf.size());
  if (rc != 0) {
    error = MbedError("writing the key", rc);
    return false;
  }
  pem.assign(reinterpret_cast<const char*>(buf.data()));
  return true;
}

bool WarmUp(mbedtls_pk_context* pk) {
  // Any hash will do, because the signature is thrown away.
  unsigned char hash[32] = {1};
  unsigned char sig[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
  size_t len = 0;
  return mbedtls_pk_sign(pk, MBEDTLS_MD_SHA256, hash, sizeof hash, sig, &len, TlsRandomCallback, nullptr) == 0;
}

}  // namespace proxy::tls
