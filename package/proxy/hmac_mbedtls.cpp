// HMAC-SHA256 on mbedTLS, for the native build (the unit tests of the
// session); the Windows build uses CNG (hmac_win.cpp).
#include <mbedtls/md.h>

#include "common/hex.h"
#include "package/proxy/envelope.h"
#include "package/proxy/hmac.h"

namespace tunnel {

struct HmacSha256::Impl {
  mbedtls_md_context_t ctx;
  bool ok = false;
  // The context is initialised in the constructor so that freeing it in the destructor is valid
  // even when setup failed.
  Impl() { mbedtls_md_init(&ctx); }
  ~Impl() { mbedtls_md_free(&ctx); }
};

HmacSha256::HmacSha256(std::string_view key) : impl_(std::make_unique<Impl>()) {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  // The 1 passed to mbedtls_md_setup asks for HMAC. When any step fails, ok stays false: Update
  // then does nothing and FinalHex returns an empty string.
  impl_->ok = info && mbedtls_md_setup(&impl_->ctx, info, 1) == 0 &&
              mbedtls_md_hmac_starts(&impl_->ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size()) == 0;
}

HmacSha256::~HmacSha256() = default;

bool HmacSha256::Ok() const { return impl_->ok; }

void HmacSha256::Update(const void* p, size_t n) {
  if (impl_->ok) mbedtls_md_hmac_update(&impl_->ctx, static_cast<const unsigned char*>(p), n);
}

std::string HmacSha256::FinalHex() {
  unsigned char mac[32];
  if (!impl_->ok || mbedtls_md_hmac_finish(&impl_->ctx, mac) != 0) return {};
  // Clearing ok after finishing makes the object single-use: further Update calls are ignored and
  // another FinalHex returns empty.
  impl_->ok = false;
  return HexEncode(std::string_view(reinterpret_cast<const char*>(mac), sizeof mac));
}

}  // namespace tunnel
