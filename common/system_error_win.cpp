/*
 * Turns a Windows error code into a readable message.
 */
#include "common/system_error_win.h"

Text SystemErrorText(DWORD error) {
  char buffer[512] = {};
  // FormatMessageA returns 0 when the system has no text, leaving text empty so only the code is
  // returned.
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                      buffer, sizeof(buffer), nullptr);
  Text text(buffer, length);
  // The system's text ends in a line break.
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const Text code = ConcatText("错误 ", std::to_string(error));
  return text.empty() ? code : ConcatText(code, "：", text);
}
