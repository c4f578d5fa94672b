// The road from a worker back to the window: Run on a thread of its own,
// Finish on the window's thread through the window's messages, and nothing
// at all once the window has given the work up.
#include <gtest/gtest.h>

#include <atomic>

#include "common/handles_win.h"
#include "common/window_kit_win.h"
#include "common/window_work_runner_win.h"

namespace {

class RunnerWindow final : public KitWindow {
 public:
  WindowWorkRunner runner;
  bool Create() {
    const TopLevelSettings settings{L"CorvalenRunnerTest", "runner test", WS_OVERLAPPED, 0, {0, 0, 100, 100}};
    if (!CreateTopLevel(GetModuleHandleW(nullptr), settings)) return false;
    runner.Attach(window_);
    return true;
  }
  ~RunnerWindow() override {
    if (window_) DestroyWindow(window_);
  }

 private:
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == kWorkDoneMessage) {
      runner.OnWorkDone(wParam);
      return 0;
    }
    return KitWindow::HandleMessage(message, wParam, lParam);
  }
};

struct Record {
  DWORD runThread = 0, finishThread = 0;
  int finishes = 0;
};

class RecordingWork final : public BackgroundWork {
 public:
  RecordingWork(Record& record, HANDLE release) : record_(record), release_(release) {}
  void Run() override {
    if (release_) WaitForSingleObject(release_, 10000);
    record_.runThread = GetCurrentThreadId();
  }
  void Finish() override {
    record_.finishThread = GetCurrentThreadId();
    ++record_.finishes;
  }

 private:
  Record& record_;
  HANDLE release_;
};

// Dispatches the thread's messages for a while, or until done says so.
template <typename Done>
void Pump(DWORD ms, Done done) {
  const ULONGLONG until = GetTickCount64() + ms;
  while (GetTickCount64() < until && !done()) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    Sleep(10);
  }
}

TEST(WindowWorkRunner, RunsOffTheWindowThreadAndFinishesOnIt) {
  RunnerWindow window;
  ASSERT_TRUE(window.Create());
  Record record;
  ASSERT_TRUE(window.runner.Start(std::make_unique<RecordingWork>(record, nullptr)));
  EXPECT_EQ(record.finishes, 0) << "Finish waits for the window's messages";
  Pump(5000, [&] { return record.finishes > 0; });
  EXPECT_EQ(record.finishes, 1);
  EXPECT_NE(record.runThread, 0u);
  EXPECT_NE(record.runThread, GetCurrentThreadId());
  EXPECT_EQ(record.finishThread, GetCurrentThreadId());
}

TEST(WindowWorkRunner, AbandonedWorkEndsWithoutFinishing) {
  RunnerWindow window;
  ASSERT_TRUE(window.Create());
  KernelHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Record record;
  ASSERT_TRUE(window.runner.Start(std::make_unique<RecordingWork>(record, release.Get())));
  window.runner.Abandon();  // the window closes while the work still waits
  SetEvent(release.Get());
  Pump(1000, [&] { return record.runThread != 0; });
  Pump(300, [] { return false; });  // time for a stray message to arrive
  EXPECT_NE(record.runThread, 0u) << "the worker ran to its end";
  EXPECT_EQ(record.finishes, 0);
}

TEST(WindowWorkRunner, WorkForAWindowThatIsGoneIsDropped) {
  Record record;
  {
    RunnerWindow window;
    ASSERT_TRUE(window.Create());
    KernelHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(window.runner.Start(std::make_unique<RecordingWork>(record, release.Get())));
    DestroyWindow(window.Handle());
    SetEvent(release.Get());
    Pump(1000, [&] { return record.runThread != 0; });
  }
  Pump(300, [] { return false; });
  EXPECT_EQ(record.finishes, 0);
}

}  // namespace
