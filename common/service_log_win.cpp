/*
 * Formats each line first, then under a named mutex rotates the file if needed and appends, so
 * processes sharing the mutex never interleave lines or rotate twice.
 */
#include "common/service_log_win.h"

#include <windows.h>

FileLog::FileLog(std::string folder, std::string program) : program_(std::move(program)) {
  // An empty folder leaves path_ empty, which makes every Write do nothing.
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
  // WAIT_ABANDONED still grants ownership when a previous holder exited without releasing, so the
  // line is written.
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return;  // a log line is not worth a hang
  WIN32_FILE_ATTRIBUTE_DATA info;
  if (GetFileAttributesExA(path_.c_str(), GetFileExInfoStandard, &info)) {
    uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (LogNeedsRotation(size, line.size())) MoveFileExA(path_.c_str(), oldPath_.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  // OPEN_ALWAYS recreates the file after a rotation, and FILE_APPEND_DATA puts every write at the
  // end.
  FileHandle file(CreateFileA(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file) {
    DWORD written = 0;
    WriteFile(file.Get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  ReleaseMutex(mutex_.Get());
}
