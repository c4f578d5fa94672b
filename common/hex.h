// Bytes as hexadecimal text and back: two characters per byte, upper four
// bits first, no separators. Portable.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

enum class HexLetters { kLower, kUpper };

std::string HexEncode(std::string_view bytes, HexLetters letters = HexLetters::kLower);

// The value of one hexadecimal digit, 0-9, a-f or A-F; -1 for any other byte.
int HexDigitValue(char c);

// Exactly 2 x size hex digits (either case) into size bytes. False for any
// other length or a byte that is not a hex digit; `out` is then unspecified.
bool HexDecode(std::string_view hex, unsigned char* out, size_t size);
