// The pool of threads that serve browser connections: reuse, the bound, the
// line of jobs beyond it, room made by long jobs, idle workers ending, and a
// thread that cannot start.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "package/proxy/host/worker_pool.h"

using namespace proxy;
using namespace std::chrono_literals;

namespace {

// Real threads, counted; `refuse` makes the next starts fail.
class TestThreads final : public ThreadStarter {
 public:
  ~TestThreads() override {
    for (std::thread& t : threads_) t.join();
  }
  bool Start(WorkerPool& pool) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (refuse) return false;
    threads_.emplace_back([&pool] { pool.Work(); });
    return true;
  }
  size_t Started() {
    std::lock_guard<std::mutex> hold(lock_);
    return threads_.size();
  }
  std::atomic<bool> refuse{false};

 private:
  std::mutex lock_;
  std::vector<std::thread> threads_;
};

// Jobs hold here until the test opens it; then they record the thread that ran them.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    changed_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> hold(lock_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(hold, [this] { return open_; });
  }
  void Ran(std::thread::id id) {
    std::lock_guard<std::mutex> hold(lock_);
    ran_.push_back(id);
    changed_.notify_all();
  }
  // Waits (at most a minute, so that a fault fails instead of hanging) until `done` holds.
  template <class Done>
  bool WaitFor(Done done) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, 60s, [&] { return done(waiting_, ran_); });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
  size_t waiting_ = 0;
  std::vector<std::thread::id> ran_;
};

class GatedJob final : public WorkerJob {
 public:
  explicit GatedJob(Gate& gate) : gate_(gate) {}
  void Run() override {
    gate_.Pass();
    gate_.Ran(std::this_thread::get_id());
  }

 private:
  Gate& gate_;
};

bool Submit(WorkerPool& pool, Gate& gate) {
  std::unique_ptr<WorkerJob> job = std::make_unique<GatedJob>(gate);
  return pool.Submit(job);
}

size_t Ran(const std::vector<std::thread::id>& ran) { return ran.size(); }

// Workers in short jobs up to `busy`; no job counts as long for a minute unless a case asks.
WorkerLimits Limits(size_t busy, size_t max = 64, std::chrono::milliseconds idle = 60s,
                    std::chrono::milliseconds longAfter = 60s) {
  return WorkerLimits{busy, max, longAfter, idle};
}

// Polls until `done` holds (at most a minute).
template <class Done>
bool Eventually(Done done) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

}  // namespace

TEST(WorkerPool, AFreeWorkerTakesTheNextJobInsteadOfANewThread) {
  TestThreads threads;
  WorkerPool pool(threads, Limits(8));
  Gate gate;
  gate.Open();
  for (size_t n = 1; n <= 5; ++n) {
    ASSERT_TRUE(Submit(pool, gate));
    ASSERT_TRUE(gate.WaitFor([n](size_t, const auto& ran) { return Ran(ran) == n; }));
    // The worker is free again only after its job returned: wait for that.
    ASSERT_TRUE(Eventually([&] { return pool.FreeWorkers() == 1; }));
  }
  EXPECT_EQ(threads.Started(), 1u);
  EXPECT_EQ(pool.Workers(), 1u);
}

TEST(WorkerPool, BeyondTheBoundJobsWaitInLineAndAllRun) {
  TestThreads threads;
  WorkerPool pool(threads, Limits(3));
  Gate gate;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Submit(pool, gate));
  // Three jobs run (and hold their workers); seven wait for one to finish.
  ASSERT_TRUE(gate.WaitFor([](size_t waiting, const auto&) { return waiting == 3; }));
  EXPECT_EQ(threads.Started(), 3u);
  EXPECT_EQ(pool.Workers(), 3u);
  EXPECT_EQ(pool.Waiting(), 7u);
  EXPECT_GT(pool.MakeRoom(), 50s);  // no job runs long yet
  EXPECT_EQ(threads.Started(), 3u);
  gate.Open();
  ASSERT_TRUE(gate.WaitFor([](size_t, const auto& ran) { return Ran(ran) == 10; }));
  EXPECT_EQ(threads.Started(), 3u);
}

TEST(WorkerPool, NewWorkersStartOnlyWhileEveryOneIsBusy) {
  TestThreads threads;
  WorkerPool pool(threads, Limits(64));
  Gate gate;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Submit(pool, gate));
  ASSERT_TRUE(gate.WaitFor([](size_t waiting, const auto&) { return waiting == 4; }));
  EXPECT_EQ(threads.Started(), 4u);
  gate.Open();
  ASSERT_TRUE(gate.WaitFor([](size_t, const auto& ran) { return Ran(ran) == 4; }));
  ASSERT_TRUE(Eventually([&] { return pool.FreeWorkers() == 4; }));
  // Four free workers take the next four jobs: no thread more.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Submit(pool, gate));
  ASSERT_TRUE(gate.WaitFor([](size_t, const auto& ran) { return Ran(ran) == 8; }));
  EXPECT_EQ(threads.Started(), 4u);
}

