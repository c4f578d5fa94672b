/*
 * Builds the hidden top-level window, and on WM_CREATE builds its controls from kControls; the
 * MainView methods then read and write the list view and the status label, turning GBK text into
 * wide text and back. HandleMessage sends button clicks to the handlers given by SetHandlers. It
 * passes kWorkDoneMessage to the runner, so background work finishes on the window's thread. It
 * runs the closing handler once, on WM_CLOSE or at the latest on WM_DESTROY. Show centres the
 * window before it becomes visible.
 */
#include "app/shell/main_window_win.h"

#include <commctrl.h>

#include "common/gbk.h"
#include "common/message_box.h"
#include "common/resource_ids.h"

namespace {

const wchar_t kWindowClass[] = L"CorvalenMainWindow";
// The buttons SetButtonsEnabled switches; the table is not among them, so it stays enabled and can
// always take the focus.
const int kButtonIds[] = {IDC_REFRESH, IDC_USE, IDC_UPDATE};

// Fixed single border, caption with system menu and minimize box; no maximize box.
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
// Report view with at most one selected row, the selection still drawn when the table loses the
// focus, and header clicks that do not sort.
constexpr DWORD kTableStyle =
    LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER | WS_BORDER | WS_TABSTOP;
constexpr DWORD kButtonStyle = BS_PUSHBUTTON | WS_TABSTOP;

// Each row gives class, GBK caption, style, layout rectangle and control ID; GetDlgItem and
// WM_COMMAND find the controls again by these IDs.
const ControlSettings kControls[] = {
    {WC_LISTVIEWW, "", kTableStyle, MainWindowLayout::kTable, IDC_CHANNEL_TABLE},
    {L"BUTTON", "刷新", kButtonStyle, MainWindowLayout::kRefreshButton, IDC_REFRESH},
    {L"BUTTON", "使用", kButtonStyle, MainWindowLayout::kUseButton, IDC_USE},
    {L"BUTTON", "更新", kButtonStyle, MainWindowLayout::kUpdateButton, IDC_UPDATE},
    {L"STATIC", "", SS_LEFT, MainWindowLayout::kStatusLabel, IDC_STATUS},
};

// Column i is inserted at index i with subitem i, so the column numbers SetCellText and
// GetCellText take match the kChannelColumns entries.
void AddColumns(HWND table) {
  for (int i = 0; i < kChannelColumnCount; ++i) {
    std::wstring caption = GbkToWide(kChannelColumns[i].caption);
    LVCOLUMNW column{};
    column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
    column.fmt = LVCFMT_CENTER;
    column.cx = kChannelColumns[i].width;
    column.pszText = caption.data();
    column.iSubItem = i;
    SendMessageW(table, LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&column));
  }
}

// Cell accesses outside the table are refused: with 3 rows, row 3 or column -1 makes SetCellText
// do nothing and GetCellText return empty text.
bool InTable(HWND table, int row, int column) {
  return row >= 0 && row < ListView_GetItemCount(table) && column >= 0 && column < kChannelColumnCount;
}

}  // namespace

bool MainWindow::Create(HINSTANCE instance) {
  // The list view and button classes are registered before creation, because WM_CREATE already
  // builds the controls.
  InitControlClasses(ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES);
  // The stored position (50, 50) only until the window is shown centred.
  const TopLevelSettings settings{kWindowClass,
                                  kMainWindowTitle,
                                  kWindowStyle,
                                  WS_EX_APPWINDOW,
                                  {50, 50, MainWindowLayout::kOuterWidth, MainWindowLayout::kOuterHeight}};
  if (!CreateTopLevel(instance, settings)) return false;
  // The runner is tied to the handle only once the window exists.
  runner_.Attach(window_);
  RECT outer;
  GetWindowRect(window_, &outer);
  // When the created frame's outer size differs from the layout's, the window is resized to it,
  // keeping its top-left corner.
  if (outer.right - outer.left != settings.outer.width || outer.bottom - outer.top != settings.outer.height)
    PlaceWindow(window_, {outer.left, outer.top, settings.outer.width, settings.outer.height});
  return true;
}

void MainWindow::CreateControls() {
  for (const ControlSettings& control : kControls) CreateControl(window_, control);
  // The handles are looked up by ID once every control in the table exists.
  table_ = GetDlgItem(window_, IDC_CHANNEL_TABLE);
  label_ = GetDlgItem(window_, IDC_STATUS);
  ListView_SetExtendedListViewStyle(table_, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES | LVS_EX_FLATSB);
  ListView_SetTextColor(table_, RGB(0, 0, 0));
  ListView_SetBkColor(table_, RGB(255, 255, 255));
  ListView_SetTextBkColor(table_, RGB(255, 255, 255));
  AddColumns(table_);
}

void MainWindow::Show() {
  // Placed before ShowWindow, so the window never appears at the stored (50, 50) position.
  PlaceWindow(window_, CentredOnScreen(MainWindowLayout::kOuterWidth, MainWindowLayout::kOuterHeight));
  ShowWindow(window_, SW_SHOWNORMAL);
  UpdateWindow(window_);
}

