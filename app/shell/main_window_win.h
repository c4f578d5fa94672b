// MainWindow: the one top-level window with ChannelTable, three buttons and
// the status label, built from the layout table of main_layout.h.
#pragma once

#include <windows.h>

#include <functional>

#include "app/shell/main_layout.h"
#include "app/shell/main_view.h"
#include "common/window_kit_win.h"
#include "common/window_work_runner_win.h"

inline constexpr const char* kMainWindowTitle = "Corvalen代理切换程序 Ver.20231024";

// The handlers the window's events run.
struct MainWindowHandlers {
  std::function<void()> refresh;  // 按钮_刷新
  std::function<void()> use;      // 按钮_使用
  std::function<void()> update;   // 按钮_更新
  // Once, when the window is closed (close button, Esc, system menu, Alt+F4)
  // or destroyed otherwise. It may end the program: the window goes with it.
  std::function<void()> closing;
};

class MainWindow final : public KitWindow, public MainView {
 public:
  // Creates the window hidden, with all its controls.
  bool Create(HINSTANCE instance);
  void SetHandlers(MainWindowHandlers handlers) { handlers_ = std::move(handlers); }
  // Runs work off the window's thread; its Finish comes back here.
  BackgroundRunner& Runner() { return runner_; }
  // Runs the message loop until the window is destroyed; Esc closes it.
  int RunMessageLoop();

  void Show() override;
  void ClearRows() override;
  int AppendRow() override;
  void SetCellText(int row, int column, const Text& text) override;
  Text GetCellText(int row, int column) const override;
  int SelectedRow() const override;
  void SetLabelText(const Text& text) override;
  Text GetLabelText() const override;
  void SetButtonsEnabled(bool enabled) override;
  int ShowMessageBox(const Text& text, int flags, const Text& caption = kDefaultBoxCaption) override;

 private:
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
  void CreateControls();
  void RunClickHandler(int controlId);
  // Abandons a running request, then runs the closing handler, once.
  void RunClosingHandler();

  HWND table_ = nullptr;
  HWND label_ = nullptr;
  MainWindowHandlers handlers_;
  bool closingHandled_ = false;
  WindowWorkRunner runner_;
};
