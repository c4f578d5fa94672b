/*
 * Writes one line, prefixed by the program name, to the debug output.
 */
#include "common/log_win.h"

#include <windows.h>

void LogLine(const Text& program, const Text& what) {
  OutputDebugStringA(ConcatText(program, ": ", what, "\n").c_str());
}
