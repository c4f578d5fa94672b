/*
 * Parses IPv4 dotted quads and IPv6 literals into bytes in network order. SplitIpv6 walks the text
 * colon by colon and puts each hex group before or after a single "::"; a final piece with a dot
 * goes to ParseIpv4Literal. ParseIpv6Literal then counts the groups written, fills the elided span
 * with zeros and appends the four IPv4 bytes.
 */
#include "common/ip_literal.h"

#include <cstdint>
#include <vector>

#include "common/decimal.h"
#include "common/hex.h"

namespace {

// One group of 1..4 hex digits.
bool ParseIpv6Group(std::string_view text, uint16_t& group) {
  // At most four hex digits keep the value within 16 bits, so the narrowing below loses nothing.
  if (text.empty() || text.size() > 4) return false;
  unsigned value = 0;
  for (char c : text) {
    const int digit = HexDigitValue(c);
    if (digit < 0) return false;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  group = static_cast<uint16_t>(value);
  return true;
}

// The groups before and after the "::" (when there is one) and the dotted
// quad that may end the text.
struct Ipv6Pieces {
  std::vector<uint16_t> head, tail;
  bool elided = false;
  std::string ipv4;
};

bool SplitIpv6(std::string_view text, Ipv6Pieces& out) {
  if (text.substr(0, 2) == "::") {
    out.elided = true;
    text.remove_prefix(2);
  } else if (!text.empty() && text[0] == ':') {
    return false;
  }
  while (!text.empty()) {
    const size_t colon = text.find(':');
    const std::string_view piece = text.substr(0, colon);
    // Only the last piece may hold a dot, and returning here means nothing may follow an IPv4
    // tail; a dotted piece anywhere else fails as a hex group.
    if (colon == std::string_view::npos && piece.find('.') != std::string_view::npos)
      return ParseIpv4Literal(piece, out.ipv4);
    uint16_t group = 0;
    if (!ParseIpv6Group(piece, group)) return false;
    (out.elided ? out.tail : out.head).push_back(group);
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
    if (!text.empty() && text[0] == ':') {
      if (out.elided) return false;  // a second "::"
      out.elided = true;
      text.remove_prefix(1);
    } else if (text.empty()) {
      return false;  // a single trailing colon
    }
  }
  return true;
}

}  // namespace

bool ParseIpv4Literal(std::string_view text, std::string& bytes) {
  std::string out;
  for (;;) {
    const size_t dot = text.find('.');
    uint64_t part = 0;
    // The count check refuses a fifth part before it is stored, so "1.2.3.4.5" fails.
    if (!ParseDecimal(text.substr(0, dot), 255, part, LeadingZeros::kRefused) || out.size() == 4) return false;
    out.push_back(static_cast<char>(part));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (out.size() != 4) return false;
  bytes = out;
  return true;
}

bool ParseIpv6Literal(std::string_view text, std::string& bytes) {
  Ipv6Pieces pieces;
  if (!SplitIpv6(text, pieces)) return false;
  const size_t written = pieces.head.size() + pieces.tail.size() + (pieces.ipv4.empty() ? 0 : 2);
  // With "::" at least one group must be elided, so at most seven may be written; without it,
  // exactly eight are required.
  if (pieces.elided ? written > 7 : written != 8) return false;
  std::vector<uint16_t> groups = pieces.head;
  // Example: "1::2" has head {1} and tail {2}; the head is padded with zeros to 7 groups, then 2
  // is appended, giving eight.
  groups.resize(8 - pieces.tail.size() - (pieces.ipv4.empty() ? 0 : 2), 0);
  groups.insert(groups.end(), pieces.tail.begin(), pieces.tail.end());
  bytes.clear();
  for (uint16_t group : groups) {
    bytes.push_back(static_cast<char>(group >> 8));
    bytes.push_back(static_cast<char>(group & 0xff));
  }
  bytes += pieces.ipv4;
  return true;
}

bool ParseBracketedIpv6(std::string_view text, std::string& bytes) {
  return text.size() > 2 && text.front() == '[' && text.back() == ']' &&
         ParseIpv6Literal(text.substr(1, text.size() - 2), bytes);
}
