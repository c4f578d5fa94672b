// HMAC-SHA256 of the fetch protocol on libsodium: the same code in both trees,
// and no CNG loaded for it (bcrypt.dll costs the proxy megabytes under Wine).
#include "package/proxy/fetch/hmac.h"

#include <sodium.h>

#include "common/hex.h"
#include "common/sodium_init.h"

namespace proxy {

struct HmacSha256::Impl {
  crypto_auth_hmacsha256_state state;
  bool ok = false;
  ~Impl() { sodium_memzero(&state, sizeof state); }
};

HmacSha256::HmacSha256(std::string_view key) : impl_(std::make_unique<Impl>()) {
  impl_->ok = SodiumReady() && crypto_auth_hmacsha256_init(
                                   &impl_->state, reinterpret_cast<const unsigned char*>(key.data()), key.size()) == 0;
}

HmacSha256::~HmacSha256() = default;

bool HmacSha256::Ok() const { return impl_->ok; }

void HmacSha256::Update(const void* p, size_t n) {
  if (impl_->ok) crypto_auth_hmacsha256_update(&impl_->state, static_cast<const unsigned char*>(p), n);
}

std::string HmacSha256::FinalHex() {
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  if (!impl_->ok || crypto_auth_hmacsha256_final(&impl_->state, mac) != 0) return {};
  impl_->ok = false;
  return HexEncode(std::string_view(reinterpret_cast<const char*>(mac), sizeof mac));
}

}  // namespace proxy
