// Which browser connection gives way when the proxy holds as many as it may.
// A connection waiting without a thread (between requests, or within a
// request head) can be closed; one being served cannot. In order:
//  - a head under way for a while: a browser sends its head at once, so only
//    a client that dawdles (one header line every few seconds, to hold the
//    proxy's connections) is still in it after kFreshHeadMs; oldest first;
//  - a kept-alive connection quiet between requests, the longest quiet first:
//    a browser opens a new one when it needs one;
//  - a new connection that has not had time to send its head; oldest first.
// None: every connection is busy, and the new one gets the busy page.
// Portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace proxy {

// Younger than this, a head under way is a browser's that is still arriving.
inline constexpr uint64_t kFreshHeadMs = 1000;

struct WaitingConnection {
  bool inHead = false;  // within a request head (or not a byte sent yet)
  uint64_t since = 0;   // ms: when its head began, or when it went quiet after an answer
};

inline constexpr size_t kNoneToClose = static_cast<size_t>(-1);

// Within a head for longer than a browser takes to send one.
bool Dawdling(const WaitingConnection& c, uint64_t now);

// The index of the connection to close at `now` (ms, the clock of `since`),
// or kNoneToClose. `headsOnly`: only dawdling heads, oldest first (the bound
// on slow heads waiting at once): a browser's burst of new connections
// (hundreds at once, whose heads are on their way) never counts there.
size_t ConnectionToClose(const std::vector<WaitingConnection>& waiting, uint64_t now, bool headsOnly);

}  // namespace proxy
