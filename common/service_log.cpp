/*
 * Builds one finished log line from a time, program, process id and message, and decides when the
 * file must be renamed before the next append.
 */
#include "common/service_log.h"

#include <cstdio>

std::string FormatLogLine(const LogTime& t, std::string_view program, uint32_t processId, std::string_view message) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", t.year, t.month, t.day, t.hour, t.minute,
                t.second, t.millisecond);
  std::string line = stamp;
  line.append(program).append("[").append(std::to_string(processId)).append("] ");
  if (message.size() > kLogMaxMessage) message = message.substr(0, kLogMaxMessage);
  for (char c : message) line.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c);
  line.append("\r\n");
  return line;
}

bool LogNeedsRotation(uint64_t currentSize, size_t lineSize) {
  // An empty file never rotates, so one oversized line is still written; 1048570 bytes plus a
  // 10-byte line passes 1048576 and rotates.
  return currentSize > 0 && currentSize + lineSize > kLogRotateBytes;
}
