// One log line for a failure a user may ask about, to the platform's debug
// output (DebugView, or WINEDEBUG=+debugstr under Wine): the reason, never
// private data.
#pragma once

#include "common/text.h"

void LogLine(const Text& program, const Text& what);
