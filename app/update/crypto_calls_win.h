// The six CryptoAPI calls the digest makes, behind one interface, so that tests
// can put a recording fake in place of advapi32. The real one forwards to the
// platform's functions unchanged.
#pragma once

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

class CryptoCalls {
 public:
  virtual ~CryptoCalls() = default;
  virtual BOOL AcquireContext(HCRYPTPROV* context, LPCSTR container, LPCSTR provider, DWORD type, DWORD flags) = 0;
  virtual BOOL CreateHash(HCRYPTPROV context, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) = 0;
  virtual BOOL HashData(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags) = 0;
  virtual BOOL GetHashParam(HCRYPTHASH hash, DWORD param, BYTE* buffer, DWORD* length, DWORD flags) = 0;
  virtual BOOL DestroyHash(HCRYPTHASH hash) = 0;
  virtual BOOL ReleaseContext(HCRYPTPROV context, DWORD flags) = 0;
};

// CryptoAPI itself.
CryptoCalls& SystemCrypto();
