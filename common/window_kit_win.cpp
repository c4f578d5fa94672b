/*
 * Registers a shared window class whose Procedure finds the KitWindow stored in the window's user
 * data and passes every message to its virtual HandleMessage. CreateTopLevel hands the object over
 * as the creation parameter, so the pointer is stored at WM_NCCREATE. It is cleared at
 * WM_NCDESTROY or when the object is destroyed. Free helpers create controls in the stock GUI
 * font, place windows and run the message loop.
 */
#include "common/window_kit_win.h"

#include <commctrl.h>

#include "common/gbk.h"
#include "common/resource_ids.h"

namespace {

bool RegisterKitClass(HINSTANCE instance, const wchar_t* name, WNDPROC procedure) {
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof(cls);
  cls.lpfnWndProc = procedure;
  cls.hInstance = instance;
  // Shared images: the system owns them, nothing to destroy.
  cls.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_CORVALEN), IMAGE_ICON, 48, 48, LR_SHARED));
  cls.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_CORVALEN), IMAGE_ICON, 16, 16, LR_SHARED));
  cls.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  // System colour brushes are given as the colour index plus one.
  cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  cls.lpszClassName = name;
  // A class that an earlier window already registered counts as success, so every window of one
  // class shares the first registration.
  return RegisterClassExW(&cls) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

bool KitWindow::CreateTopLevel(HINSTANCE instance, const TopLevelSettings& settings) {
  if (!RegisterKitClass(instance, settings.windowClass, &KitWindow::Procedure)) return false;
  const Rect& r = settings.outer;
  CreateWindowExW(settings.exStyle, settings.windowClass, GbkToWide(settings.title).c_str(), settings.style, r.x, r.y,
                  r.width, r.height, nullptr, nullptr, instance, this);
  // Procedure sets window_ during WM_NCCREATE; the return value of CreateWindowExW is not used. If
  // creation fails after that point, WM_NCDESTROY clears window_ again, so false is returned.
  return window_ != nullptr;
}

KitWindow::~KitWindow() {
  if (window_) SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
}

LRESULT KitWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(window_, message, wParam, lParam);
}

LRESULT CALLBACK KitWindow::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<KitWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_NCCREATE) {
    self = static_cast<KitWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    self->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  // Messages that come before WM_NCCREATE, or after the object and window are detached, find no
  // object and get default processing.
  if (!self) return DefWindowProcW(window, message, wParam, lParam);
  const LRESULT result = self->HandleMessage(message, wParam, lParam);
  if (message == WM_NCDESTROY) {
    // The object may outlive its window; it must not reach a handle that is gone.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    self->window_ = nullptr;
  }
  return result;
}

void InitControlClasses(DWORD classes) {
  INITCOMMONCONTROLSEX controls{sizeof(controls), classes};
  InitCommonControlsEx(&controls);
}

HFONT ControlFont() { return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)); }

HWND CreateControl(HWND parent, const ControlSettings& settings) {
  const Rect& r = settings.box;
  HWND child =
      CreateWindowExW(settings.exStyle, settings.windowClass, GbkToWide(settings.caption).c_str(),
                      WS_CHILD | WS_VISIBLE | settings.style, r.x, r.y, r.width, r.height, parent,
                      reinterpret_cast<HMENU>(static_cast<INT_PTR>(settings.id)), GetModuleHandleW(nullptr), nullptr);
  // FALSE means the new control is not redrawn for the font change.
  if (child) SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(ControlFont()), FALSE);
  return child;
}

Rect CentredOnScreen(int width, int height) {
  // Example: a 400 by 300 window on a 1920 by 1080 screen gets x 760 and y 390. A window larger
  // than the screen gets negative coordinates.
  return {(GetSystemMetrics(SM_CXSCREEN) - width) / 2, (GetSystemMetrics(SM_CYSCREEN) - height) / 2, width, height};
}

void PlaceWindow(HWND window, const Rect& outer) {
  SetWindowPos(window, nullptr, outer.x, outer.y, outer.width, outer.height, SWP_NOZORDER | SWP_NOACTIVATE);
}

int RunMessageLoop(HWND escapeCloses) {
  MSG msg;
  // GetMessageW returns 0 on WM_QUIT and -1 on failure, and both end the loop. After WM_QUIT, its
  // wParam is the exit code returned.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (escapeCloses && msg.message == WM_KEYDOWN && msg.wParam == VK_ESCAPE &&
        (msg.hwnd == escapeCloses || IsChild(escapeCloses, msg.hwnd))) {
      SendMessageW(escapeCloses, WM_CLOSE, 0, 0);
      // The key press is not dispatched, so the focused control never receives it.
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}
