#include "package/proxy/host/worker_pool.h"

#include <algorithm>

namespace proxy {

WorkerPool::WorkerPool(ThreadStarter& starter, const WorkerLimits& limits) : starter_(starter), limits_(limits) {}

WorkerPool::~WorkerPool() {
  std::unique_lock<LightMutex> hold(lock_);
  stop_ = true;
  line_.clear();
  jobCame_.notify_all();
  allEnded_.wait(hold, [this] { return workers_ == 0; });
}

// Starts one worker with the lock released around the thread's start; false
// when the thread could not start.
bool WorkerPool::StartWorker(std::unique_lock<LightMutex>& hold) {
  ++workers_;
  ++free_;
  hold.unlock();
  bool started = starter_.Start(*this);
  hold.lock();
  if (!started) {
    --workers_;
    --free_;
  }
  return started;
}

bool WorkerPool::Submit(std::unique_ptr<WorkerJob>& job) {
  WorkerJob* mine = job.get();
  std::unique_lock<LightMutex> hold(lock_);
  line_.push_back(std::move(job));
  // Every free worker takes one job from the line.
  if (free_ >= line_.size()) {
    jobCame_.notify_one();
    return true;
  }
  if (workers_ >= Allowed(Clock::now())) return true;  // the next worker to finish takes it
  if (StartWorker(hold) || workers_ > 0) return true;  // a running worker gets to it
  // No thread at all: the job could wait forever. It goes back.
  auto it = std::find_if(line_.begin(), line_.end(), [mine](const auto& queued) { return queued.get() == mine; });
  if (it != line_.end()) {
    job = std::move(*it);
    line_.erase(it);
  }
  return false;
}

size_t WorkerPool::Allowed(Clock::time_point now) const {
  size_t held = static_cast<size_t>(std::distance(running_.begin(), running_.upper_bound(now - limits_.longAfter)));
  return std::min(std::max<size_t>(limits_.busyWorkers, 1) + held, limits_.maxWorkers);
}

WorkerPool::Clock::duration WorkerPool::MakeRoom() {
  std::unique_lock<LightMutex> hold(lock_);
  Clock::time_point now = Clock::now();
  while (line_.size() > free_ && workers_ < Allowed(now) && StartWorker(hold)) {
  }
  if (line_.size() <= free_ || workers_ >= limits_.maxWorkers) return Clock::duration::max();
  // The next job to become a long one makes room.
  auto next = running_.upper_bound(now - limits_.longAfter);
  if (next == running_.end()) return Clock::duration::max();  // every worker free or starting
  return *next + limits_.longAfter - now;
}

void WorkerPool::Work() {
  std::unique_lock<LightMutex> hold(lock_);
  for (;;) {
    auto idleUntil = Clock::now() + limits_.idleTimeout;
    while (line_.empty() && !stop_) {
      if (jobCame_.wait_until(hold, idleUntil) == std::cv_status::timeout && line_.empty()) break;
    }
    if (line_.empty()) break;  // idle too long, or the pool ends
    std::unique_ptr<WorkerJob> job = std::move(line_.front());
    line_.pop_front();
    auto began = running_.insert(Clock::now());
    --free_;
    hold.unlock();
    job->Run();
    job.reset();
    hold.lock();
    running_.erase(began);
    ++free_;
  }
  --free_;
  --workers_;
  if (workers_ == 0) allEnded_.notify_all();
}

bool WorkerPool::Contended() const {
  std::lock_guard<LightMutex> hold(lock_);
  return line_.size() > free_;
}

size_t WorkerPool::Workers() const {
  std::lock_guard<LightMutex> hold(lock_);
  return workers_;
}

size_t WorkerPool::FreeWorkers() const {
  std::lock_guard<LightMutex> hold(lock_);
  return free_;
}

size_t WorkerPool::Waiting() const {
  std::lock_guard<LightMutex> hold(lock_);
  return line_.size();
}

}  // namespace proxy
