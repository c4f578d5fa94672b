// The local certificate authority of the proxy and the per-site certificates
// it signs, on mbedTLS. Portable: where the CA is kept is the caller's.
//
// The CA is an EC P-256 key with a self-signed certificate (basicConstraints
// CA:true, pathlen 0, keyUsage keyCertSign + cRLSign, extendedKeyUsage
// serverAuth only), made once per installation and good for three years.
// A site certificate names exactly one host in its
// subjectAltName (a dNSName, or an iPAddress for an IP literal), is good for
// serverAuth only and is signed by the CA. Site certificates made in one run
// share one EC key, so a new site costs one signature.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "package/proxy/tls/site_name.h"

namespace proxy::tls {

struct PemPair {
  std::string keyPem;   // PKCS#1/SEC1 private key
  std::string certPem;  // X.509 certificate
};

// Makes a new CA: a fresh key and a self-signed certificate valid from a day
// before `now` for three years. False with `error` on failure.
bool GenerateCa(std::time_t now, PemPair& out, std::string& error);

class SiteCert;

class CertAuthority {
 public:
  ~CertAuthority();
  CertAuthority(const CertAuthority&) = delete;
  CertAuthority& operator=(const CertAuthority&) = delete;

  // Takes a CA from its PEM texts: the certificate must be a CA certificate
  // whose public key belongs to the private key. Null with `error` otherwise.
  static std::unique_ptr<CertAuthority> Load(const PemPair& ca, std::string& error);

  const std::string& CertPem() const;
  // The certificate's SHA-256 fingerprint, upper-case hex pairs joined by ':'.
  const std::string& Fingerprint() const;

  // A new certificate for `site`, valid from a day before `now` for 397 days.
  std::shared_ptr<const SiteCert> Issue(const SiteName& site, std::time_t now, std::string& error);
  // Certificates issued from now on offer only "http/1.1" in ALPN, not "h2"
  // (for a server that answers HTTP/1.1 itself).
  void OfferOnlyHttp11();

  struct Impl;

 private:
  explicit CertAuthority(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One site's certificate, chain and server configuration (with its own
// session ticket keys), ready for any number of concurrent handshakes.
class SiteCert {
 public:
  ~SiteCert();
  SiteCert(const SiteCert&) = delete;
  SiteCert& operator=(const SiteCert&) = delete;

  const SiteName& Site() const;
  const std::string& CertPem() const;

  struct Impl;
  Impl& impl() const { return *impl_; }
  explicit SiteCert(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace proxy::tls
