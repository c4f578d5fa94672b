#include "package/proxy/tls/tls_random.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

#include <mutex>

namespace tunnel {
namespace {

// Seeded once from the system's entropy; mbedTLS reseeds it on its own
// schedule. The lock serialises every draw: the DRBG state is not shared
// safely otherwise.
struct SharedRng {
  std::mutex mutex;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  bool ok = false;
  SharedRng() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    static const unsigned char kPersonal[] = "corvalen local proxy";
    ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, kPersonal, sizeof kPersonal - 1) == 0;
  }
  ~SharedRng() {
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
};

SharedRng& Rng() {
  static SharedRng rng;
  return rng;
}

}  // namespace

bool TlsRandomBytes(void* out, size_t n) {
  return TlsRandomCallback(nullptr, static_cast<unsigned char*>(out), n) == 0;
}

int TlsRandomCallback(void*, unsigned char* out, size_t n) {
  SharedRng& rng = Rng();
  std::lock_guard<std::mutex> lock(rng.mutex);
  if (!rng.ok) return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
  while (n > 0) {
    size_t take = n < MBEDTLS_CTR_DRBG_MAX_REQUEST ? n : MBEDTLS_CTR_DRBG_MAX_REQUEST;
    int rc = mbedtls_ctr_drbg_random(&rng.drbg, out, take);
    if (rc != 0) return rc;
    out += take;
    n -= take;
  }
  return 0;
}

}  // namespace tunnel
