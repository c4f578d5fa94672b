// The common random source in the form mbedTLS takes (f_rng, p_rng). Portable.
#pragma once

#include <cstddef>

namespace proxy::tls {

int TlsRandomCallback(void* ignored, unsigned char* out, size_t n);

}  // namespace proxy::tls
