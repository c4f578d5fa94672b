// The service log file under Wine: lines append, the file rotates at its
// limit and never grows past it, two writers do not mix their lines.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/service_log_win.h"

namespace {

// The folder is per process. Both log files are deleted before and after each test, so each test
// starts with no log.
class ServiceLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmp[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof tmp, tmp), 0u);
    folder_ = std::string(tmp) + "corvalen-log-test-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(folder_.c_str(), nullptr);
    Remove();
  }
  void TearDown() override {
    Remove();
    RemoveDirectoryA(folder_.c_str());
  }
  void Remove() {
    DeleteFileA(Path(kLogFileName).c_str());
    DeleteFileA(Path(kLogOldFileName).c_str());
  }
  std::string Path(std::string_view name) { return folder_ + "\\" + std::string(name); }
  // Binary mode keeps the CR bytes that the tests check for.
  std::string Read(std::string_view name) {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string folder_;
};

TEST_F(ServiceLogFile, AppendsLines) {
  FileLog log(folder_, "proxy");
  log.Write("started");
  log.Write("stopped");
  std::string text = Read(kLogFileName);
  // Each line is the writer's name, its process id in brackets, the message and CRLF.
  EXPECT_NE(text.find("proxy[" + std::to_string(GetCurrentProcessId()) + "] started\r\n"), std::string::npos);
  EXPECT_NE(text.find("] stopped\r\n"), text.npos);
  EXPECT_LT(text.find("started"), text.find("stopped"));
}

TEST_F(ServiceLogFile, RotatesAtTheLimitAndKeepsOneOldFile) {
  FileLog log(folder_, "proxy");
  std::string message(900, 'a');
  for (int i = 0; i < 2600; ++i) log.Write(message + std::to_string(i));
  std::string current = Read(kLogFileName);
  std::string old = Read(kLogOldFileName);
  EXPECT_LE(current.size(), kLogRotateBytes);
  EXPECT_LE(old.size(), kLogRotateBytes);
  // The old file is within 1000 bytes of the limit, less than two lines here, so rotation happens
  // only when the next line would no longer fit.
  EXPECT_GT(old.size(), kLogRotateBytes - 1000);
  // The newest line is in the current file.
  EXPECT_NE(current.find(message + "2599\r\n"), std::string::npos);
}

TEST_F(ServiceLogFile, TwoWritersKeepWholeLines) {
  FileLog proxy(folder_, "proxy");
  FileLog launcher(folder_, "launcher");
  // Two logs in one folder write from separate threads into the same file.
  auto writeMany = [](FileLog& log, char c) {
    for (int i = 0; i < 200; ++i) log.Write(std::string(300, c));
  };
  std::thread a(writeMany, std::ref(proxy), 'p');
  std::thread b(writeMany, std::ref(launcher), 'l');
  a.join();
  b.join();
  std::istringstream lines(Read(kLogFileName));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_FALSE(line.empty());
    // getline removes the LF, leaving the CR last.
    EXPECT_EQ(line.back(), '\r');
    std::string body = line.substr(line.find("] ") + 2);
    body.pop_back();
    EXPECT_TRUE(body == std::string(300, 'p') || body == std::string(300, 'l')) << line.substr(0, 80);
  }
  // 2 × 200 lines, none lost or merged.
  EXPECT_EQ(count, 400);
}

TEST_F(ServiceLogFile, NoFolderWritesNothing) {
  // With an empty folder, Write does nothing and no file appears.
  FileLog log("", "proxy");
  log.Write("nowhere");
  EXPECT_EQ(GetFileAttributesA(Path(kLogFileName).c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
