// IP literals: one spelling per IPv4 part, the RFC 4291 forms of IPv6.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hex.h"
#include "common/ip_literal.h"

namespace {

// HexEncode with its default letters; every expected text below is lower case.
std::string Hex(const std::string& bytes) { return HexEncode(bytes); }

// hex is nullptr for a text that must be refused.
struct LiteralCase {
  std::string text;
  const char* hex;  // the bytes as hex; nullptr: refused
};

}  // namespace

// Each of the four parts must be 0..255, in plain decimal with no leading zero. So octal or hex
// spellings, a single-number address, missing, extra or empty parts, and surrounding characters
// are all refused. A refused text leaves bytes as "untouched".
TEST(IpLiteral, Ipv4DottedQuads) {
  const std::vector<LiteralCase> cases = {
      {"127.0.0.1", "7f000001"},
      {"0.0.0.0", "00000000"},
      {"255.255.255.255", "ffffffff"},
      {"010.0.0.1", nullptr},  // octal to inet_aton
      {"10.0.0.01", nullptr},
      {"00.0.0.0", nullptr},
      {"256.0.0.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.", nullptr},
      {".1.2.3", nullptr},
      {"1..2.3", nullptr},
      {"1.2.3.4 ", nullptr},
      {"+1.2.3.4", nullptr},
      {"0x7f.0.0.1", nullptr},
      {"2130706433", nullptr},  // one number: an address to inet_aton, not here
      {"1.2.3.99999999999999999999", nullptr},
      {"1.2.3.\xA3\xB1", nullptr},
      {"", nullptr},
  };
  for (const LiteralCase& c : cases) {
    std::string bytes = "untouched";
    ASSERT_EQ(ParseIpv4Literal(c.text, bytes), c.hex != nullptr) << c.text;
    EXPECT_EQ(c.hex ? Hex(bytes) : bytes, c.hex ? c.hex : "untouched") << c.text;
  }
}

// Eight 16-bit groups make 16 bytes. "::" fills the missing groups with zeros and may appear only
// once. An embedded dotted quad fills the last 32 bits, so six groups plus a quad fit but seven
// groups plus a quad do not. A group holds at most four hex digits. Zone suffixes, brackets and a
// bare IPv4 text are refused here.
TEST(IpLiteral, Ipv6TextForms) {
  const std::vector<LiteralCase> cases = {
      {"::1", "00000000000000000000000000000001"},
      {"::", "00000000000000000000000000000000"},
      {"1::", "00010000000000000000000000000000"},
      {"2001:DB8::a:1", "20010db80000000000000000000a0001"},
      {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
      {"1:2:3:4:5:6:7::", "00010002000300040005000600070000"},
      {"::ffff:10.0.0.1", "00000000000000000000ffff0a000001"},
      {"1:2:3:4:5:6:1.2.3.4", "00010002000300040005000601020304"},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1:2:3:4:5:6:7:8::", nullptr},  // "::" must stand for at least one group
      {"1::2::3", nullptr},
      {":1", nullptr},
      {"1:", nullptr},
      {":::", nullptr},
      {"1:::2", nullptr},
      {"12345::", nullptr},
      {"g::", nullptr},
      {"::ffff:010.0.0.1", nullptr},
      {"::1.2.3.4:5", nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"fe80::1%eth0", nullptr},
      {"[::1]", nullptr},
      {"1.2.3.4", nullptr},
      {"::\xC4\xE3", nullptr},
      {"", nullptr},
  };
  for (const LiteralCase& c : cases) {
    std::string bytes = "untouched";
    ASSERT_EQ(ParseIpv6Literal(c.text, bytes), c.hex != nullptr) << c.text;
    if (c.hex) {
      EXPECT_EQ(Hex(bytes), c.hex) << c.text;
    }
  }
}

// Only a single pair of brackets around the whole text, with nothing after it, is accepted. Each
// accepted text yields 16 bytes.
TEST(IpLiteral, BracketedIpv6) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[::1]", true}, {"[2001:db8::1]", true}, {"::1", false},     {"[::1", false}, {"::1]", false}, {"[]", false},
      {"[", false},    {"[[::1]]", false},      {"[::1]:80", false}};
  for (const auto& [text, ok] : cases) {
    std::string bytes;
    EXPECT_EQ(ParseBracketedIpv6(text, bytes), ok) << text;
    if (ok) {
      EXPECT_EQ(bytes.size(), 16u) << text;
    }
  }
}
