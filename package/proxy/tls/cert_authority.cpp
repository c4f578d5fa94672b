#include "package/proxy/tls/cert_authority.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/oid.h>
#include <mbedtls/pem.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "package/proxy/tls/tls_internal.h"

namespace tunnel {
namespace {

constexpr std::time_t kDay = 24 * 60 * 60;

struct SharedRng {
  std::mutex mutex;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  bool ok = false;
  SharedRng() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    static const unsigned char kPersonal[] = "corvalen local proxy";
    ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, kPersonal, sizeof kPersonal - 1) == 0;
  }
  ~SharedRng() {
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
};

SharedRng& Rng() {
  static SharedRng rng;
  return rng;
}

std::string MbedError(const char* what, int code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "-0x%04x", static_cast<unsigned>(-code));
  return std::string(what) + " failed (mbedTLS " + hex + ")";
}

struct PkDeleter {
  void operator()(mbedtls_pk_context* pk) const {
    mbedtls_pk_free(pk);
    delete pk;
  }
};
using PkPtr = std::shared_ptr<mbedtls_pk_context>;

PkPtr NewPk() { return PkPtr(new mbedtls_pk_context, [](mbedtls_pk_context* pk) { PkDeleter()(pk); }); }

// One signature right away: mbedTLS keeps the key's precomputed base-point
// table in the key on first use, so after this the key is only read, and
// concurrent handshakes may sign with it.
bool WarmUp(mbedtls_pk_context* pk) {
  unsigned char hash[32] = {1};
  unsigned char sig[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
  size_t len = 0;
  return mbedtls_pk_sign(pk, MBEDTLS_MD_SHA256, hash, sizeof hash, sig, &len, TlsRandomCallback, nullptr) == 0;
}

PkPtr GenerateKey(std::string& error) {
  PkPtr pk = NewPk();
  mbedtls_pk_init(pk.get());
  int rc = mbedtls_pk_setup(pk.get(), mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
  if (rc == 0) rc = mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(*pk), TlsRandomCallback, nullptr);
  if (rc != 0) {
    error = MbedError("EC key generation", rc);
    return nullptr;
  }
  return pk;
}

PkPtr ParseKey(const std::string& pem, std::string& error) {
  PkPtr pk = NewPk();
  mbedtls_pk_init(pk.get());
  int rc = mbedtls_pk_parse_key(pk.get(), reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1,
                                nullptr, 0);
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

// --- DER surgery -----------------------------------------------------------
// mbedTLS 2.28 writes the ecdsa-with-SHA256 algorithm identifier with NULL
// parameters, which RFC 5758 forbids and Chromium's certificate parser
// refuses (ERR_CERT_INVALID). So the certificate is taken apart, the
// identifier written without parameters, and the TBS part signed again.

struct Tlv {
  unsigned char tag = 0;
  size_t start = 0, header = 0, length = 0;
  size_t End() const { return start + header + length; }
};

bool ReadTlv(const std::string& d, size_t pos, Tlv& t) {
  if (pos + 2 > d.size()) return false;
  t.start = pos;
  t.tag = static_cast<unsigned char>(d[pos]);
  unsigned char b = static_cast<unsigned char>(d[pos + 1]);
  if (b < 0x80) {
    t.header = 2;
    t.length = b;
  } else {
    size_t n = b & 0x7f;
    if (n == 0 || n > 3 || pos + 2 + n > d.size()) return false;
    t.length = 0;
    for (size_t i = 0; i < n; ++i) t.length = (t.length << 8) | static_cast<unsigned char>(d[pos + 2 + i]);
    t.header = 2 + n;
  }
  return t.End() <= d.size();
}

std::string MakeTlv(unsigned char tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else if (n < 0x100) {
    out += {static_cast<char>(0x81), static_cast<char>(n)};
  } else if (n < 0x10000) {
    out += {static_cast<char>(0x82), static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
  } else {
    out += {static_cast<char>(0x83), static_cast<char>(n >> 16), static_cast<char>((n >> 8) & 0xff),
            static_cast<char>(n & 0xff)};
  }
  return out + content;
}

// AlgorithmIdentifier { ecdsa-with-SHA256 } without parameters.
const std::string kEcdsaSha256 = std::string("\x30\x0a\x06\x08\x2a\x86\x48\xce\x3d\x04\x03\x02", 12);

int ResignWithoutNullParameters(const std::string& cert, mbedtls_pk_context* issuerKey, std::string& out) {
  const int kBad = MBEDTLS_ERR_X509_INVALID_FORMAT;
  Tlv outer, tbs, field;
  if (!ReadTlv(cert, 0, outer) || outer.tag != 0x30 || !ReadTlv(cert, outer.header, tbs) || tbs.tag != 0x30)
    return kBad;
  // TBSCertificate: [0] version, serialNumber, signature AlgorithmIdentifier, rest.
  size_t pos = tbs.start + tbs.header;
  std::string content;
  for (int i = 0; i < 3; ++i) {
    if (!ReadTlv(cert, pos, field) || field.End() > tbs.End()) return kBad;
    if (i == 2) {
      if (field.tag != 0x30) return kBad;
      content += kEcdsaSha256;
    } else {
      content += cert.substr(field.start, field.End() - field.start);
    }
    pos = field.End();
  }
  content += cert.substr(pos, tbs.End() - pos);
  std::string newTbs = MakeTlv(0x30, content);
  unsigned char hash[32];
  int rc = mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(newTbs.data()), newTbs.size(), hash, 0);
  if (rc != 0) return rc;
  unsigned char sig[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
  size_t sigLen = 0;
  rc = mbedtls_pk_sign(issuerKey, MBEDTLS_MD_SHA256, hash, sizeof hash, sig, &sigLen, TlsRandomCallback, nullptr);
  if (rc != 0) return rc;
  std::string bits(1, '\0');  // no unused bits
  bits.append(reinterpret_cast<const char*>(sig), sigLen);
  out = MakeTlv(0x30, newTbs + kEcdsaSha256 + MakeTlv(0x03, bits));
  return 0;
}

int DerToPem(const std::string& der, const char* label, std::string& pem) {
  std::string header = std::string("-----BEGIN ") + label + "-----\n";
  std::string footer = std::string("-----END ") + label + "-----\n";
  std::vector<unsigned char> buf(der.size() * 2 + 256);
  size_t olen = 0;
  int rc = mbedtls_pem_write_buffer(header.c_str(), footer.c_str(), reinterpret_cast<const unsigned char*>(der.data()),
                                    der.size(), buf.data(), buf.size(), &olen);
  if (rc == 0) pem.assign(reinterpret_cast<const char*>(buf.data()));
  return rc;
}

struct CertFields {
  std::string subject;
  std::string issuer;
  mbedtls_pk_context* subjectKey = nullptr;
  mbedtls_pk_context* issuerKey = nullptr;
  std::time_t notBefore = 0, notAfter = 0;
  bool ca = false;
  std::string subjectAltName;  // DER, leaf only
};

bool WriteCert(const CertFields& fields, std::string& pem, std::string& error) {
  mbedtls_x509write_cert crt;
  mbedtls_x509write_crt_init(&crt);
  mbedtls_mpi serial;
  mbedtls_mpi_init(&serial);
  unsigned char serialBytes[16];
  int rc = TlsRandomBytes(serialBytes, sizeof serialBytes) ? 0 : MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
  serialBytes[0] = static_cast<unsigned char>((serialBytes[0] & 0x7f) | 0x40);  // positive, 16 bytes
  const char* step = "random serial";
  auto run = [&](const char* what, int result) {
    if (rc == 0) {
      rc = result;
      step = what;
    }
  };
  run("serial", mbedtls_mpi_read_binary(&serial, serialBytes, sizeof serialBytes));
  mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
  mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
  mbedtls_x509write_crt_set_subject_key(&crt, fields.subjectKey);
  mbedtls_x509write_crt_set_issuer_key(&crt, fields.issuerKey);
  if (rc == 0) run("serial", mbedtls_x509write_crt_set_serial(&crt, &serial));
  if (rc == 0) {
    run("validity", mbedtls_x509write_crt_set_validity(&crt, X509Time(fields.notBefore).c_str(),
                                                        X509Time(fields.notAfter).c_str()));
  }
  if (rc == 0) run("subject name", mbedtls_x509write_crt_set_subject_name(&crt, fields.subject.c_str()));
  if (rc == 0) run("issuer name", mbedtls_x509write_crt_set_issuer_name(&crt, fields.issuer.c_str()));
  if (rc == 0) run("basic constraints", mbedtls_x509write_crt_set_basic_constraints(&crt, fields.ca ? 1 : 0, fields.ca ? 0 : -1));
  if (rc == 0) run("subject key identifier", mbedtls_x509write_crt_set_subject_key_identifier(&crt));
  if (rc == 0) run("authority key identifier", mbedtls_x509write_crt_set_authority_key_identifier(&crt));
  if (fields.ca) {
    if (rc == 0)
      run("key usage", mbedtls_x509write_crt_set_key_usage(&crt, MBEDTLS_X509_KU_KEY_CERT_SIGN | MBEDTLS_X509_KU_CRL_SIGN));
  } else {
    if (rc == 0) run("key usage", mbedtls_x509write_crt_set_key_usage(&crt, MBEDTLS_X509_KU_DIGITAL_SIGNATURE));
    // ExtKeyUsageSyntax ::= SEQUENCE { id-kp-serverAuth }
    static const unsigned char kServerAuth[] = {0x30, 0x0a, 0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
    if (rc == 0) {
      run("extended key usage",
          mbedtls_x509write_crt_set_extension(&crt, MBEDTLS_OID_EXTENDED_KEY_USAGE,
                                              MBEDTLS_OID_SIZE(MBEDTLS_OID_EXTENDED_KEY_USAGE), 0, kServerAuth,
                                              sizeof kServerAuth));
    }
    if (rc == 0) {
      run("subject alternative name",
          mbedtls_x509write_crt_set_extension(
              &crt, MBEDTLS_OID_SUBJECT_ALT_NAME, MBEDTLS_OID_SIZE(MBEDTLS_OID_SUBJECT_ALT_NAME), 0,
              reinterpret_cast<const unsigned char*>(fields.subjectAltName.data()), fields.subjectAltName.size()));
    }
  }
  std::vector<unsigned char> buf(4096);
  int len = 0;
  if (rc == 0) {
    len = mbedtls_x509write_crt_der(&crt, buf.data(), buf.size(), TlsRandomCallback, nullptr);
    run("signing the certificate", len < 0 ? len : 0);
  }
  std::string der;
  if (rc == 0) {
    std::string written(reinterpret_cast<const char*>(buf.data() + buf.size() - len), static_cast<size_t>(len));
    run("re-signing the certificate", ResignWithoutNullParameters(written, fields.issuerKey, der));
  }
  if (rc == 0) run("encoding the certificate", DerToPem(der, "CERTIFICATE", pem));
  mbedtls_mpi_free(&serial);
  mbedtls_x509write_crt_free(&crt);
  if (rc != 0) error = MbedError(step, rc);
  return rc == 0;
}

// The subject of a parsed certificate in the text form that
// mbedtls_x509write_crt_set_issuer_name takes. Our own names hold no ", ".
std::string NameText(const mbedtls_x509_name& name) {
  char buf[1024];
  int n = mbedtls_x509_dn_gets(buf, sizeof buf, &name);
  if (n < 0) return {};
  std::string text(buf, static_cast<size_t>(n)), out;
  for (size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == ',' && i + 1 < text.size() && text[i + 1] == ' ') ++i;
  }
  return out;
}

bool TimeBefore(const mbedtls_x509_time& a, const std::tm& b) {
  int av[] = {a.year, a.mon, a.day, a.hour, a.min, a.sec};
  int bv[] = {b.tm_year + 1900, b.tm_mon + 1, b.tm_mday, b.tm_hour, b.tm_min, b.tm_sec};
  for (int i = 0; i < 6; ++i)
    if (av[i] != bv[i]) return av[i] < bv[i];
  return false;
}

std::tm UtcTm(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  return tm;
}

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
const char* kAlpn[] = {"http/1.1", nullptr};
// The server's order decides the key exchange group. mbedTLS's P-256 has
// fast reduction and precomputed tables; its Curve25519 does not, and a
// handshake with it took about twice as long.
const mbedtls_ecp_group_id kCurves[] = {MBEDTLS_ECP_DP_SECP256R1, MBEDTLS_ECP_DP_CURVE25519,
                                        MBEDTLS_ECP_DP_SECP384R1, MBEDTLS_ECP_DP_NONE};

}  // namespace

bool TlsRandomBytes(void* out, size_t n) { return TlsRandomCallback(nullptr, static_cast<unsigned char*>(out), n) == 0; }

int TlsRandomCallback(void*, unsigned char* out, size_t n) {
  SharedRng& rng = Rng();
  std::lock_guard<std::mutex> lock(rng.mutex);
  if (!rng.ok) return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
  while (n > 0) {
    size_t take = n < MBEDTLS_CTR_DRBG_MAX_REQUEST ? n : MBEDTLS_CTR_DRBG_MAX_REQUEST;
    int rc = mbedtls_ctr_drbg_random(&rng.drbg, out, take);
    if (rc != 0) return rc;
    out += take;
    n -= take;
  }
  return 0;
}

std::string X509Time(std::time_t t) {
  std::tm tm = UtcTm(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool GenerateCa(std::time_t now, PemPair& out, std::string& error) {
  PkPtr key = GenerateKey(error);
  if (!key) return false;
  unsigned char tag[4];
  if (!TlsRandomBytes(tag, sizeof tag)) {
    error = "no random numbers";
    return false;
  }
  char tagHex[9];
  std::snprintf(tagHex, sizeof tagHex, "%02X%02X%02X%02X", tag[0], tag[1], tag[2], tag[3]);
  CertFields fields;
  fields.subject = std::string("CN=Corvalen Local CA ") + tagHex + ",O=Corvalen";
  fields.issuer = fields.subject;
  fields.subjectKey = key.get();
  fields.issuerKey = key.get();
  fields.notBefore = now - kDay;
  fields.notAfter = now + 10 * 365 * kDay;
  fields.ca = true;
  PemPair pair;
  if (!WriteCert(fields, pair.certPem, error) || !KeyPem(key.get(), pair.keyPem, error)) return false;
  out = std::move(pair);
  return true;
}

// ---------------------------------------------------------------------------

SiteCert::Impl::Impl() {
  mbedtls_x509_crt_init(&chain);
  mbedtls_ssl_config_init(&conf);
}

SiteCert::Impl::~Impl() {
  mbedtls_ssl_config_free(&conf);
  mbedtls_x509_crt_free(&chain);
}

SiteCert::SiteCert(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SiteCert::~SiteCert() = default;
const SiteName& SiteCert::Site() const { return impl_->site; }
const std::string& SiteCert::FilePem() const { return impl_->filePem; }
const std::string& SiteCert::CertPem() const { return impl_->certPem; }

struct CertAuthority::Impl {
  mbedtls_x509_crt crt;
  PkPtr key;
  std::string certPem;
  std::string fingerprint;
  std::string subject;
  std::mutex leafMutex;
  PkPtr leafKey;        // shared by the site certificates issued in this run
  std::string leafKeyPem;

  Impl() { mbedtls_x509_crt_init(&crt); }
  ~Impl() { mbedtls_x509_crt_free(&crt); }
};

CertAuthority::CertAuthority(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CertAuthority::~CertAuthority() = default;
const std::string& CertAuthority::CertPem() const { return impl_->certPem; }
const std::string& CertAuthority::Fingerprint() const { return impl_->fingerprint; }

std::unique_ptr<CertAuthority> CertAuthority::Load(const PemPair& ca, std::string& error) {
  auto impl = std::make_unique<Impl>();
  int rc = mbedtls_x509_crt_parse(&impl->crt, reinterpret_cast<const unsigned char*>(ca.certPem.c_str()),
                                  ca.certPem.size() + 1);
  if (rc != 0) {
    error = MbedError("reading the CA certificate", rc);
    return nullptr;
  }
  if (impl->crt.next != nullptr || !impl->crt.ca_istrue || impl->crt.version != 3) {
    error = "the CA file does not hold exactly one CA certificate";
    return nullptr;
  }
  if (!(impl->key = ParseKey(ca.keyPem, error))) return nullptr;
  if (mbedtls_pk_check_pair(&impl->crt.pk, impl->key.get()) != 0) {
    error = "the CA key does not belong to the CA certificate";
    return nullptr;
  }
  impl->certPem = ca.certPem;
  impl->subject = NameText(impl->crt.subject);
  unsigned char digest[32];
  mbedtls_sha256_ret(impl->crt.raw.p, impl->crt.raw.len, digest, 0);
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < sizeof digest; ++i) {
    if (i) impl->fingerprint.push_back(':');
    impl->fingerprint.push_back(kHex[digest[i] >> 4]);
    impl->fingerprint.push_back(kHex[digest[i] & 15]);
  }
  return std::unique_ptr<CertAuthority>(new CertAuthority(std::move(impl)));
}

namespace {

// Parses the leaf, checks that it chains to `caCrt` by name, and readies the
// server configuration.
bool FinishSite(SiteCert::Impl& site, const mbedtls_x509_crt& caCrt, std::string& error) {
  int rc = mbedtls_x509_crt_parse(&site.chain, reinterpret_cast<const unsigned char*>(site.certPem.c_str()),
                                  site.certPem.size() + 1);
  if (rc != 0) {
    error = MbedError("reading the site certificate", rc);
    return false;
  }
  if (site.chain.next != nullptr || site.chain.issuer_raw.len != caCrt.subject_raw.len ||
      std::memcmp(site.chain.issuer_raw.p, caCrt.subject_raw.p, caCrt.subject_raw.len) != 0) {
    error = "the site certificate does not name the CA as its issuer";
    return false;
  }
  rc = mbedtls_ssl_config_defaults(&site.conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                   MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc == 0) {
    mbedtls_ssl_conf_rng(&site.conf, TlsRandomCallback, nullptr);
    mbedtls_ssl_conf_min_version(&site.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_ciphersuites(&site.conf, kSuites);
    mbedtls_ssl_conf_curves(&site.conf, kCurves);
    rc = mbedtls_ssl_conf_alpn_protocols(&site.conf, kAlpn);
  }
  if (rc == 0) rc = mbedtls_ssl_conf_own_cert(&site.conf, &site.chain, site.key.get());
  if (rc != 0) {
    error = MbedError("setting up the TLS server", rc);
    return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<const SiteCert> CertAuthority::Issue(const SiteName& site, std::time_t now, std::string& error) {
  PkPtr leafKey;
  std::string leafKeyPem;
  {
    std::lock_guard<std::mutex> lock(impl_->leafMutex);
    if (!impl_->leafKey) {
      PkPtr key = GenerateKey(error);
      if (!key) return nullptr;
      if (!WarmUp(key.get())) {
        error = "the new site key cannot sign";
        return nullptr;
      }
      if (!KeyPem(key.get(), impl_->leafKeyPem, error)) return nullptr;
      impl_->leafKey = key;
    }
    leafKey = impl_->leafKey;
    leafKeyPem = impl_->leafKeyPem;
  }
  CertFields fields;
  // Clients match the subjectAltName; the common name is for people, and
  // X.509 allows it 64 characters.
  fields.subject = site.host.size() <= 64 ? "CN=" + site.host : std::string("O=Corvalen");
  fields.issuer = impl_->subject;
  fields.subjectKey = leafKey.get();
  fields.issuerKey = impl_->key.get();
  fields.notBefore = now - kDay;
  fields.notAfter = now + 397 * kDay;
  fields.subjectAltName = SubjectAltNameDer(site);
  auto impl = std::make_unique<SiteCert::Impl>();
  impl->site = site;
  impl->key = leafKey;
  if (!WriteCert(fields, impl->certPem, error)) return nullptr;
  impl->filePem = impl->certPem + leafKeyPem;
  if (!FinishSite(*impl, impl_->crt, error)) return nullptr;
  return std::make_shared<SiteCert>(std::move(impl));
}

std::shared_ptr<const SiteCert> CertAuthority::Adopt(const std::string& filePem, const SiteName& site,
                                                     std::time_t now, std::string& error) {
  static const char kKeyMarker[] = "-----BEGIN EC PRIVATE KEY-----";
  size_t keyAt = filePem.find(kKeyMarker);
  if (keyAt == std::string::npos) {
    error = "the cache file holds no EC key";
    return nullptr;
  }
  auto impl = std::make_unique<SiteCert::Impl>();
  impl->site = site;
  impl->certPem = filePem.substr(0, keyAt);
  impl->filePem = filePem;
  if (!(impl->key = ParseKey(filePem.substr(keyAt), error))) return nullptr;
  if (!FinishSite(*impl, impl_->crt, error)) return nullptr;
  mbedtls_x509_crt& crt = impl->chain;
  uint32_t flags = 0;
  if (mbedtls_x509_crt_verify(&crt, &impl_->crt, nullptr, nullptr, &flags, nullptr, nullptr) != 0) {
    error = "the cached certificate was not signed by this CA or is out of date";
    return nullptr;
  }
  if (crt.ca_istrue) {
    error = "the cached certificate is a CA certificate";
    return nullptr;
  }
  if (TimeBefore(crt.valid_to, UtcTm(now + kDay))) {
    error = "the cached certificate runs out within a day";
    return nullptr;
  }
  std::string san = SubjectAltNameDer(site);
  std::string_view raw(reinterpret_cast<const char*>(crt.raw.p), crt.raw.len);
  if (raw.find(san) == std::string_view::npos) {
    error = "the cached certificate does not name " + site.host;
    return nullptr;
  }
  if (mbedtls_pk_check_pair(&crt.pk, impl->key.get()) != 0) {
    error = "the cached key does not belong to its certificate";
    return nullptr;
  }
  if (!WarmUp(impl->key.get())) {
    error = "the cached key cannot sign";
    return nullptr;
  }
  return std::make_shared<SiteCert>(std::move(impl));
}

// ---------------------------------------------------------------------------

std::shared_ptr<const SiteCert> SiteCertCache::Get(std::string_view host, std::string& error) {
  SiteName site;
  if (!ParseSiteName(host, site)) {
    error = "not a host name or IP address: ";
    error.append(host.substr(0, 260));
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sites_.find(site.host);
  if (it != sites_.end()) return it->second;
  std::time_t t = now();
  std::string fileName = SiteCacheFileName(site);
  std::shared_ptr<const SiteCert> cert;
  std::string data, ignored;
  if (files_ && files_->Read(fileName, data)) cert = ca_.Adopt(data, site, t, ignored);
  if (!cert) {
    cert = ca_.Issue(site, t, error);
    if (!cert) return nullptr;
    // A cache file that cannot be written costs only a new certificate next run.
    if (files_) files_->Write(fileName, cert->FilePem());
  }
  if (sites_.size() >= kMaxEntries) sites_.clear();
  sites_.emplace(site.host, cert);
  return cert;
}

size_t SiteCertCache::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sites_.size();
}

}  // namespace tunnel
