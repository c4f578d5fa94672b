/*
 * Makes and loads the local CA and issues per-site certificates with mbedTLS. Load parses the CA
 * certificate and key, checks that they match, and caches the certificate's subject text and
 * fingerprint. Issue then signs each site certificate as that issuer. All site certificates share
 * one leaf key, made under a mutex the first time Issue needs it. FinishSite re-parses every new
 * certificate, checks its issuer against the CA, and builds a TLS server configuration with its
 * own ticket keys.
 */
#include "package/proxy/tls/cert_authority.h"

#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/hex.h"
#include "common/random_bytes.h"
#include "package/proxy/tls/cert_writer.h"
#include "package/proxy/tls/ec_keys.h"
#include "package/proxy/tls/mbed_error.h"
#include "package/proxy/tls/site_cert_impl.h"
#include "package/proxy/tls/tls_random.h"
#include "package/proxy/tls/tls_server_policy.h"

namespace proxy::tls {
namespace {

constexpr std::time_t kDay = 24 * 60 * 60;
// Three years: long enough that trusting it is a rare chore, short enough
// that a key taken from an old profile stops working.
constexpr std::time_t kCaLifetimeDays = 3 * 365;

// The subject of a parsed certificate in the text form that
// mbedtls_x509write_crt_set_issuer_name takes. Our own names hold no ", ".
std::string NameText(const mbedtls_x509_name& name) {
  char buf[1024];
  // A negative return is an mbedTLS error, for example when the name does not fit in buf. The
  // caller then gets an empty string.
  int n = mbedtls_x509_dn_gets(buf, sizeof buf, &name);
  if (n < 0) return {};
  std::string text(buf, static_cast<size_t>(n)), out;
  for (size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    // Drops the space that follows each comma. For example, "CN=x, O=y" becomes "CN=x,O=y", the
    // form that was written.
    if (text[i] == ',' && i + 1 < text.size() && text[i + 1] == ' ') ++i;
  }
  return out;
}

std::string Sha256Fingerprint(const mbedtls_x509_buf& raw) {
  unsigned char digest[32];
  // The last argument 0 selects SHA-256 rather than SHA-224.
  mbedtls_sha256_ret(raw.p, raw.len, digest, 0);
  std::string hex =
      HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), HexLetters::kUpper);
  std::string out;
  // The 32 digest bytes give 64 hex characters, which become 32 pairs joined by ':' (95
  // characters), for example "AB:12:…".
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out.push_back(':');
    out.append(hex, i, 2);
  }
  return out;
}

// Parses the leaf, checks that it names `caCrt` as its issuer, and readies
// the server configuration with fresh ticket keys.
bool FinishSite(SiteCert::Impl& site, const mbedtls_x509_crt& caCrt, bool offerHttp2, std::string& error) {
  // The size includes the terminating NUL, which mbedtls_x509_crt_parse requires for PEM input.
  int rc = mbedtls_x509_crt_parse(&site.chain, reinterpret_cast<const unsigned char*>(site.certPem.c_str()),
                                  site.certPem.size() + 1);
  if (rc != 0) {
    error = MbedError("reading the site certificate", rc);
    return false;
  }
  // Exactly one certificate is accepted. Its raw issuer must equal the CA's raw subject byte for
  // byte, not just match as text.
  if (site.chain.next != nullptr || site.chain.issuer_raw.len != caCrt.subject_raw.len ||
      std::memcmp(site.chain.issuer_raw.p, caCrt.subject_raw.p, caCrt.subject_raw.len) != 0) {
    error = "the site certificate does not name the CA as its issuer";
    return false;
  }
  // The ticket keys are started first because the server configuration is built around them.
  return site.tickets.Start(error) &&
         ConfigureTlsServer(site.conf, site.chain, *site.key, site.tickets, offerHttp2, error);
}

}  // namespace

