// A GET opened the way InternetOpenUrlA opens it, but with the request bounds
// (common/request_bounds.h) on the request before it is sent: Wine gives
// InternetOpenUrlA none of the Internet handle's time-outs, so a silent server
// would hold it, and every read after it, without end.
#pragma once

#include "common/internet_handle_win.h"
#include "common/text.h"

struct OpenedUrl {
  WinInetHandle connection;
  WinInetHandle request;  // declared last: closed first
  explicit operator bool() const { return static_cast<bool>(request); }
};

// Connects, opens and sends; an empty OpenedUrl when the URL is not HTTP(S),
// or the connection or the send failed (including a bound running out).
OpenedUrl OpenUrlBounded(HINTERNET session, const Text& url, const Text& headers, DWORD flags);
