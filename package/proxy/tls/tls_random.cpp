/*
 * Adapts RandomBytes to mbedTLS's generator callback: it returns 0 on success and an
 * entropy-source error otherwise.
 */
#include "package/proxy/tls/tls_random.h"

#include <mbedtls/entropy.h>

#include "common/random_bytes.h"

namespace proxy::tls {

int TlsRandomCallback(void*, unsigned char* out, size_t n) {
  return RandomBytes(out, n) ? 0 : MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
}

}  // namespace proxy::tls
