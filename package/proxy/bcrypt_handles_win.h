// Owners of CNG (bcrypt) handles: algorithm providers, keys and hashes.
#pragma once

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include "common/handles_win.h"

// Lets UniqueHandle own an algorithm provider. Null means no handle, and Release closes the
// provider with the flags argument zero, as CNG requires.
struct BcryptAlgHandleTraits {
  using Value = BCRYPT_ALG_HANDLE;
  static Value Invalid() { return nullptr; }
  static bool IsInvalid(Value v) { return v == nullptr; }
  static void Release(Value v) { BCryptCloseAlgorithmProvider(v, 0); }
};
using BcryptAlgHandle = UniqueHandle<BcryptAlgHandleTraits>;

// Same pattern for keys, which are freed by BCryptDestroyKey.
struct BcryptKeyHandleTraits {
  using Value = BCRYPT_KEY_HANDLE;
  static Value Invalid() { return nullptr; }
  static bool IsInvalid(Value v) { return v == nullptr; }
  static void Release(Value v) { BCryptDestroyKey(v); }
};
using BcryptKeyHandle = UniqueHandle<BcryptKeyHandleTraits>;

// Same pattern for hash objects, which are freed by BCryptDestroyHash.
struct BcryptHashHandleTraits {
  using Value = BCRYPT_HASH_HANDLE;
  static Value Invalid() { return nullptr; }
  static bool IsInvalid(Value v) { return v == nullptr; }
  static void Release(Value v) { BCryptDestroyHash(v); }
};
using BcryptHashHandle = UniqueHandle<BcryptHashHandleTraits>;
