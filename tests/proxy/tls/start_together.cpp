// Starts several programs at the same moment, for tests of what they do when
// they race: each is created suspended, then all are let go together. Waits
// until every one has ended (a test ends them), so that its own end tells the
// test nothing is left. Windows only; the programs inherit its environment.
// Usage: start_together PROGRAM...   (at most 64)
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/handles_win.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc - 1 > MAXIMUM_WAIT_OBJECTS) {
    std::fprintf(stderr, "usage: start_together PROGRAM... (1 to %d)\n", MAXIMUM_WAIT_OBJECTS);
    return 2;
  }
  std::vector<KernelHandle> processes, threads;
  for (int i = 1; i < argc; ++i) {
    std::string line = std::string("\"") + argv[i] + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(argv[i], line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi)) {
      std::fprintf(stderr, "cannot start %s (error %lu)\n", argv[i], GetLastError());
      for (KernelHandle& p : processes) TerminateProcess(p.Get(), 1);
      return 1;
    }
    processes.emplace_back(pi.hProcess);
    threads.emplace_back(pi.hThread);
  }
  for (KernelHandle& t : threads) ResumeThread(t.Get());
  std::vector<HANDLE> waitFor;
  for (KernelHandle& p : processes) waitFor.push_back(p.Get());
  WaitForMultipleObjects(static_cast<DWORD>(waitFor.size()), waitFor.data(), TRUE, INFINITE);
  return 0;
}
