/*
 * Turns a step name and an mbedTLS error code into one line of text.
 */
#include "package/proxy/tls/mbed_error.h"

#include <cstdio>

namespace proxy::tls {

std::string MbedError(const char* what, int code) {
  char hex[16];
  // mbedTLS codes are negative, so -0x2800 prints as "-0x2800".
  std::snprintf(hex, sizeof hex, "-0x%04x", static_cast<unsigned>(-code));
  return std::string(what) + " failed (mbedTLS " + hex + ")";
}

}  // namespace proxy::tls
