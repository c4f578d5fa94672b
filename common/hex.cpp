/*
 * Converts bytes to hexadecimal text and back. Encoding looks each half-byte up in a
 * sixteen-character table, upper half first; decoding checks the exact length before writing any
 * byte and returns false at the first non-digit.
 */
#include "common/hex.h"

std::string HexEncode(std::string_view bytes, HexLetters letters) {
  const char* digits = letters == HexLetters::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HexDecode(std::string_view hex, unsigned char* out, size_t size) {
  if (hex.size() != 2 * size) return false;
  for (size_t i = 0; i < size; ++i) {
    const int high = HexDigitValue(hex[2 * i]), low = HexDigitValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // Example: "3F" gives high 3 and low 15, so 3 * 16 + 15 = 63.
    out[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}
