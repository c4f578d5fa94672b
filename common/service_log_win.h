// The tunnel service's log file on Windows: %APPDATA%\Corvalen\corvalen.log,
// shared by the proxy and the launcher. Windows only.
#pragma once

#include <string>

#include "common/data_folder_win.h"
#include "common/handles_win.h"
#include "common/service_log.h"

// Appends lines to `folder`\corvalen.log. Every line is one appending write
// under a machine-wide named mutex, so two processes never mix their lines
// or rotate at the same time. Without a folder it writes nothing.
class FileLog final : public LogSink {
 public:
  FileLog(std::string folder, std::string program);
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;
  void Write(std::string_view message) override;

 private:
  std::string path_;
  std::string oldPath_;
  std::string program_;
  KernelHandle mutex_;
};