TEST(WorkerPool, AnIdleWorkerEndsAndANewOneStartsForTheNextJob) {
  TestThreads threads;
  WorkerPool pool(threads, Limits(8, 64, 20ms));
  Gate gate;
  gate.Open();
  ASSERT_TRUE(Submit(pool, gate));
  ASSERT_TRUE(Eventually([&] { return pool.Workers() == 0; }));
  ASSERT_TRUE(Submit(pool, gate));
  ASSERT_TRUE(gate.WaitFor([](size_t, const auto& ran) { return Ran(ran) == 2; }));
  EXPECT_EQ(threads.Started(), 2u);
}

TEST(WorkerPool, WithoutAnyThreadTheJobComesBack) {
  TestThreads threads;
  threads.refuse = true;
  WorkerPool pool(threads, Limits(8));
  Gate gate;
  std::unique_ptr<WorkerJob> job = std::make_unique<GatedJob>(gate);
  WorkerJob* given = job.get();
  EXPECT_FALSE(pool.Submit(job));
  EXPECT_EQ(job.get(), given);  // the caller still owns it and closes its connection
  EXPECT_EQ(pool.Workers(), 0u);
  EXPECT_EQ(pool.Waiting(), 0u);
}

TEST(WorkerPool, WhenNoNewThreadStartsARunningWorkerTakesTheJobLater) {
  TestThreads threads;
  WorkerPool pool(threads, Limits(8));
  Gate gate;
  ASSERT_TRUE(Submit(pool, gate));
  ASSERT_TRUE(gate.WaitFor([](size_t waiting, const auto&) { return waiting == 1; }));
  threads.refuse = true;
  ASSERT_TRUE(Submit(pool, gate));  // not lost: in line for the busy worker
  EXPECT_EQ(pool.Waiting(), 1u);
  gate.Open();
  ASSERT_TRUE(gate.WaitFor([](size_t, const auto& ran) { return Ran(ran) == 2; }));
  EXPECT_EQ(threads.Started(), 1u);
}

TEST(WorkerPool, WorkersHeldByLongJobsMakeRoomForTheLineUpToTheLimit) {
  TestThreads threads;
  WorkerPool pool(threads, Limits(2, 5, 60s, 30ms));
  Gate gate;  // every job holds its worker, as a long download does
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(Submit(pool, gate));
  ASSERT_TRUE(gate.WaitFor([](size_t waiting, const auto&) { return waiting == 2; }));
  EXPECT_EQ(threads.Started(), 2u);
  EXPECT_TRUE(pool.Contended());
  // Once the first two run long, two more start; once those do, the fifth.
  ASSERT_TRUE(Eventually([&] {
    pool.MakeRoom();
    return threads.Started() == 5;
  }));
  ASSERT_TRUE(gate.WaitFor([](size_t waiting, const auto&) { return waiting == 5; }));
  std::this_thread::sleep_for(100ms);  // every job long by now
  EXPECT_EQ(pool.MakeRoom(), WorkerPool::Clock::duration::max());
  EXPECT_EQ(threads.Started(), 5u);
  EXPECT_EQ(pool.Waiting(), 2u);
  gate.Open();
  ASSERT_TRUE(gate.WaitFor([](size_t, const auto& ran) { return Ran(ran) == 7; }));
  ASSERT_TRUE(Eventually([&] { return pool.FreeWorkers() == 5; }));
  EXPECT_FALSE(pool.Contended());
}

// Jobs that take a while each but do not hold their worker long.
class ShortJob final : public WorkerJob {
 public:
  explicit ShortJob(std::atomic<int>& done) : done_(done) {}
  void Run() override {
    std::this_thread::sleep_for(150ms);
    ++done_;
  }

 private:
  std::atomic<int>& done_;
};

TEST(WorkerPool, ALineThatMovesIsServedInTurnWithoutMoreWorkers) {
  TestThreads threads;
  WorkerPool pool(threads, Limits(1, 8, 60s, 1s));
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) {
    std::unique_ptr<WorkerJob> job = std::make_unique<ShortJob>(done);
    ASSERT_TRUE(pool.Submit(job));
  }
  // The last job waits about 1.5 s in line, but none runs long: the one
  // worker serves them all in turn.
  ASSERT_TRUE(Eventually([&] {
    pool.MakeRoom();
    return done == 10;
  }));
  EXPECT_EQ(threads.Started(), 1u);
}
