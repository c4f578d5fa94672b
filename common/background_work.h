// Work that must not hold up the window: it runs on a worker thread, and what
// it found comes back to the window's thread. The window implements the runner;
// tests run the work in place or when they choose.
#pragma once

#include <memory>

class BackgroundWork {
 public:
  virtual ~BackgroundWork() = default;
  // On the worker thread. Touches no window and nothing the window's thread uses.
  virtual void Run() = 0;
  // On the window's thread once Run has returned; never when the window has
  // closed meanwhile.
  virtual void Finish() = 0;
};

class BackgroundRunner {
 public:
  virtual ~BackgroundRunner() = default;
  // False when no worker could be started; the work is then dropped unrun.
  virtual bool Start(std::unique_ptr<BackgroundWork> work) = 0;
};
