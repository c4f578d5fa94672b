/*
 * Backs LightMutex and LightCondition with a slim reader/writer lock and a condition variable,
 * each kept in a pointer-sized slot. A null slot is the initial state of both system objects, so
 * the zero-initialised members need no set-up call. A condition wait releases and retakes the lock
 * held through the unique_lock.
 */
#include "common/light_sync.h"

#include <windows.h>

#include <algorithm>

namespace {

// The casts below rely on both system types being exactly one pointer wide.
static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

PSRWLOCK Srw(void*& slot) { return reinterpret_cast<PSRWLOCK>(&slot); }
PCONDITION_VARIABLE Cv(void*& slot) { return reinterpret_cast<PCONDITION_VARIABLE>(&slot); }

}  // namespace

void LightMutex::lock() { AcquireSRWLockExclusive(Srw(srw_)); }

bool LightMutex::try_lock() { return TryAcquireSRWLockExclusive(Srw(srw_)) != 0; }

void LightMutex::unlock() { ReleaseSRWLockExclusive(Srw(srw_)); }

void LightCondition::notify_one() { WakeConditionVariable(Cv(cv_)); }

void LightCondition::notify_all() { WakeAllConditionVariable(Cv(cv_)); }

bool LightCondition::WaitMs(std::unique_lock<LightMutex>& hold, unsigned long ms) {
  return SleepConditionVariableSRW(Cv(cv_), Srw(hold.mutex()->srw_), ms, 0) != 0;
}

std::cv_status LightCondition::wait_until(std::unique_lock<LightMutex>& hold, Clock::time_point until) {
  Clock::time_point now = Clock::now();
  // A deadline already passed returns timeout without waiting.
  if (now >= until) return std::cv_status::timeout;
  // Rounding up keeps the wait from ending before until: 1.2 ms left becomes a 2 ms wait.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  // A wait of kForever milliseconds would never end; a long one wakes early and the caller waits again.
  WaitMs(hold, static_cast<unsigned long>(std::min<long long>(left, kForever - 1)));
  // The clock decides the status, not WaitMs's result, so a wake before until is reported as
  // no_timeout.
  return Clock::now() >= until ? std::cv_status::timeout : std::cv_status::no_timeout;
}
