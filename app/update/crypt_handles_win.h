// Owners of CryptoAPI handles: a provider context and a hash object, each
// released through the calls that obtained it.
#pragma once

#include <utility>

#include "app/update/crypto_calls_win.h"

template <typename Value, BOOL (*Release)(CryptoCalls&, Value)>
class CryptOwner {
 public:
  explicit CryptOwner(CryptoCalls& calls) : calls_(&calls) {}
  ~CryptOwner() {
    if (value_) Release(*calls_, value_);
  }
  CryptOwner(const CryptOwner&) = delete;
  CryptOwner& operator=(const CryptOwner&) = delete;

  Value Get() const { return value_; }
  // For the call that obtains the handle.
  Value* Receive() { return &value_; }

 private:
  CryptoCalls* calls_;
  Value value_ = 0;
};

inline BOOL ReleaseCryptContext(CryptoCalls& calls, HCRYPTPROV context) { return calls.ReleaseContext(context, 0); }
inline BOOL ReleaseCryptHash(CryptoCalls& calls, HCRYPTHASH hash) { return calls.DestroyHash(hash); }

using CryptContext = CryptOwner<HCRYPTPROV, ReleaseCryptContext>;
using CryptHash = CryptOwner<HCRYPTHASH, ReleaseCryptHash>;
