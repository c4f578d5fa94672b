// ASCII case folding: letters only; other bytes, GBK bytes included, as they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ascii_case.h"

// Walks all 256 byte values, including those above 0x7F that are negative as char. Only 'A'..'Z'
// move, by 32, to their lower-case forms. Every other byte must come back unchanged, including the
// ones beside the letters.
TEST(AsciiCase, OnlyAsciiLettersFold) {
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const char expected = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
    EXPECT_EQ(AsciiLower(ch), expected) << c;
  }
  EXPECT_EQ(AsciiLowered("Content-Length \xC4\xE3 @[`{"), "content-length \xC4\xE3 @[`{");
}

// Each row checks equality in both argument orders, so EqualsNoCase must not depend on which side
// is the text. The empty pattern counts as a prefix of anything and is found at 0.
TEST(AsciiCase, CompareStartAndFind) {
  struct Case {
    std::string text, what;
    bool equal, startsWith;
    size_t found;
  };
  const size_t npos = std::string::npos;
  const std::vector<Case> cases = {
      {"Transfer-Encoding", "transfer-encoding", true, true, 0},
      {"HTTPS://h/", "https://", false, true, 0},
      {"http", "https://", false, false, npos},
      {"", "", true, true, 0},
      {"abc", "", false, true, 0},
      {"a@b", "A`B", false, false, npos},  // '@' and '`' sit beside the letters but are not letters
      {"x[y", "X{Y", false, false, npos},
      {"\xC4\xE3", "\xE4\xE3", false, false, npos},  // no folding above 0x7F
      {"see WWW.Example.COM twice: www.example.com", "www.example.com", false, false, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsNoCase(c.text, c.what), c.equal) << c.text << " / " << c.what;
    EXPECT_EQ(EqualsNoCase(c.what, c.text), c.equal) << c.what << " / " << c.text;
    EXPECT_EQ(StartsWithNoCase(c.text, c.what), c.startsWith) << c.text << " / " << c.what;
    EXPECT_EQ(FindNoCase(c.text, c.what), c.found) << c.text << " / " << c.what;
  }
  // The third argument is where the search starts. From 1, the "ab" at 0 is skipped and the "AB"
  // at 3 matches. A start past the end, or a pattern longer than the text, gives npos.
  EXPECT_EQ(FindNoCase("ab AB ab", "ab", 1), 3u);
  EXPECT_EQ(FindNoCase("ab", "ab", 3), npos);
  EXPECT_EQ(FindNoCase("ab", "abc"), npos);
}
