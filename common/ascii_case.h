// Case-insensitive handling of ASCII letters, for protocol tokens, header
// names, host names and settings. Portable.
//
// Only A-Z and a-z are folded; every other byte, including bytes of 0x80 and
// above, compares as itself. (The GBK-aware ToLowerAscii of common/text.h
// skips the second byte of a double-byte character: that is for texts.)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

char AsciiLower(char c);
// Every byte of `s` through AsciiLower.
std::string AsciiLowered(std::string_view s);
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
// The position of the first `what` in `text` at or after `from`, or npos.
size_t FindNoCase(std::string_view text, std::string_view what, size_t from = 0);
