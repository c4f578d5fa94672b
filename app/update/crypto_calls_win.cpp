/*
 * SystemCryptoCalls forwards each CryptoCalls method to its CryptoAPI function, with arguments and
 * result unchanged. SystemCrypto hands out one function-local static instance, created on first
 * use, which callers get by default when they pass no fake.
 */
#include "app/update/crypto_calls_win.h"

namespace {

class SystemCryptoCalls final : public CryptoCalls {
 public:
  BOOL AcquireContext(HCRYPTPROV* context, LPCSTR container, LPCSTR provider, DWORD type, DWORD flags) override {
    // The ANSI variant: container and provider names are narrow strings.
    return CryptAcquireContextA(context, container, provider, type, flags);
  }
  BOOL CreateHash(HCRYPTPROV context, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) override {
    return CryptCreateHash(context, algorithm, key, flags, hash);
  }
  BOOL HashData(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags) override {
    return CryptHashData(hash, data, length, flags);
  }
  BOOL GetHashParam(HCRYPTHASH hash, DWORD param, BYTE* buffer, DWORD* length, DWORD flags) override {
    return CryptGetHashParam(hash, param, buffer, length, flags);
  }
  BOOL DestroyHash(HCRYPTHASH hash) override { return CryptDestroyHash(hash); }
  BOOL ReleaseContext(HCRYPTPROV context, DWORD flags) override { return CryptReleaseContext(context, flags); }
};

}  // namespace

CryptoCalls& SystemCrypto() {
  static SystemCryptoCalls calls;
  return calls;
}
