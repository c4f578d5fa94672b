// At the connection limit: which waiting connection gives way.
#include <gtest/gtest.h>

#include "package/proxy/host/connection_cap.h"

using namespace proxy;

namespace {

constexpr uint64_t kNow = 100000;

WaitingConnection Head(uint64_t age) { return {true, kNow - age}; }
WaitingConnection Quiet(uint64_t age) { return {false, kNow - age}; }

}  // namespace

TEST(ConnectionCap, WhichWaitingConnectionGivesWay) {
  struct Case {
    const char* what;
    std::vector<WaitingConnection> waiting;
    size_t all;        // the connection closed for a new one
    size_t headsOnly;  // the one closed when too many heads wait
  };
  const Case cases[] = {
      {"every connection busy: the new one gets the busy page", {}, kNoneToClose, kNoneToClose},
      {"the longest quiet kept-alive connection goes", {Quiet(500), Quiet(20000), Quiet(3000)}, 1, kNoneToClose},
      {"a dawdling head goes before any kept-alive connection",
       {Quiet(29000), Head(5000), Quiet(1000), Head(2000)},
       1,
       1},
      {"a browser's new connection stays while a kept-alive one can go",
       {Head(10), Quiet(300), Head(200)},
       1,
       kNoneToClose},
      {"new connections only: the oldest goes, never none, but none counts as a slow head",
       {Head(10), Head(kFreshHeadMs - 1), Head(0)},
       1,
       kNoneToClose},
      {"slow heads among a burst of new ones: the oldest slow one goes",
       {Head(0), Head(kFreshHeadMs + 10), Head(5), Head(kFreshHeadMs + 500), Head(kFreshHeadMs - 1)},
       3,
       3},
      {"a head just past the fresh time counts as dawdling", {Quiet(25000), Head(kFreshHeadMs)}, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectionToClose(c.waiting, kNow, false), c.all) << c.what;
    EXPECT_EQ(ConnectionToClose(c.waiting, kNow, true), c.headsOnly) << c.what << " (heads only)";
  }
}

TEST(ConnectionCap, AClockBeforeAConnectionsStartDoesNotMakeItOld) {
  // A head that began "after" now (clocks read on two threads) is fresh.
  std::vector<WaitingConnection> waiting = {{true, kNow + 5}, {false, kNow - 1}};
  EXPECT_EQ(ConnectionToClose(waiting, kNow, false), 1u);
}
