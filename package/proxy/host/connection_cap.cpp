#include "package/proxy/host/connection_cap.h"

namespace proxy {
namespace {

// Lower goes first.
int Rank(const WaitingConnection& c, uint64_t now) {
  if (!c.inHead) return 1;
  bool fresh = now < c.since + kFreshHeadMs;
  return fresh ? 2 : 0;
}

}  // namespace

size_t ConnectionToClose(const std::vector<WaitingConnection>& waiting, uint64_t now, bool headsOnly) {
  size_t chosen = kNoneToClose;
  int chosenRank = 0;
  for (size_t i = 0; i < waiting.size(); ++i) {
    const WaitingConnection& c = waiting[i];
    if (headsOnly && !c.inHead) continue;
    int rank = headsOnly ? 0 : Rank(c, now);
    bool first = chosen == kNoneToClose || rank < chosenRank || (rank == chosenRank && c.since < waiting[chosen].since);
    if (first) {
      chosen = i;
      chosenRank = rank;
    }
  }
  return chosen;
}

}  // namespace proxy
