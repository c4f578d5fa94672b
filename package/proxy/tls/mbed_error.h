// mbedTLS failures as text for error messages and the log. Portable.
#pragma once

#include <string>

namespace tunnel {

// "WHAT failed (mbedTLS -0xNNNN)".
std::string MbedError(const char* what, int code);

}  // namespace tunnel
