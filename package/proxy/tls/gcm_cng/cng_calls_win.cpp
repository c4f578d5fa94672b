/*
 * Looks up the bcrypt.dll functions the GCM code needs, once per process, and hands out one shared
 * table of them.
 */
#include "package/proxy/tls/gcm_cng/cng_calls_win.h"

namespace {

template <typename Function>
bool Take(HMODULE module, const char* name, Function& out) {
  // Casts through void* to turn the FARPROC into the field's exact function pointer type.
  out = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return out != nullptr;
}

const CngCalls* LoadCng() {
  // Loaded for the life of the process: keys made from it may be in use until the end.
  HMODULE bcrypt = LoadLibraryW(L"bcrypt.dll");
  if (bcrypt == nullptr) return nullptr;
  static CngCalls calls;
  const bool all = Take(bcrypt, "BCryptOpenAlgorithmProvider", calls.openAlgorithmProvider) &&
                   Take(bcrypt, "BCryptCloseAlgorithmProvider", calls.closeAlgorithmProvider) &&
                   Take(bcrypt, "BCryptSetProperty", calls.setProperty) &&
                   Take(bcrypt, "BCryptGenerateSymmetricKey", calls.generateSymmetricKey) &&
                   Take(bcrypt, "BCryptDestroyKey", calls.destroyKey) && Take(bcrypt, "BCryptEncrypt", calls.encrypt) &&
                   Take(bcrypt, "BCryptDecrypt", calls.decrypt);
  // The chain stops at the first missing function, and any missing function makes the whole table
  // unavailable.
  return all ? &calls : nullptr;
}

}  // namespace

const CngCalls* Cng() {
  // Initialised only once, even across threads, so the library is loaded once and a failure is
  // kept for every later call.
  static const CngCalls* const calls = LoadCng();
  return calls;
}
