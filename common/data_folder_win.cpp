#include "common/data_folder_win.h"

// clang-format off
#include <windows.h>
#include <shlobj.h>
// clang-format on

namespace {

// The user's application-data folder. The environment names it for every
// logged-on user; asking shell32 would load it with user32 and the font
// machinery (megabytes under Wine) into a program that shows no window, so
// shell32 is only loaded, and let go again, when the variable is missing.
std::string ApplicationDataFolder() {
  char path[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("APPDATA", path, sizeof path);
  if (n > 0 && n < sizeof path) return std::string(path, n);
  HMODULE shell = LoadLibraryA("shell32.dll");
  if (!shell) return {};
  using GetFolder = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPSTR);
  auto get = reinterpret_cast<GetFolder>(reinterpret_cast<void*>(GetProcAddress(shell, "SHGetFolderPathA")));
  std::string folder;
  if (get && SUCCEEDED(get(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path)))
    folder = path;
  FreeLibrary(shell);
  return folder;
}

}  // namespace

std::string CorvalenDataFolder() {
  std::string appData = ApplicationDataFolder();
  if (appData.empty()) return {};
  std::string folder = appData + "\\Corvalen";
  if (!CreateDirectoryA(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return {};
  return folder;
}
