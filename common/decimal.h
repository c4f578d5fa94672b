// Decimal numbers as protocols, settings and signed files write them.
// Portable.
//
// ASCII digits only: no sign, no space, no "0x", no full-width digits, at
// least one digit. The value must not pass `max`; it is checked digit by
// digit, so no count of digits makes it wrap round. (The main program's
// lenient TextToInt of common/text.h is another rule, kept for its callers.)
#pragma once

#include <cstdint>
#include <string_view>

enum class LeadingZeros {
  kAllowed,  // "007" is 7: HTTP lengths, URL ports
  kRefused,  // one spelling per number ("0" itself is fine): signed serials, IPv4 parts
};

// True with `value` set when `text` is such a number; `value` is left alone
// otherwise.
bool ParseDecimal(std::string_view text, uint64_t max, uint64_t& value, LeadingZeros zeros = LeadingZeros::kAllowed);
