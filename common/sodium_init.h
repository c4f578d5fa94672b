// libsodium must be initialised once per process before any of its functions
// run; every user asks here first.
#pragma once

// True when libsodium is ready (initialised by this call or an earlier one);
// false when it could not be initialised, and then nothing may be verified.
bool SodiumReady();
