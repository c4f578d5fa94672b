// Starting a process: one way for the main program, the launcher and the tests.
#pragma once

#include <windows.h>

#include "common/handles_win.h"
#include "common/text.h"

struct ProcessStart {
  Text image = {};        // the executable; empty: the first token of commandLine names it
  Text commandLine = {};  // the whole line, the program's own name first
  Text folder = {};       // current directory of the new process; empty: the caller's
  WORD show = SW_SHOWNORMAL;
  DWORD creationFlags = 0;
};

// The new process (its first thread's handle already closed); empty when it
// could not be started.
KernelHandle StartProcess(const ProcessStart& start);
