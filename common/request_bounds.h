// How long any network wait of either program may last. Without them WinINet
// waits for a server that accepts and never answers until that server hangs up.
#pragma once

#include <cstdint>

// Establishing the connection.
inline constexpr uint32_t kConnectTimeoutMs = 10000;
// Handing the request to the server.
inline constexpr uint32_t kSendTimeoutMs = 20000;
// Silence while waiting for the response or the next piece of its body.
inline constexpr uint32_t kReceiveTimeoutMs = 20000;
