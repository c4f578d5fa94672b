#include "common/window_work_runner_win.h"

#include <atomic>

#include "common/handles_win.h"

struct WindowWorkRunner::Slot {
  std::unique_ptr<BackgroundWork> work;
  HWND window;
  WPARAM number;
  std::atomic<bool> done{false};  // Run has returned; its results are visible
};

namespace {

DWORD WINAPI RunSlot(void* parameter) {
  // This thread's own share of the slot: it outlives an abandoned window.
  const std::unique_ptr<std::shared_ptr<WindowWorkRunner::Slot>> share(
      static_cast<std::shared_ptr<WindowWorkRunner::Slot>*>(parameter));
  WindowWorkRunner::Slot& slot = **share;
  slot.work->Run();
  slot.done.store(true, std::memory_order_release);
  // Fails when the window is gone; then nobody waits for the result.
  PostMessageW(slot.window, kWorkDoneMessage, slot.number, 0);
  return 0;
}

}  // namespace

bool WindowWorkRunner::Start(std::unique_ptr<BackgroundWork> work) {
  auto slot = std::make_shared<Slot>();
  slot->work = std::move(work);
  slot->window = window_;
  slot->number = next_++;
  auto share = std::make_unique<std::shared_ptr<Slot>>(slot);
  // Never waited on: the thread's handle is closed at once.
  KernelHandle thread(CreateThread(nullptr, 0, RunSlot, share.get(), 0, nullptr));
  if (!thread) return false;
  share.release();  // the thread owns it now
  running_.emplace(slot->number, std::move(slot));
  return true;
}

void WindowWorkRunner::OnWorkDone(WPARAM number) {
  const auto found = running_.find(number);
  if (found == running_.end()) return;
  const std::shared_ptr<Slot> slot = std::move(found->second);
  running_.erase(found);  // before Finish, which may run a modal loop
  if (slot->done.load(std::memory_order_acquire)) slot->work->Finish();
}

void WindowWorkRunner::Abandon() { running_.clear(); }
