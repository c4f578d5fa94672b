// Ends one process found by window title or by image name.
#pragma once

#include "common/text.h"

// A top-level window titled exactly name makes its process the target; else the
// first process whose image name equals name regardless of ASCII case. One
// process per call; true when its termination was requested successfully.
bool TerminateProcessByName(const Text& name);
// Equal length, and equal byte for byte once every byte from A to Z is folded
// to a to z. The fold does not skip double-byte characters: a trail byte in
// 0x41..0x5A is folded too, so two characters whose trail bytes differ only in
// that way compare equal (harmless for the ASCII image names this matches).
bool EqualsIgnoringAsciiCase(const Text& a, const Text& b);
