// What every handler of the main program works with: the window (through its
// view), the runner of work that must not hold up the window, the program's
// location fixed at start-up, the status line's parts and the request that may
// be running.
#pragma once

#include "app/shell/main_view.h"
#include "app/shell/status_line.h"
#include "common/background_work.h"
#include "common/text.h"

struct AppContext {
  AppContext(MainView& view, BackgroundRunner& runner, Text programDir, Text exeName)
      : view(view), runner(runner), programDir(std::move(programDir)), exeName(std::move(exeName)) {}

  MainView& view;
  BackgroundRunner& runner;
  Text programDir;  // folder of the running executable, no trailing backslash
  Text exeName;     // file name of the running executable
  // What the status line has to say (status_line.h decides what it shows).
  StatusLine status;
  // The one network request of the window (a refresh or an update check) runs.
  bool requestRunning = false;

  Text ServiceDir() const { return programDir + "\\service\\"; }
};
