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

namespace tunnel {
namespace {

constexpr std::time_t kDay = 24 * 60 * 60;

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

std::string Sha256Fingerprint(const mbedtls_x509_buf& raw) {
  unsigned char digest[32];
  mbedtls_sha256_ret(raw.p, raw.len, digest, 0);
  std::string hex =
      HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), HexLetters::kUpper);
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out.push_back(':');
    out.append(hex, i, 2);
  }
  return out;
}

bool TimeBefore(const mbedtls_x509_time& a, std::time_t t) {
  std::tm b = UtcTime(t);
  int av[] = {a.year, a.mon, a.day, a.hour, a.min, a.sec};
  int bv[] = {b.tm_year + 1900, b.tm_mon + 1, b.tm_mday, b.tm_hour, b.tm_min, b.tm_sec};
  for (int i = 0; i < 6; ++i)
    if (av[i] != bv[i]) return av[i] < bv[i];
  return false;
}

// Parses the leaf, checks that it names `caCrt` as its issuer, and readies
// the server configuration with fresh ticket keys.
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
  return site.tickets.Start(error) && ConfigureTlsServer(site.conf, site.chain, *site.key, site.tickets, error);
}

// Why a cached site certificate cannot serve `site` at `now`; empty when it can.
std::string RefusalOfCached(const mbedtls_x509_crt& crt, mbedtls_x509_crt& caCrt, mbedtls_pk_context& key,
                            const SiteName& site, std::time_t now) {
  uint32_t flags = 0;
  if (mbedtls_x509_crt_verify(const_cast<mbedtls_x509_crt*>(&crt), &caCrt, nullptr, nullptr, &flags, nullptr,
                              nullptr) != 0)
    return "the cached certificate was not signed by this CA or is out of date";
  if (crt.ca_istrue) return "the cached certificate is a CA certificate";
  if (TimeBefore(crt.valid_to, now + kDay)) return "the cached certificate runs out within a day";
  std::string_view raw(reinterpret_cast<const char*>(crt.raw.p), crt.raw.len);
  if (raw.find(SubjectAltNameDer(site)) == std::string_view::npos)
    return "the cached certificate does not name " + site.host;
  if (mbedtls_pk_check_pair(&crt.pk, &key) != 0) return "the cached key does not belong to its certificate";
  return {};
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
  PkPtr leafKey;  // shared by the site certificates issued in this run
  std::string leafKeyPem;

  Impl() { mbedtls_x509_crt_init(&crt); }
  ~Impl() { mbedtls_x509_crt_free(&crt); }
};

namespace {

// The key of this run's site certificates, made on first use.
bool SharedLeafKey(CertAuthority::Impl& ca, PkPtr& key, std::string& pem, std::string& error) {
  std::lock_guard<std::mutex> lock(ca.leafMutex);
  if (!ca.leafKey) {
    PkPtr fresh = GenerateKey(error);
    if (!fresh) return false;
    if (!WarmUp(fresh.get())) {
      error = "the new site key cannot sign";
      return false;
    }
    if (!KeyPem(fresh.get(), ca.leafKeyPem, error)) return false;
    ca.leafKey = fresh;
  }
  key = ca.leafKey;
  pem = ca.leafKeyPem;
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
  impl->fingerprint = Sha256Fingerprint(impl->crt.raw);
  return std::unique_ptr<CertAuthority>(new CertAuthority(std::move(impl)));
}

std::shared_ptr<const SiteCert> CertAuthority::Issue(const SiteName& site, std::time_t now, std::string& error) {
  auto impl = std::make_unique<SiteCert::Impl>();
  std::string leafKeyPem;
  if (!SharedLeafKey(*impl_, impl->key, leafKeyPem, error)) return nullptr;
  CertFields fields;
  // Clients match the subjectAltName; the common name is for people, and
  // X.509 allows it 64 characters.
  fields.subject = site.host.size() <= 64 ? "CN=" + site.host : std::string("O=Corvalen");
  fields.issuer = impl_->subject;
  fields.subjectKey = impl->key.get();
  fields.issuerKey = impl_->key.get();
  fields.notBefore = now - kDay;
  fields.notAfter = now + 397 * kDay;
  fields.subjectAltName = SubjectAltNameDer(site);
  impl->site = site;
  if (!WriteCert(fields, impl->certPem, error)) return nullptr;
  impl->filePem = impl->certPem + leafKeyPem;
  if (!FinishSite(*impl, impl_->crt, error)) return nullptr;
  return std::make_shared<SiteCert>(std::move(impl));
}

std::shared_ptr<const SiteCert> CertAuthority::Adopt(const std::string& filePem, const SiteName& site, std::time_t now,
                                                     std::string& error) {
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
  error = RefusalOfCached(impl->chain, impl_->crt, *impl->key, site, now);
  if (!error.empty()) return nullptr;
  if (!WarmUp(impl->key.get())) {
    error = "the cached key cannot sign";
    return nullptr;
  }
  return std::make_shared<SiteCert>(std::move(impl));
}

}  // namespace tunnel
