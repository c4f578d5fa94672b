// Bytes as hexadecimal text: two characters per byte, upper four bits first,
// no separators. Portable.
#pragma once

#include <string>
#include <string_view>

enum class HexLetters { kLower, kUpper };

std::string HexEncode(std::string_view bytes, HexLetters letters = HexLetters::kLower);
