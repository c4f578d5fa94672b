#include "common/service_log_win.h"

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

FileLog::FileLog(std::string folder, std::string program) : program_(std::move(program)) {
  if (folder.empty()) return;
  path_ = folder + "\\" + std::string(kLogFileName);
  oldPath_ = folder + "\\" + std::string(kLogOldFileName);
  mutex_.Reset(CreateMutexA(nullptr, FALSE, "Local\\CorvalenServiceLog"));
}

void FileLog::Write(std::string_view message) {
  if (path_.empty() || !mutex_) return;
  SYSTEMTIME st;
  GetLocalTime(&st);
  LogTime t{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
  std::string line = FormatLogLine(t, program_, GetCurrentProcessId(), message);
  DWORD waited = WaitForSingleObject(mutex_.Get(), 2000);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return;  // a log line is not worth a hang
  WIN32_FILE_ATTRIBUTE_DATA info;
  if (GetFileAttributesExA(path_.c_str(), GetFileExInfoStandard, &info)) {
    uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (LogNeedsRotation(size, line.size())) MoveFileExA(path_.c_str(), oldPath_.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  FileHandle file(CreateFileA(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file) {
    DWORD written = 0;
    WriteFile(file.Get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  ReleaseMutex(mutex_.Get());
}
