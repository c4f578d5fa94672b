// mbedTLS failures as text for error messages and the log. Portable.
#pragma once

#include <string>

namespace proxy::tls {

// "WHAT failed (mbedTLS -0xNNNN)".
std::string MbedError(const char* what, int code);

}  // namespace proxy::tls
