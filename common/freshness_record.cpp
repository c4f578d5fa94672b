#include "common/freshness_record.h"

#include <charconv>

const char* SerialFileName(SignedKind kind) {
  return kind == SignedKind::kChannelList ? "list.serial" : "release.serial";
}

Text SerialFileText(uint64_t serial) { return std::to_string(serial) + "\n"; }

std::optional<uint64_t> ParseSerialFile(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t serial = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), serial);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return serial;
}
