#include "common/process_start_win.h"

#include <vector>

KernelHandle StartProcess(const ProcessStart& start) {
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = start.show;
  PROCESS_INFORMATION info{};
  // CreateProcessA may write into the command line, so it gets a copy of its own.
  std::vector<char> line(start.commandLine.begin(), start.commandLine.end());
  line.push_back('\0');
  if (!CreateProcessA(start.image.empty() ? nullptr : start.image.c_str(), line.data(), nullptr, nullptr, FALSE,
                      start.creationFlags, nullptr, start.folder.empty() ? nullptr : start.folder.c_str(), &startup,
                      &info))
    return {};
  KernelHandle thread(info.hThread);
  return KernelHandle(info.hProcess);
}
