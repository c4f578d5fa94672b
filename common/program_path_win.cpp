// The program's own folder and file name. Kept apart from the other platform
// operations so that a program needing only these links nothing else (the
// proxy would otherwise import user32 for RunCommand's WaitForInputIdle).
#include <windows.h>

#include <vector>

#include "common/module_path.h"
#include "common/platform.h"

namespace {

Text ModuleFullPath() {
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return Text(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

Text GetProgramDir() { return SplitModulePath(ModuleFullPath()).dir; }
Text GetExeName() { return SplitModulePath(ModuleFullPath()).name; }
