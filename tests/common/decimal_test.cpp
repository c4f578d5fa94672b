// Decimal numbers: digits only, bounded without wrapping, leading zeros as the
// caller's rule says.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/decimal.h"

// The bound is inclusive: 255 is taken and 256 is refused. Values at or past one above UINT64_MAX
// must be refused rather than wrap. Any byte outside '0'..'9' is refused: signs, spaces, hex or
// exponent marks, a dot, an embedded NUL. Leading zeros matter only under kRefused, where "0"
// alone passes but "00" and "007" do not. Under kAllowed, 25 digits still parse when the value
// fits the bound.
TEST(Decimal, OnlyPlainDigitsWithinTheBound) {
  struct Case {
    std::string text;
    uint64_t max;
    LeadingZeros zeros;
    bool ok;
    uint64_t value;
  };
  constexpr auto kAllowed = LeadingZeros::kAllowed;
  constexpr auto kRefused = LeadingZeros::kRefused;
  const std::vector<Case> cases = {
      {"0", 10, kRefused, true, 0},
      {"42", 100, kRefused, true, 42},
      {"007", 100, kAllowed, true, 7},
      {"007", 100, kRefused, false, 0},
      {"00", 100, kRefused, false, 0},
      {"255", 255, kRefused, true, 255},
      {"256", 255, kRefused, false, 0},
      {"18446744073709551615", UINT64_MAX, kRefused, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, kRefused, false, 0},  // one past 2^64 - 1
      {"18446744073709551626", UINT64_MAX, kRefused, false, 0},  // would wrap to 10
      {"99999999999999999999999", UINT64_MAX, kAllowed, false, 0},
      {"0000000000000000000000042", 42, kAllowed, true, 42},
      {"", 10, kAllowed, false, 0},
      {"+1", 10, kAllowed, false, 0},
      {"-1", 10, kAllowed, false, 0},
      {" 1", 10, kAllowed, false, 0},
      {"1 ", 10, kAllowed, false, 0},
      {"0x1", 100, kAllowed, false, 0},
      {"1e2", 1000, kAllowed, false, 0},
      {"1.0", 10, kAllowed, false, 0},
      {"\xA3\xB1", 10, kAllowed, false, 0},  // full-width 1 in GBK
      {std::string("1\0", 2), 10, kAllowed, false, 0},
  };
  for (const Case& c : cases) {
    // The sentinel 12345 shows whether a refused parse wrote to value.
    uint64_t value = 12345;
    ASSERT_EQ(ParseDecimal(c.text, c.max, value, c.zeros), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : 12345u) << c.text << ": a refused number leaves the value alone";
  }
}
