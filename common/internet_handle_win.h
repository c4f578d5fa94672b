// WinINet handles: their owner, and the bounds every request of ours carries.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <array>

#include "common/handles_win.h"

struct WinInetHandleTraits {
  using Value = HINTERNET;
  static Value Invalid() { return nullptr; }
  static bool IsInvalid(Value v) { return v == nullptr; }
  static void Release(Value v) { InternetCloseHandle(v); }
};
using WinInetHandle = UniqueHandle<WinInetHandleTraits>;

struct InternetOptionValue {
  DWORD option;
  DWORD value;
};

// The time-outs of common/request_bounds.h as WinINet options. Set them on the
// request handle before it is sent: Wine heeds them there (and on the
// connection handle it is opened from), not on the Internet handle.
const std::array<InternetOptionValue, 5>& RequestBoundOptions();

// Sets them all on handle; false when WinINet refused one.
bool ApplyRequestBounds(HINTERNET handle);
