/*
 * Folds only the bytes A to Z to lower case, and builds the lowered copy, equality, prefix test
 * and substring search on that one byte fold.
 */
#include "common/ascii_case.h"

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

size_t FindNoCase(std::string_view text, std::string_view what, size_t from) {
  // Because at never passes text.size(), the bound text.size() - at cannot wrap. An empty what is
  // found at from whenever from is within text: FindNoCase("Host", "", 2) gives 2.
  for (size_t at = from; at <= text.size() && what.size() <= text.size() - at; ++at)
    if (EqualsNoCase(text.substr(at, what.size()), what)) return at;
  return std::string_view::npos;
}