bool GenerateCa(std::time_t now, PemPair& out, std::string& error) {
  PkPtr key = GenerateKey(error);
  if (!key) return false;
  unsigned char tag[4];
  if (!RandomBytes(tag, sizeof tag)) {
    error = "no random numbers";
    return false;
  }
  char tagHex[9];
  // Four random bytes make eight hex digits plus a NUL, which fills the 9-byte buffer exactly.
  std::snprintf(tagHex, sizeof tagHex, "%02X%02X%02X%02X", tag[0], tag[1], tag[2], tag[3]);
  CertFields fields;
  fields.subject = std::string("CN=Corvalen Local CA ") + tagHex + ",O=Corvalen";
  fields.issuer = fields.subject;
  fields.subjectKey = key.get();
  fields.issuerKey = key.get();
  // The validity runs from a day before `now` to now + 1095 × 86400 seconds.
  fields.notBefore = now - kDay;
  fields.notAfter = now + kCaLifetimeDays * kDay;
  fields.ca = true;
  // The result is built in a local pair, so `out` stays unchanged if either writer fails.
  PemPair pair;
  if (!WriteCert(fields, pair.certPem, error) || !KeyPem(key.get(), pair.keyPem, error)) return false;
  out = std::move(pair);
  return true;
}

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
const std::string& SiteCert::CertPem() const { return impl_->certPem; }

struct CertAuthority::Impl {
  mbedtls_x509_crt crt;
  PkPtr key;
  std::string certPem;
  std::string fingerprint;
  std::string subject;
  std::mutex leafMutex;
  PkPtr leafKey;  // shared by the site certificates issued in this run
  bool offerHttp2 = true;

  Impl() { mbedtls_x509_crt_init(&crt); }
  ~Impl() { mbedtls_x509_crt_free(&crt); }
};

namespace {

// The key of this run's site certificates, made on first use.
bool SharedLeafKey(CertAuthority::Impl& ca, PkPtr& key, std::string& error) {
  // The lock ensures that concurrent Issue calls create at most one shared key.
  std::lock_guard<std::mutex> lock(ca.leafMutex);
  if (!ca.leafKey) {
    PkPtr fresh = GenerateKey(error);
    if (!fresh) return false;
    // A key that fails WarmUp is not stored, so the next call generates a new one.
    if (!WarmUp(fresh.get())) {
      error = "the new site key cannot sign";
      return false;
    }
    ca.leafKey = fresh;
  }
  key = ca.leafKey;
  return true;
}

}  // namespace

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
  // Refuses a chain of several certificates, a certificate that is not a CA, and any version other
  // than X.509 v3.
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
  // This text becomes the issuer name of every site certificate.
  impl->subject = NameText(impl->crt.subject);
  impl->fingerprint = Sha256Fingerprint(impl->crt.raw);
  return std::unique_ptr<CertAuthority>(new CertAuthority(std::move(impl)));
}

void CertAuthority::OfferOnlyHttp11() { impl_->offerHttp2 = false; }

std::shared_ptr<const SiteCert> CertAuthority::Issue(const SiteName& site, std::time_t now, std::string& error) {
  auto impl = std::make_unique<SiteCert::Impl>();
  if (!SharedLeafKey(*impl_, impl->key, error)) return nullptr;
  CertFields fields;
  // Clients match the subjectAltName; the common name is for people, and
  // X.509 allows it 64 characters.
  fields.subject = site.host.size() <= 64 ? "CN=" + site.host : std::string("O=Corvalen");
  fields.issuer = impl_->subject;
  fields.subjectKey = impl->key.get();
  fields.issuerKey = impl_->key.get();
  fields.notBefore = now - kDay;
  // The certificate stays valid until 397 days after `now`.
  fields.notAfter = now + 397 * kDay;
  fields.subjectAltName = SubjectAltNameDer(site);
  impl->site = site;
  if (!WriteCert(fields, impl->certPem, error)) return nullptr;
  // offerHttp2 is read here for each certificate, so OfferOnlyHttp11 affects only certificates
  // issued after it is called.
  if (!FinishSite(*impl, impl_->crt, impl_->offerHttp2, error)) return nullptr;
  return std::make_shared<SiteCert>(std::move(impl));
}

}  // namespace proxy::tls
