/*
 * Takes a DER certificate apart just far enough to replace its signature algorithm identifiers and
 * sign the changed TBSCertificate again, and also encodes DER as PEM. ReadTlv and MakeTlv handle
 * single-byte tags with short-form lengths or long-form lengths of up to three bytes.
 */
#include "package/proxy/tls/der_patch.h"

#include <mbedtls/pem.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509.h>

#include <vector>

#include "package/proxy/tls/tls_random.h"

namespace proxy::tls {
namespace {

struct Tlv {
  unsigned char tag = 0;
  size_t start = 0, header = 0, length = 0;
  size_t End() const { return start + header + length; }
};

// Reads one tag and length at `pos`. It returns false for an indefinite length, a length of more
// than three bytes, or one that runs past `d`. For example, 30 82 01 2c gives a header of 4 and a
// length of 300.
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

// Uses the shortest length form; for example, 300 bytes of content get the tag followed by 0x82
// 0x01 0x2c.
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

}  // namespace

int ResignWithoutNullParameters(const std::string& cert, mbedtls_pk_context* issuerKey, std::string& out) {
  const int kBad = MBEDTLS_ERR_X509_INVALID_FORMAT;
  Tlv outer, tbs, field;
  if (!ReadTlv(cert, 0, outer) || outer.tag != 0x30 || !ReadTlv(cert, outer.header, tbs) || tbs.tag != 0x30)
    return kBad;
  // TBSCertificate: [0] version, serialNumber, signature AlgorithmIdentifier, rest.
  size_t pos = tbs.start + tbs.header;
  std::string content;
  // Takes the first three fields to be the explicit version a v3 certificate carries, the serial,
  // and the signature algorithm; everything after the third field is copied unchanged.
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
  // The new identifier changes the TBS length, so every enclosing header is written anew rather
  // than patched.
  std::string newTbs = MakeTlv(0x30, content);
  unsigned char hash[32];
  int rc = mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(newTbs.data()), newTbs.size(), hash, 0);
  if (rc != 0) return rc;
  unsigned char sig[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
  size_t sigLen = 0;
  // The issuer key signs the SHA-256 of the new TBS. mbedTLS's outer algorithm and signature are
  // dropped and rebuilt below with the same identifier used inside.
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
  // Base64 grows the data by a third, plus line breaks, header and footer, which twice the size
  // plus 256 leaves room for.
  std::vector<unsigned char> buf(der.size() * 2 + 256);
  size_t olen = 0;
  int rc = mbedtls_pem_write_buffer(header.c_str(), footer.c_str(), reinterpret_cast<const unsigned char*>(der.data()),
                                    der.size(), buf.data(), buf.size(), &olen);
  if (rc == 0) pem.assign(reinterpret_cast<const char*>(buf.data()));
  return rc;
}

}  // namespace proxy::tls
