// A mutex and a condition variable for threads that hand work to each other
// many times a second (the proxy's workers, its fetch-server connections).
// On Windows they are the system's slim reader/writer lock and condition
// variable, which wait on an address: under Wine a futex, with no round trip
// to the wine server for a wait or a wake. The std:: ones of MinGW's thread
// model (winpthreads) wait on kernel events and semaphores instead, two or
// three round trips for every handover. Elsewhere they are the std:: ones.
// Used as those are: with std::lock_guard and std::unique_lock.
// Portable header; the Windows side is light_sync_win.cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#ifdef _WIN32

class LightMutex {
 public:
  LightMutex() = default;
  LightMutex(const LightMutex&) = delete;
  LightMutex& operator=(const LightMutex&) = delete;
  void lock();
  bool try_lock();
  void unlock();

 private:
  friend class LightCondition;
  void* srw_ = nullptr;  // an SRWLOCK: one pointer, free when null
};

class LightCondition {
 public:
  using Clock = std::chrono::steady_clock;

  LightCondition() = default;
  LightCondition(const LightCondition&) = delete;
  LightCondition& operator=(const LightCondition&) = delete;
  void notify_one();
  void notify_all();
  void wait(std::unique_lock<LightMutex>& hold) { WaitMs(hold, kForever); }
  template <typename Predicate>
  void wait(std::unique_lock<LightMutex>& hold, Predicate ready) {
    while (!ready()) wait(hold);
  }
  std::cv_status wait_until(std::unique_lock<LightMutex>& hold, Clock::time_point until);
  template <typename Predicate>
  bool wait_until(std::unique_lock<LightMutex>& hold, Clock::time_point until, Predicate ready) {
    while (!ready()) {
      if (wait_until(hold, until) == std::cv_status::timeout) return ready();
    }
    return true;
  }
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(std::unique_lock<LightMutex>& hold, std::chrono::duration<Rep, Period> span, Predicate ready) {
    return wait_until(hold, Clock::now() + std::chrono::ceil<Clock::duration>(span), ready);
  }

 private:
  static constexpr unsigned long kForever = 0xFFFFFFFFul;
  // False when `ms` passed first (or the wait failed: the caller looks again).
  bool WaitMs(std::unique_lock<LightMutex>& hold, unsigned long ms);

  void* cv_ = nullptr;  // a CONDITION_VARIABLE: one pointer, empty when null
};

#else

using LightMutex = std::mutex;
using LightCondition = std::condition_variable;

#endif
