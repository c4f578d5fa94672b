/*
 * Shows a Windows message box from GBK texts and maps the button chosen to a code from 0 to 6.
 */
#include "common/message_box.h"

#include <windows.h>

#include "common/gbk.h"

int MessageBoxResultCode(int platformId) {
  switch (platformId) {
    case IDOK: return 0;
    case IDCANCEL: return 1;
    case IDABORT: return 2;
    case IDRETRY: return 3;
    case IDIGNORE: return 4;
    case IDYES: return 5;
    case IDNO: return 6;
    // Any other result, including the 0 of a failed call, reads as OK.
    default: return 0;
  }
}

int ShowPlatformMessageBox(const Text& text, int flags, const Text& caption) {
  UINT style = static_cast<UINT>(flags);
  // Without the system-modal flag, the box is made task-modal.
  if ((style & MB_SYSTEMMODAL) == 0) style |= MB_TASKMODAL;
  int id = MessageBoxW(nullptr, GbkToWide(text).c_str(), GbkToWide(caption).c_str(), style);
  return MessageBoxResultCode(id);
}
