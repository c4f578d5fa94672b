// The release number of an executable file: its file version (VERSIONINFO).
// Both programs read it: the main program its own, the Updater the download's
// and the installed program's. Windows only.
#pragma once

#include <optional>

#include "common/release_signature.h"

// None when the file has no version resource.
std::optional<ReleaseNumber> FileReleaseNumber(const Text& path);
