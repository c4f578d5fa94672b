// Random numbers for keys, serial numbers, handshakes and ticket keys:
// mbedTLS's CTR-DRBG over the system's entropy. Portable.
#pragma once

#include <cstddef>

namespace tunnel {

// One shared generator, safe to call from any thread.
bool TlsRandomBytes(void* out, size_t n);
// The generator in the form mbedTLS takes (f_rng, p_rng).
int TlsRandomCallback(void* ignored, unsigned char* out, size_t n);

}  // namespace tunnel
