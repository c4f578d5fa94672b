// Hex digits and hex text: both cases in, every other byte refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hex.h"

// The expected values are built independently over all 256 byte values. '0'..'9' give 0..9, both
// letter cases of a..f give 10..15, and every other byte gives -1.
TEST(Hex, DigitValues) {
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    int expected = -1;
    if (ch >= '0' && ch <= '9') expected = ch - '0';
    if (ch >= 'a' && ch <= 'f') expected = ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') expected = ch - 'A' + 10;
    EXPECT_EQ(HexDigitValue(ch), expected) << c;
  }
}

// The text must hold exactly two digits per output byte. So 0 bytes need "" and 4 bytes need 8
// digits, and a shorter or longer text is refused. The output buffer starts as size bytes of '?'
// and is compared only when decoding succeeds.
TEST(Hex, DecodeTakesExactlyTwoDigitsPerByte) {
  struct Case {
    std::string hex;
    size_t size;
    bool ok;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"00ff7Fa0", 4, true, std::string("\x00\xff\x7f\xa0", 4)},
      {"", 0, true, ""},
      {"00ff7f", 4, false, ""},      // too short
      {"00ff7fa0b1", 4, false, ""},  // too long
      {"0g", 1, false, ""},
      {"0x", 1, false, ""},
      {" 0", 1, false, ""},
      {"+1", 1, false, ""},
      {"\xA3\xB0", 1, false, ""},  // full-width 0 in GBK
      {std::string("0\0", 2), 1, false, ""},
  };
  for (const Case& c : cases) {
    std::string out(c.size, '?');
    ASSERT_EQ(HexDecode(c.hex, reinterpret_cast<unsigned char*>(out.data()), c.size), c.ok) << c.hex;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.hex;
    }
  }
}

// Every byte value must round-trip through encoding and decoding in both letter cases.
TEST(Hex, EncodeThenDecodeGivesTheBytesBack) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  for (HexLetters letters : {HexLetters::kLower, HexLetters::kUpper}) {
    const std::string hex = HexEncode(all, letters);
    std::string back(all.size(), '\0');
    ASSERT_TRUE(HexDecode(hex, reinterpret_cast<unsigned char*>(back.data()), back.size()));
    EXPECT_EQ(back, all);
  }
  // Each byte gives two digits, with a leading zero below 0x10, and kUpper writes the letters in
  // capitals.
  EXPECT_EQ(HexEncode("\x01\xab", HexLetters::kUpper), "01AB");
}
