#include "common/sodium_init.h"

#include <sodium.h>

bool SodiumReady() {
  // sodium_init is itself safe to call from several threads and more than once.
  static const bool ready = sodium_init() >= 0;
  return ready;
}
