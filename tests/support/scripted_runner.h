// BackgroundRunners for tests. InlineRunner runs each work at once, Run then
// Finish, as if the worker had been instant. HeldRunner keeps the work until
// the test lets it run, so a test can look at the window while a request waits.
#pragma once

#include <memory>
#include <vector>

#include "common/background_work.h"

class InlineRunner final : public BackgroundRunner {
 public:
  int started = 0;
  bool Start(std::unique_ptr<BackgroundWork> work) override {
    ++started;
    work->Run();
    work->Finish();
    return true;
  }
};

class HeldRunner final : public BackgroundRunner {
 public:
  std::vector<std::unique_ptr<BackgroundWork>> held;
  bool refuse = false;  // as when no thread can be started
  bool Start(std::unique_ptr<BackgroundWork> work) override {
    if (refuse) return false;
    held.push_back(std::move(work));
    return true;
  }
  // Runs the oldest held work to its end.
  void CompleteNext() {
    std::unique_ptr<BackgroundWork> work = std::move(held.front());
    held.erase(held.begin());
    work->Run();
    work->Finish();
  }
  // The window closed: the work is dropped without its Finish.
  void Abandon() { held.clear(); }
};
