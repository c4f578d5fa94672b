/*
 * Fills a buffer from libsodium's generator once SodiumReady reports it set up.
 */
#include "common/random_bytes.h"

#include <sodium.h>

#include "common/sodium_init.h"

bool RandomBytes(void* out, size_t n) {
  if (!SodiumReady()) return false;
  randombytes_buf(out, n);
  return true;
}
