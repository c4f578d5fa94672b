// The CNG calls the GCM code makes, taken from bcrypt.dll when the first TLS
// key is made rather than imported: loading bcrypt.dll costs the proxy several
// megabytes under Wine, and a proxy that serves no HTTPS never needs it.
#pragma once

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include "common/handles_win.h"

struct CngCalls {
  decltype(&BCryptOpenAlgorithmProvider) openAlgorithmProvider;
  decltype(&BCryptCloseAlgorithmProvider) closeAlgorithmProvider;
  decltype(&BCryptSetProperty) setProperty;
  decltype(&BCryptGenerateSymmetricKey) generateSymmetricKey;
  decltype(&BCryptDestroyKey) destroyKey;
  decltype(&BCryptEncrypt) encrypt;
  decltype(&BCryptDecrypt) decrypt;
};

// The calls, loaded once; null when bcrypt.dll or one of them is missing.
const CngCalls* Cng();

struct CngAlgHandleTraits {
  using Value = BCRYPT_ALG_HANDLE;
  static Value Invalid() { return nullptr; }
  static bool IsInvalid(Value v) { return v == nullptr; }
  static void Release(Value v) { Cng()->closeAlgorithmProvider(v, 0); }
};
using CngAlgHandle = UniqueHandle<CngAlgHandleTraits>;

// Only made once Cng() gave the calls, so Release always has them.
struct CngKeyHandleTraits {
  using Value = BCRYPT_KEY_HANDLE;
  static Value Invalid() { return nullptr; }
  static bool IsInvalid(Value v) { return v == nullptr; }
  static void Release(Value v) { Cng()->destroyKey(v); }
};
using CngKeyHandle = UniqueHandle<CngKeyHandleTraits>;
