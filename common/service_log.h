// The tunnel service's log: the proxy and the launcher append short lines to
// one small file in the user's application-data folder (beside the local CA),
// so that a user can say why a page failed. Lines carry reasons only: never
// bodies, cookies or passwords. Portable: the file itself is written by
// service_log_win.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Where a log line goes. Sessions and start-up code take one of these;
// tests pass a recorder.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // One event, without a line end. Thread-safe in every implementation.
  virtual void Write(std::string_view message) = 0;
};

// A sink that drops everything (no log folder, or a test that does not look).
class NullLog final : public LogSink {
 public:
  void Write(std::string_view) override {}
};

struct LogTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

inline constexpr std::string_view kLogFileName = "corvalen.log";
inline constexpr std::string_view kLogOldFileName = "corvalen.log.1";
inline constexpr uint64_t kLogRotateBytes = 1 << 20;  // the file is renamed to the old name at this size
inline constexpr size_t kLogMaxMessage = 1000;

// "2026-12-12 08:30:05.123 proxy[1234] message\r\n". Control characters in
// the message become spaces (one event is one line) and a message longer
// than kLogMaxMessage bytes is cut there.
std::string FormatLogLine(const LogTime& time, std::string_view program, uint32_t processId, std::string_view message);

// True when a file of `currentSize` bytes must be rotated before a line of
// `lineSize` bytes is appended.
bool LogNeedsRotation(uint64_t currentSize, size_t lineSize);
