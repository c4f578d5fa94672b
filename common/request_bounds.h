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

// How large an answer may grow before it is refused. A hostile network can
// send without end; nothing of ours is held in memory or on disk past these.
// A channel list, its signature, the published digest or an update's signature.
inline constexpr uint64_t kMaxListBytes = uint64_t{4} << 20;
// Any other answer of the main program's request routine.
inline constexpr uint64_t kMaxWebAnswerBytes = uint64_t{16} << 20;
// A release of the main program, downloaded and read back; no release comes near it.
inline constexpr uint64_t kMaxReleaseBytes = uint64_t{256} << 20;
