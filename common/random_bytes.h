// The one source of random numbers for keys, nonces, serial numbers and
// handshakes: the system's generator, through libsodium. Portable; safe to call
// from any thread.
#pragma once

#include <cstddef>

// Fills out with n random bytes; false when the generator is not available.
bool RandomBytes(void* out, size_t n);
