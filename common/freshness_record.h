// What a signed file must meet to be fresh, kept between runs: the clock and,
// per kind of signed file, the highest serial accepted so far. Both programs
// keep one per Windows user beside the local CA (freshness_record_win); tests
// keep it in memory. The serial file's text is portable.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/release_signature.h"
#include "common/text.h"

enum class SignedKind { kChannelList, kRelease };

class FreshnessRecord {
 public:
  virtual ~FreshnessRecord() = default;
  // The clock now and the lowest serial a file of this kind may carry.
  virtual FreshnessBar Bar(SignedKind kind) = 0;
  // A verified file's serial; kept when it is above the highest so far.
  virtual void Accept(SignedKind kind, uint64_t serial) = 0;
};

// The file that keeps the highest serial of a kind: "list.serial", "release.serial".
const char* SerialFileName(SignedKind kind);
// Its text: the serial in decimal and a line feed.
Text SerialFileText(uint64_t serial);
// None for anything but that text (a trailing CR LF or LF is allowed).
std::optional<uint64_t> ParseSerialFile(std::string_view text);
