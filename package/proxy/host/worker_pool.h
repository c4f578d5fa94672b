// Threads that serve browser connections, kept from one request to the next.
// Under Wine a new thread costs many round trips to the wine server and
// about a megabyte of resident memory (Wine's own stacks of the thread), so
// a connection that wakes from its quiet wait goes to a worker that has
// finished with another one, and a burst of requests is served by a few
// dozen workers in turn rather than a thread each: requests beyond
// `busyWorkers` wait in line for the next free worker. Only when the line
// stalls (no worker has taken a job for a while: every one held by a long
// exchange, a download or a slow upload) does the pool grow past that, one
// worker per stall, up to `maxWorkers`.
// A job is never dropped while a worker runs. A worker left without a job
// for a while ends, so an idle proxy holds none. Portable: the threads come
// from a ThreadStarter (Windows: a small stack reservation).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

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
  size_t busyWorkers;                     // started for a burst at most
  size_t maxWorkers;                      // reached only through stalls
  std::chrono::milliseconds stallAfter;   // a line standing still this long adds a worker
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
  // Adds a worker when jobs wait and the line has not moved for stallAfter
  // (within maxWorkers). Returns when to call again: the time left until the
  // line counts as stalled, or Clock::duration::max() while none waits. The
  // caller's loop calls it (the listening thread, which wakes anyway).
  Clock::duration Unstick();
  // A worker thread's body: runs jobs until none has come for the idle time.
  void Work();

  // Threads running; those without a job; jobs in line not yet taken.
  size_t Workers() const;
  size_t FreeWorkers() const;
  size_t Waiting() const;

 private:
  bool StartWorker(std::unique_lock<std::mutex>& hold);

  ThreadStarter& starter_;
  const WorkerLimits limits_;
  mutable std::mutex lock_;
  std::condition_variable jobCame_;
  std::condition_variable allEnded_;
  std::deque<std::pair<std::unique_ptr<WorkerJob>, Clock::time_point>> line_;
  size_t workers_ = 0;  // threads started and not yet ended
  size_t free_ = 0;     // workers without a job; one starting counts: it takes a job from the line first
  Clock::time_point grewAt_{};     // the last worker added for a stall: the next stall counts from then
  Clock::time_point lastTaken_{};  // the last job a worker took from the line
  bool stop_ = false;
};

}  // namespace proxy