int MainWindow::RunMessageLoop() { return ::RunMessageLoop(window_); }

void MainWindow::RunClickHandler(int controlId) {
  // Unknown control IDs leave handler null, and an unset std::function is skipped, so such a click
  // does nothing.
  const std::function<void()>* handler = nullptr;
  switch (controlId) {
    case IDC_REFRESH: handler = &handlers_.refresh; break;
    case IDC_USE: handler = &handlers_.use; break;
    case IDC_UPDATE: handler = &handlers_.update; break;
  }
  if (handler && *handler) (*handler)();
}

void MainWindow::RunClosingHandler() {
  // WM_CLOSE and WM_DESTROY both call this; the flag lets only the first call run.
  if (closingHandled_) return;
  closingHandled_ = true;
  // A request still running is abandoned: its result never reaches the window.
  runner_.Abandon();
  if (handlers_.closing) handlers_.closing();
}

LRESULT MainWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE: CreateControls(); return 0;
    case WM_COMMAND:
      // Only BN_CLICKED notifications run handlers; other WM_COMMAND codes go on to KitWindow.
      if (HIWORD(wParam) == BN_CLICKED) {
        RunClickHandler(LOWORD(wParam));
        return 0;
      }
      break;
    // The runner finishes the work named by wParam here, so Finish runs on the window's thread.
    case kWorkDoneMessage: runner_.OnWorkDone(wParam); return 0;
    case WM_CLOSE:
      // The clean-up runs before the window is destroyed: when the handler
      // ends the program, the window goes with the process at once. (Destroying
      // a shown window first costs Wine 2 s when no window manager answers.)
      RunClosingHandler();
      // If the closing handler returns, WM_CLOSE goes on to KitWindow's handling.
      break;
    case WM_DESTROY:
      // Covers destruction without WM_CLOSE; after a close it does nothing. PostQuitMessage lets
      // RunMessageLoop return.
      RunClosingHandler();
      PostQuitMessage(0);
      return 0;
    // WM_NCDESTROY is the window's last message; its children are gone, so the stale handles are
    // cleared.
    case WM_NCDESTROY: table_ = label_ = nullptr; break;
  }
  return KitWindow::HandleMessage(message, wParam, lParam);
}

void MainWindow::ClearRows() { ListView_DeleteAllItems(table_); }

int MainWindow::AppendRow() {
  LVITEMW item{};
  item.mask = LVIF_TEXT;
  // Inserting at the current item count appends the row at the end.
  item.iItem = ListView_GetItemCount(table_);
  item.pszText = const_cast<wchar_t*>(L"");
  // The new row's index, or -1 on failure; InTable then refuses -1 in SetCellText.
  return static_cast<int>(SendMessageW(table_, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
}

void MainWindow::SetCellText(int row, int column, const Text& text) {
  if (!InTable(table_, row, column)) return;
  std::wstring wide = GbkToWide(text);
  LVITEMW item{};
  item.iSubItem = column;
  item.pszText = wide.data();
  SendMessageW(table_, LVM_SETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
}

Text MainWindow::GetCellText(int row, int column) const {
  if (!InTable(table_, row, column)) return {};
  // LVM_GETITEMTEXTW copies at most size-1 characters. A 300-character text returns 255 in 256
  // slots, so the buffer grows to 1024 and the next call returns 300.
  std::wstring buffer(256, L'\0');
  for (;;) {
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = buffer.data();
    item.cchTextMax = static_cast<int>(buffer.size());
    int n = static_cast<int>(SendMessageW(table_, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item)));
    if (n < static_cast<int>(buffer.size()) - 1) return WideToGbk(buffer.substr(0, n));
    buffer.assign(buffer.size() * 4, L'\0');
  }
}

// Searches from the start for a selected item; the result is -1 when no row is selected.
int MainWindow::SelectedRow() const { return ListView_GetNextItem(table_, -1, LVNI_SELECTED); }

void MainWindow::SetLabelText(const Text& text) { SetWindowTextW(label_, GbkToWide(text).c_str()); }

Text MainWindow::GetLabelText() const {
  // One extra slot for the terminator; the resize keeps only the characters actually copied.
  std::wstring text(GetWindowTextLengthW(label_) + 1, L'\0');
  text.resize(GetWindowTextW(label_, text.data(), static_cast<int>(text.size())));
  return WideToGbk(text);
}

void MainWindow::SetButtonsEnabled(bool enabled) {
  // Each button is looked up by its ID on every call.
  for (int id : kButtonIds) {
    HWND button = GetDlgItem(window_, id);
    // A disabled control loses the focus, and keys would then reach no window
    // of ours: Esc must still close it.
    if (!enabled && GetFocus() == button) SetFocus(table_);
    EnableWindow(button, enabled);
  }
}

int MainWindow::ShowMessageBox(const Text& text, int flags, const Text& caption) {
  // Forwards to ShowPlatformMessageBox without passing this window's handle.
  return ShowPlatformMessageBox(text, flags, caption);
}
