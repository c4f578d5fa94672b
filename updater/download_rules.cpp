/*
 * Pure rules for the download: the progress bar position, whether a body arrived unencoded, and
 * whether it begins like an executable.
 */
#include "updater/download_rules.h"

#include "common/ascii_case.h"

int ProgressPosition(int32_t announced, int32_t received) {
  if (announced == 0) return 0;
  // Floating point avoids int32 overflow in received × 100. Example: announced 3000, received 1500
  // gives position 50.
  const double position = static_cast<double>(received) * kProgressScale / static_cast<double>(announced);
  if (position <= 0) return 0;
  if (position >= kProgressScale) return kProgressScale;
  return static_cast<int>(position);
}

bool IsPlainEncoding(std::string_view contentEncoding) {
  const Text value = TrimSpaces(contentEncoding);
  return value.empty() || EqualsNoCase(value, "identity");
}

// Input shorter than two bytes (empty, or "M") never equals "MZ".
bool StartsAsExecutable(std::string_view firstBytes) { return firstBytes.substr(0, 2) == "MZ"; }
