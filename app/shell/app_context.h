// What every handler of the main program works with: the window (through its
// view), the runner of work that must not hold up the window, the program's
// location fixed at start-up, and the request that may be running.
#pragma once

#include "app/shell/main_view.h"
#include "common/background_work.h"
#include "common/text.h"

struct AppContext {
  AppContext(MainView& view, BackgroundRunner& runner, Text programDir, Text exeName)
      : view(view), runner(runner), programDir(std::move(programDir)), exeName(std::move(exeName)) {}

  MainView& view;
  BackgroundRunner& runner;
  Text programDir;  // folder of the running executable, no trailing backslash
  Text exeName;     // file name of the running executable
  // The status line says why the last channel list was refused (its signature).
  bool channelListRefused = false;

  // The one network request of the window (a refresh or an update check).
  struct Request {
    bool running = false;
    Text labelAfter;  // what the status line says once it has ended
  } request;

  Text ServiceDir() const { return programDir + "\\service\\"; }
};
