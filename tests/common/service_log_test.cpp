// The service log's line format and rotation rule.
#include <gtest/gtest.h>

#include "common/service_log.h"

namespace {

const LogTime kNoon{2026, 12, 3, 9, 5, 7, 42};

TEST(ServiceLog, LineCarriesTimeProgramProcessAndMessage) {
  EXPECT_EQ(FormatLogLine(kNoon, "proxy", 1234, "listening on 127.0.0.1:8088"),
            "2026-12-03 09:05:07.042 proxy[1234] listening on 127.0.0.1:8088\r\n");
}

TEST(ServiceLog, OneEventStaysOneLine) {
  // A reason quoted from a server could carry line ends; they must not forge
  // a second log line.
  EXPECT_EQ(FormatLogLine(kNoon, "proxy", 1, "bad\r\n2026-01-01 00:00:00.000 launcher[2] forged\x7F"),
            "2026-12-03 09:05:07.042 proxy[1] bad  2026-01-01 00:00:00.000 launcher[2] forged \r\n");
}

TEST(ServiceLog, LongMessageIsCut) {
  std::string line = FormatLogLine(kNoon, "p", 1, std::string(5000, 'x'));
  EXPECT_EQ(line.size(), std::string("2026-12-03 09:05:07.042 p[1] ").size() + kLogMaxMessage + 2);
}

TEST(ServiceLog, RotatesBeforeALineWouldPassTheLimit) {
  EXPECT_FALSE(LogNeedsRotation(0, 5000));  // an empty file takes any line
  EXPECT_FALSE(LogNeedsRotation(kLogRotateBytes - 100, 100));
  EXPECT_TRUE(LogNeedsRotation(kLogRotateBytes - 100, 101));
  EXPECT_TRUE(LogNeedsRotation(kLogRotateBytes + 5, 1));
}

}  // namespace
