/*
 * Names the serial file of each signed kind, and writes and parses its one-line decimal text.
 */
#include "common/freshness_record.h"

#include "common/decimal.h"

const char* SerialFileName(SignedKind kind) {
  return kind == SignedKind::kChannelList ? "list.serial" : "release.serial";
}

Text SerialFileText(uint64_t serial) { return std::to_string(serial) + "\n"; }

std::optional<uint64_t> ParseSerialFile(std::string_view text) {
  // LF is stripped before CR, so "42\r\n" and "42\n" parse but "42\n\r" does not. Leading zeros
  // are refused.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  uint64_t serial = 0;
  if (!ParseDecimal(text, UINT64_MAX, serial, LeadingZeros::kRefused)) return std::nullopt;
  return serial;
}
