// The window toolkit of both programs: class registration with our icon, the
// control font, child controls from layout tables, centring and the message loop.
#pragma once

#include <windows.h>

#include "common/rect.h"
#include "common/text.h"

// A top-level window of ours.
struct TopLevelSettings {
  const wchar_t* windowClass;
  const char* title;  // GBK
  DWORD style;
  DWORD exStyle;
  Rect outer;  // screen position and outer size, frame included
};

// One child control.
struct ControlSettings {
  const wchar_t* windowClass;
  const char* caption;  // GBK
  DWORD style;          // on top of WS_CHILD | WS_VISIBLE
  Rect box;             // in the parent's client area
  int id = 0;
  DWORD exStyle = 0;
};

// A window object: the window procedure of its class hands every message to
// HandleMessage of the object that created the window.
class KitWindow {
 public:
  KitWindow() = default;
  KitWindow(const KitWindow&) = delete;
  KitWindow& operator=(const KitWindow&) = delete;
  HWND Handle() const { return window_; }

 protected:
  // A window that outlives its object no longer reaches it.
  virtual ~KitWindow();
  // Registers the class (icon, arrow cursor, dialog-face background) on first
  // use and creates the window; HandleMessage receives WM_CREATE already.
  bool CreateTopLevel(HINSTANCE instance, const TopLevelSettings& settings);
  // Default processing; derived windows call it for what they leave alone.
  virtual LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);

  HWND window_ = nullptr;

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
};

// Registers the common-control classes a window uses (ICC_* bits).
void InitControlClasses(DWORD classes);
// The platform's default GUI font, shared by every control.
HFONT ControlFont();
// Creates a child control with the control font; null when it failed.
HWND CreateControl(HWND parent, const ControlSettings& settings);
// A window of that outer size centred on the full primary screen (not the work area).
Rect CentredOnScreen(int width, int height);
// Moves and sizes a window to outer exactly.
void PlaceWindow(HWND window, const Rect& outer);
// Runs the thread's message loop until WM_QUIT. With escapeCloses, Esc typed in
// that window or one of its controls closes it like the close button.
int RunMessageLoop(HWND escapeCloses = nullptr);
