// The mutex and condition variable of common/light_sync.h (on Windows the
// system's slim lock and condition variable): mutual exclusion under
// contention, handovers back and forth, and waits that end at their time.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/light_sync.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Four threads each add 20000 under the lock, so any lost update would leave count below 80000.
// After the joins the lock must be free again, which try_lock confirms.
TEST(LightSync, CountsStayExactUnderContention) {
  LightMutex lock;
  long count = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard<LightMutex> hold(lock);
        ++count;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(count, 80000);
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST(LightSync, HandsATurnBackAndForth) {
  LightMutex lock;
  LightCondition changed;
  int turn = 0;  // even: the main thread's; odd: the other's
  constexpr int kRounds = 2000;
  // The other thread waits for an odd turn, makes it even and signals back. The main thread does
  // the reverse, so each round needs one wake in each direction.
  std::thread other([&] {
    std::unique_lock<LightMutex> hold(lock);
    for (int i = 0; i < kRounds; ++i) {
      changed.wait(hold, [&] { return turn % 2 == 1; });
      ++turn;
      changed.notify_one();
    }
  });
  {
    std::unique_lock<LightMutex> hold(lock);
    for (int i = 0; i < kRounds; ++i) {
      ++turn;
      changed.notify_one();
      // wait_for with a predicate returns false only if 10 s pass without the turn coming back,
      // and that fails the round.
      ASSERT_TRUE(changed.wait_for(hold, 10s, [&] { return turn % 2 == 0; })) << "round " << i;
    }
  }
  other.join();
  EXPECT_EQ(turn, 2 * kRounds);
}

TEST(LightSync, AWaitWithoutAWakeEndsAtItsTime) {
  LightMutex lock;
  LightCondition never;
  std::unique_lock<LightMutex> hold(lock);
  // Nothing ever notifies this condition. wait_until must report a timeout no earlier than the
  // deadline and hold the lock again afterwards.
  Clock::time_point until = Clock::now() + 60ms;
  EXPECT_EQ(never.wait_until(hold, until), std::cv_status::timeout);
  EXPECT_GE(Clock::now(), until);
  EXPECT_TRUE(hold.owns_lock());
  // With a predicate that never holds, the wait ends false at its time. A deadline already in the
  // past times out at once.
  EXPECT_FALSE(never.wait_until(hold, Clock::now() + 20ms, [] { return false; }));
  EXPECT_EQ(never.wait_until(hold, Clock::now() - 1s), std::cv_status::timeout) << "a time already past";
}

TEST(LightSync, NotifyAllWakesEveryWaiter) {
  LightMutex lock;
  LightCondition opened;
  bool open = false;
  int woken = 0;
  std::vector<std::thread> waiters;
  for (int t = 0; t < 8; ++t)
    waiters.emplace_back([&] {
      std::unique_lock<LightMutex> hold(lock);
      if (opened.wait_for(hold, 10s, [&] { return open; })) ++woken;
    });
  // The sleep gives the waiters time to block before open is set. A waiter that arrives later sees
  // open already true and returns without waiting.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard<LightMutex> hold(lock);
    open = true;
  }
  opened.notify_all();
  for (std::thread& t : waiters) t.join();
  // A waiter counts itself only if its predicate saw open within 10 s, so all eight must have been
  // woken.
  EXPECT_EQ(woken, 8);
}

}  // namespace
