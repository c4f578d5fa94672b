/*
 * Reads a bounded unsigned decimal number one digit at a time.
 */
#include "common/decimal.h"

bool ParseDecimal(std::string_view text, uint64_t max, uint64_t& value, LeadingZeros zeros) {
  if (text.empty() || (zeros == LeadingZeros::kRefused && text.size() > 1 && text[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Overflow is caught before the multiply: with max 255, "256" stops at digit 6 because 25 >
    // (255-6)/10 = 24.
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  value = v;
  return true;
}
