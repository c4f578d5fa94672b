// Start-up of the main program: ProgramDir as current directory, the window
// created hidden, the service ended, the window shown, the channel list
// fetched with the window answering, then the message loop.
#include <windows.h>

#include "app/channels/channel_list.h"
#include "app/service/tunnel_service.h"
#include "app/shell/handlers.h"
#include "app/shell/main_window.h"
#include "app/update/update_check.h"
#include "common/platform.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  const Text programDir = GetProgramDir();
  const Text exeName = GetExeName();
  SetCurrentDirectoryA(programDir.c_str());

  MainWindow window;
  if (!window.Create(instance)) return 1;
  AppContext app{window, window.Runner(), programDir, exeName};
  window.SetHandlers({
      .refresh = [&app] { RefreshChannelList(app); },
      .use = [&app] { DeployTunnelService(app); },
      .update = [&app] { CheckForUpdate(app); },
      .destroying = [&app] { CleanUpTunnelService(app); },
  });

  HandleWindowCreated(app);
  const int exitCode = window.RunMessageLoop();
  // The clean-up has run with the window's destruction. Ending at once takes
  // down a request abandoned at closing that still waits on its worker thread,
  // and spares the seconds a normal exit takes under Wine.
  EndOwnProcess(exitCode);
}
