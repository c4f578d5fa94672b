// The public half of the release key, embedded by the build from the file that
// CORVALEN_RELEASE_PUBKEY names (a development key of the build tree when unset).
#pragma once

#include "common/release_signature.h"

extern const ReleaseKey kReleasePublicKey;
