// Start-up of the main program: ProgramDir as current directory, the window
// created hidden, the service ended, the window shown, the channel list
// fetched with the window answering, then the message loop until closing.
#include <windows.h>

#include "app/channels/channel_list.h"
#include "app/service/tunnel_service.h"
#include "app/shell/handlers.h"
#include "app/shell/main_window_win.h"
#include "app/update/update_check_win.h"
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
      // Closing ends the program once the service is cleaned up. Ending at once
      // also takes down a request abandoned at closing that still waits on its
      // worker thread.
      .closing =
          [&app] {
            CleanUpTunnelService(app);
            EndOwnProcess(0);
          },
  });

  HandleWindowCreated(app);
  EndOwnProcess(window.RunMessageLoop());
}
