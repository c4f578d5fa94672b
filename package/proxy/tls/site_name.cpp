/*
 * Turns a CONNECT host into a canonical SiteName and encodes it as a subjectAltName value.
 * Bracketed IPv6 and dotted IPv4 literals keep their address bytes; anything else must pass the
 * DNS-name check, which lowers letters as it copies.
 */
#include "package/proxy/tls/site_name.h"

#include "common/ascii_case.h"
#include "common/hex.h"
#include "common/ip_literal.h"

namespace proxy::tls {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool ParseDnsName(std::string_view text, std::string& out) {
  // Only one trailing dot is dropped: "a.." keeps "a." and then fails on its empty last label.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  out.clear();
  size_t label = 0;
  for (char c : text) {
    if (c == '.') {
      // Refuses an empty label, such as a leading dot or two dots in a row.
      if (label == 0) return false;
      label = 0;
      out.push_back(c);
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
    out.push_back(AsciiLower(c));
  }
  return label > 0;
}

// DER length octets.
void AppendLength(std::string& out, size_t n) {
  // Example: 253 gives 0x81 0xFD, and 300 gives 0x82 0x01 0x2C.
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else if (n < 0x100) {
    out.push_back(static_cast<char>(0x81));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(0x82));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  }
}

}  // namespace

bool ParseSiteName(std::string_view host, SiteName& out) {
  out = SiteName{};
  if (!host.empty() && host.front() == '[') {
    if (!ParseBracketedIpv6(host, out.ipBytes)) return false;
    // Writes the 16 bytes as eight colon-separated groups of four hex digits with no zero
    // compression, so "[::1]" ends in 0001.
    for (size_t i = 0; i < 16; i += 2) {
      if (i) out.host.push_back(':');
      out.host += HexEncode(std::string_view(out.ipBytes).substr(i, 2));
    }
    out.isIp = true;
    return true;
  }
  if (ParseIpv4Literal(host, out.ipBytes)) {
    out.host.assign(host);
    out.isIp = true;
    return true;
  }
  // Cleared so that a DNS name carries no address bytes, whatever the IPv4 parse left there.
  out.ipBytes.clear();
  // A name of digits and dots only that is not an IPv4 address is refused:
  // clients would read it as an address, never as a name.
  bool numeric = !host.empty();
  for (char c : host) numeric = numeric && (IsDigit(c) || c == '.');
  if (numeric) return false;
  return ParseDnsName(host, out.host);
}

std::string SubjectAltNameDer(const SiteName& site) {
  std::string general;
  if (site.isIp) {
    general.push_back(static_cast<char>(0x87));  // [7] iPAddress, OCTET STRING
    AppendLength(general, site.ipBytes.size());
    general += site.ipBytes;
  } else {
    general.push_back(static_cast<char>(0x82));  // [2] dNSName, IA5String
    AppendLength(general, site.host.size());
    general += site.host;
  }
  std::string der(1, static_cast<char>(0x30));  // GeneralNames ::= SEQUENCE OF GeneralName
  AppendLength(der, general.size());
  return der + general;
}

}  // namespace proxy::tls
