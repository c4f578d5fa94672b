// Threads that serve browser connections, kept from one request to the next.
// Under Wine a new thread costs many round trips to the wine server and
// about a megabyte of resident memory (Wine's own stacks of the thread), so
// a connection that wakes from its quiet wait goes to a worker that has
// finished with another one, and a burst of requests is served by a few
// dozen workers in turn rather than a thread each: requests beyond
// `busyWorkers` wait in line for the next free worker (and a connection
// between two requests gives its worker up while others wait: Contended).
// A worker held by one job for longer than `longAfter` (a download, a slow
// upload, a TLS connection, which keeps its worker) no longer counts
// against that bound, so such jobs never keep the others waiting; all
// workers together stay within `maxWorkers`.
// A job is never dropped while a worker runs. A worker left without a job
// for a while ends, so an idle proxy holds none. Portable: the threads come
// from a ThreadStarter (Windows: a small stack reservation).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <set>

#include "common/light_sync.h"

namespace proxy {

// What a worker runs: one stretch of a browser connection's service.
class WorkerJob {
 public:
  virtual ~WorkerJob() = default;
  virtual void Run() = 0;
};

class WorkerPool;

// Makes a thread that calls pool.Work(); false when no thread can be made.
class ThreadStarter {
 public:
  virtual ~ThreadStarter() = default;
  virtual bool Start(WorkerPool& pool) = 0;
};

struct WorkerLimits {
  size_t busyWorkers;                     // workers in short jobs at most
  size_t maxWorkers;                      // workers at most
  std::chrono::milliseconds longAfter;    // a job running this long is a long one
  std::chrono::milliseconds idleTimeout;  // a worker without a job this long ends
};

class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;

  WorkerPool(ThreadStarter& starter, const WorkerLimits& limits);
  // Waits until every worker has ended; jobs still in line are dropped.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands `job` to a free worker, or to a new one while fewer than
  // busyWorkers run, or puts it in line for the next worker that finishes.
  // Gives the job back (false) only when it can never run: no thread could
  // be started and none is running.
  bool Submit(std::unique_ptr<WorkerJob>& job);
  // Starts workers for jobs in line as far as jobs running longAfter have
  // made room. Returns when to call again: when the next running job becomes
  // a long one while jobs wait, or Clock::duration::max(). The caller's
  // loop calls it (the listening thread, which wakes anyway).
  Clock::duration MakeRoom();
  // A worker thread's body: runs jobs until none has come for the idle time.
  void Work();

  // Jobs wait in line that no free worker will take.
  bool Contended() const;
  // Threads running; those without a job; jobs in line not yet taken.
  size_t Workers() const;
  size_t FreeWorkers() const;
  size_t Waiting() const;

 private:
  bool StartWorker(std::unique_lock<LightMutex>& hold);
  // Workers that may run now: busyWorkers plus those held by long jobs.
  size_t Allowed(Clock::time_point now) const;

  ThreadStarter& starter_;
  const WorkerLimits limits_;
  mutable LightMutex lock_;
  LightCondition jobCame_;
  LightCondition allEnded_;
  std::deque<std::unique_ptr<WorkerJob>> line_;
  size_t workers_ = 0;  // threads started and not yet ended
  size_t free_ = 0;     // workers without a job; one starting counts: it takes a job from the line first
  std::multiset<Clock::time_point> running_;  // when each running job began
  bool stop_ = false;
};

}  // namespace proxy
