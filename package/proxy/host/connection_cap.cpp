/*
 * Picks the waiting connection to close in one pass, keeping the lowest rank and, within a rank,
 * the earliest `since`.
 */
#include "package/proxy/host/connection_cap.h"

namespace proxy {
namespace {

// Lower goes first.
int Rank(const WaitingConnection& c, uint64_t now) {
  // With kFreshHeadMs 1000, a head begun at 500 ranks 0 at now 1500 but 2 at 1499; a quiet
  // kept-alive connection is always 1.
  if (!c.inHead) return 1;
  return Dawdling(c, now) ? 0 : 2;
}

}  // namespace

bool Dawdling(const WaitingConnection& c, uint64_t now) { return c.inHead && now >= c.since + kFreshHeadMs; }

size_t ConnectionToClose(const std::vector<WaitingConnection>& waiting, uint64_t now, bool headsOnly) {
  size_t chosen = kNoneToClose;
  int chosenRank = 0;
  for (size_t i = 0; i < waiting.size(); ++i) {
    const WaitingConnection& c = waiting[i];
    if (headsOnly && !Dawdling(c, now)) continue;
    int rank = headsOnly ? 0 : Rank(c, now);
    // A strict < on `since` lets an equal tie keep the lower index.
    bool first = chosen == kNoneToClose || rank < chosenRank || (rank == chosenRank && c.since < waiting[chosen].since);
    if (first) {
      chosen = i;
      chosenRank = rank;
    }
  }
  return chosen;
}

}  // namespace proxy
