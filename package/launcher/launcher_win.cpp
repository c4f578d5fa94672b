// corvalen.exe, the launcher of the tunnel service package. The main program
// starts it hidden, with its own folder as current directory; the launcher
// finds the proxy python27.exe beside its own executable, starts it hidden in
// that folder and starts it again when it ends, pausing longer each time. When
// the proxy keeps ending (RestartPolicy) the launcher ends too. The main program
// ends both by image name.
#include <windows.h>

#include <string>

#include "common/handles_win.h"
#include "common/platform.h"
#include "common/process_start_win.h"
#include "common/service_log_win.h"
#include "package/launcher/restart_policy.h"

namespace {

// The proxy's process, started hidden in folder; empty when it could not start.
KernelHandle StartProxy(const Text& folder, LogSink& log) {
  const Text image = folder + "\\python27.exe";
  KernelHandle proxy = StartProcess({.image = image,
                                     .commandLine = "\"" + image + "\"",
                                     .folder = folder,
                                     .show = SW_HIDE,
                                     .creationFlags = CREATE_NO_WINDOW});
  if (!proxy) log.Write("cannot start " + image + " (error " + std::to_string(GetLastError()) + ")");
  return proxy;
}

ULONGLONG WaitForExit(const KernelHandle& proxy, ULONGLONG started) {
  WaitForSingleObject(proxy.Get(), INFINITE);
  return GetTickCount64() - started;
}

std::string ExitText(const KernelHandle& proxy, ULONGLONG ranMs) {
  DWORD code = 0;
  GetExitCodeProcess(proxy.Get(), &code);
  return "the proxy ended with code " + std::to_string(code) + " after " + std::to_string(ranMs) + " ms";
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  FileLog log(CorvalenDataFolder(), "launcher");
  const Text folder = GetProgramDir();
  if (folder.empty()) {
    log.Write("cannot find the launcher's own folder");
    return 1;
  }
  log.Write("started in " + folder);
  RestartPolicy policy;
  for (;;) {
    const ULONGLONG started = GetTickCount64();
    KernelHandle proxy = StartProxy(folder, log);
    const ULONGLONG ran = proxy ? WaitForExit(proxy, started) : 0;
    if (proxy) log.Write(ExitText(proxy, ran));
    const int64_t delay = policy.NextDelayMs(ran);
    if (delay < 0) {
      log.Write("the proxy keeps ending: giving up after " + std::to_string(policy.Restarts()) + " restarts");
      return 2;
    }
    Sleep(static_cast<DWORD>(delay));
  }
}
