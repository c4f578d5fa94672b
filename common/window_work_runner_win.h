// The one road from a worker thread back to the window: work runs on a thread
// of its own, which then posts kWorkDoneMessage to the window; the window's
// procedure hands that to OnWorkDone, which runs the work's Finish on the
// window's thread. Workers never call into a window.
#pragma once

#include <windows.h>

#include <map>
#include <memory>

#include "common/background_work.h"

inline constexpr UINT kWorkDoneMessage = WM_APP + 1;  // wParam: the work's number

class WindowWorkRunner final : public BackgroundRunner {
 public:
  // The window that receives kWorkDoneMessage; set once it exists.
  void Attach(HWND window) { window_ = window; }
  bool Start(std::unique_ptr<BackgroundWork> work) override;
  // From the window procedure on kWorkDoneMessage.
  void OnWorkDone(WPARAM number);
  // The window is closing: no Finish runs from now on. Work still running is
  // left to end on its own thread (a blocked request ends with the process).
  void Abandon();

  struct Slot;  // what a worker and the window's thread share

 private:
  HWND window_ = nullptr;
  WPARAM next_ = 1;
  std::map<WPARAM, std::shared_ptr<Slot>> running_;
};
