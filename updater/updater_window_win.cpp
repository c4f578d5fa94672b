/*
 * Builds and drives the updater's small progress window. Create makes a caption-less top-level
 * window centred on the screen, adds a progress bar and a static label, and shows it. The worker
 * thread then reports through SetProgressPosition and ShowMessage. Close posts WM_CLOSE, and the
 * WM_DESTROY handler posts a quit message with code 0.
 */
#include "updater/updater_window_win.h"

#include <commctrl.h>

#include "common/message_box.h"

namespace {

// A fixed frame without title bar, system menu or close button.
constexpr DWORD kWindowStyle = WS_POPUP | WS_DLGFRAME;

const ControlSettings kProgressBar{PROGRESS_CLASSW, "", PBS_SMOOTH, UpdaterWindowLayout::kProgressBar};
const ControlSettings kLabel{L"STATIC", kUpdaterLabel, SS_LEFT, UpdaterWindowLayout::kLabel};

}  // namespace

bool UpdaterWindow::Create(HINSTANCE instance) {
  // The progress bar class is loaded before CreateControl makes the bar below.
  InitControlClasses(ICC_PROGRESS_CLASS);
  const TopLevelSettings settings{kUpdaterWindowClass, "", kWindowStyle, 0,
                                  CentredOnScreen(UpdaterWindowLayout::kOuterWidth, UpdaterWindowLayout::kOuterHeight)};
  if (!CreateTopLevel(instance, settings)) return false;

  progress_ = CreateControl(window_, kProgressBar);
  // With a range of 0 to 100, a position reads as a percentage. The bar starts at 20.
  SendMessageW(progress_, PBM_SETRANGE32, 0, 100);
  SendMessageW(progress_, PBM_SETPOS, UpdaterWindowLayout::kInitialPosition, 0);
  CreateControl(window_, kLabel);

  ShowWindow(window_, SW_SHOWNORMAL);
  UpdateWindow(window_);
  return true;
}

void UpdaterWindow::Close() { PostMessageW(window_, WM_CLOSE, 0, 0); }

int UpdaterWindow::RunMessageLoop() { return ::RunMessageLoop(); }

void UpdaterWindow::ShowMessage(const Text& text) { ShowPlatformMessageBox(text, MB_OK, kUpdaterBoxCaption); }

void UpdaterWindow::SetProgressPosition(int position) {
  // Posted, not sent, so the worker thread returns at once instead of waiting on the window
  // thread.
  PostMessageW(progress_, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

LRESULT UpdaterWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DESTROY) {
    // Puts WM_QUIT with exit code 0 in this thread's queue once the window is gone.
    PostQuitMessage(0);
    return 0;
  }
  return KitWindow::HandleMessage(message, wParam, lParam);
}
