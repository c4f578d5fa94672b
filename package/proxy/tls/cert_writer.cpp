/*
 * Builds one X.509 v3 certificate from CertFields with mbedTLS and returns it as PEM. WriteCert
 * sets the serial, keys, names, validity and extensions through a CertWriting, whose Run skips
 * every step after the first failure and remembers which step failed. mbedTLS then signs the DER,
 * ResignWithoutNullParameters rewrites its algorithm identifiers and signs it again with the
 * issuer key, and DerToPem encodes the result. The keys in CertFields are borrowed and must stay
 * valid through the call.
 */
#include "package/proxy/tls/cert_writer.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/oid.h>
#include <mbedtls/x509_crt.h>

#include <cstdio>
#include <vector>

#include "common/random_bytes.h"
#include "package/proxy/tls/der_patch.h"
#include "package/proxy/tls/mbed_error.h"
#include "package/proxy/tls/tls_random.h"

namespace proxy::tls {
namespace {

// Owns what mbedTLS needs while one certificate is written; each step runs
// only while the ones before it succeeded, and the first failure is named.
class CertWriting {
 public:
  // Both contexts are initialised here, so the destructor may free them whether or not any step
  // ran.
  CertWriting() {
    mbedtls_x509write_crt_init(&crt);
    mbedtls_mpi_init(&serial);
  }
  ~CertWriting() {
    mbedtls_mpi_free(&serial);
    mbedtls_x509write_crt_free(&crt);
  }
  CertWriting(const CertWriting&) = delete;
  CertWriting& operator=(const CertWriting&) = delete;

  // Runs `step` only while no earlier step has failed. `step_` is set after every step that runs,
  // so after a failure it names the failing step and stays put, and Error() reports that step.
  template <typename Step>
  void Run(const char* what, Step step) {
    if (rc_ != 0) return;
    rc_ = step();
    step_ = what;
  }
  bool Ok() const { return rc_ == 0; }
  std::string Error() const { return MbedError(step_, rc_); }

  mbedtls_x509write_cert crt;
  mbedtls_mpi serial;

 private:
  int rc_ = 0;
  const char* step_ = "";
};

// ExtKeyUsageSyntax ::= SEQUENCE { id-kp-serverAuth }
const unsigned char kServerAuth[] = {0x30, 0x0a, 0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};

void SetExtensions(const CertFields& fields, CertWriting& w) {
  mbedtls_x509write_cert* crt = &w.crt;
  // For the CA, a path length of 0 lets it sign only leaves; for a leaf, -1 writes no path length.
  w.Run("basic constraints",
        [&] { return mbedtls_x509write_crt_set_basic_constraints(crt, fields.ca ? 1 : 0, fields.ca ? 0 : -1); });
  w.Run("subject key identifier", [&] { return mbedtls_x509write_crt_set_subject_key_identifier(crt); });
  w.Run("authority key identifier", [&] { return mbedtls_x509write_crt_set_authority_key_identifier(crt); });
  w.Run("key usage", [&] {
    return mbedtls_x509write_crt_set_key_usage(
        crt, fields.ca ? MBEDTLS_X509_KU_KEY_CERT_SIGN | MBEDTLS_X509_KU_CRL_SIGN : MBEDTLS_X509_KU_DIGITAL_SIGNATURE);
  });
  // The CA too: a certificate chain is good only for the purposes every
  // certificate in it names, so the CA's key signs nothing a client would
  // take for code, mail or client authentication.
  w.Run("extended key usage", [&] {
    return mbedtls_x509write_crt_set_extension(crt, MBEDTLS_OID_EXTENDED_KEY_USAGE,
                                               MBEDTLS_OID_SIZE(MBEDTLS_OID_EXTENDED_KEY_USAGE), 0, kServerAuth,
                                               sizeof kServerAuth);
  });
  // The CA names no host, so only a leaf gets the subject alternative name, which the caller has
  // already DER-encoded; it is marked not critical.
  if (fields.ca) return;
  w.Run("subject alternative name", [&] {
    return mbedtls_x509write_crt_set_extension(
        crt, MBEDTLS_OID_SUBJECT_ALT_NAME, MBEDTLS_OID_SIZE(MBEDTLS_OID_SUBJECT_ALT_NAME), 0,
        reinterpret_cast<const unsigned char*>(fields.subjectAltName.data()), fields.subjectAltName.size());
  });
}

}  // namespace

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  return tm;
}

// For example, 0 gives "19700101000000"; the 32-byte buffer easily holds the 14 digits and the
// NUL.
std::string X509Time(std::time_t t) {
  std::tm tm = UtcTime(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

bool WriteCert(const CertFields& fields, std::string& pem, std::string& error) {
  CertWriting w;
  mbedtls_x509write_cert* crt = &w.crt;
  unsigned char serialBytes[16];
  w.Run("random serial",
        [&] { return RandomBytes(serialBytes, sizeof serialBytes) ? 0 : MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED; });
  // Clearing the top bit keeps the DER INTEGER positive without a leading zero byte, and setting
  // 0x40 keeps the first byte nonzero, so the serial is exactly 16 bytes: 0xC3 becomes 0x43 and
  // 0x05 becomes 0x45.
  serialBytes[0] = static_cast<unsigned char>((serialBytes[0] & 0x7f) | 0x40);  // positive, 16 bytes
  w.Run("serial", [&] { return mbedtls_mpi_read_binary(&w.serial, serialBytes, sizeof serialBytes); });
  mbedtls_x509write_crt_set_version(crt, MBEDTLS_X509_CRT_VERSION_3);
  mbedtls_x509write_crt_set_md_alg(crt, MBEDTLS_MD_SHA256);
  mbedtls_x509write_crt_set_subject_key(crt, fields.subjectKey);
  mbedtls_x509write_crt_set_issuer_key(crt, fields.issuerKey);
  w.Run("serial", [&] { return mbedtls_x509write_crt_set_serial(crt, &w.serial); });
  w.Run("validity", [&] {
    return mbedtls_x509write_crt_set_validity(crt, X509Time(fields.notBefore).c_str(),
                                              X509Time(fields.notAfter).c_str());
  });
  w.Run("subject name", [&] { return mbedtls_x509write_crt_set_subject_name(crt, fields.subject.c_str()); });
  w.Run("issuer name", [&] { return mbedtls_x509write_crt_set_issuer_name(crt, fields.issuer.c_str()); });
  // This must come after the keys are set, because the two key identifier extensions are computed
  // from the subject and issuer keys.
  SetExtensions(fields, w);
  std::vector<unsigned char> buf(4096);
  int len = 0;
  // mbedTLS writes the DER at the end of `buf` and returns its length, so a certificate over 4096
  // bytes fails at this step.
  w.Run("signing the certificate", [&] {
    len = mbedtls_x509write_crt_der(crt, buf.data(), buf.size(), TlsRandomCallback, nullptr);
    return len < 0 ? len : 0;
  });
  std::string der;
  w.Run("re-signing the certificate", [&] {
    // The certificate is the last `len` bytes of the buffer; its mbedTLS signature is discarded by
    // the re-signing.
    std::string written(reinterpret_cast<const char*>(buf.data() + buf.size() - len), static_cast<size_t>(len));
    return ResignWithoutNullParameters(written, fields.issuerKey, der);
  });
  w.Run("encoding the certificate", [&] { return DerToPem(der, "CERTIFICATE", pem); });
  if (!w.Ok()) error = w.Error();
  return w.Ok();
}

}  // namespace proxy::tls
