// host[:port] as URLs, CONNECT targets, Host fields and the listen setting
// write it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/host_port.h"

// Ports must be 1..65535 and written with at most five digits, a leading zero counted among them:
// "08088" passes, "008088" does not, and 0 is refused. A host containing colons must be bracketed,
// with the port colon directly after the closing bracket. kRequired refuses a text with no port.
TEST(HostPort, SplitsAtThePortColon) {
  struct Case {
    std::string text;
    PortRule rule;
    bool ok;
    const char* host;
    int port;  // -1: none written
  };
  constexpr auto kOptional = PortRule::kOptional;
  constexpr auto kRequired = PortRule::kRequired;
  const std::vector<Case> cases = {
      {"example.com", kOptional, true, "example.com", -1},
      {"example.com:8080", kOptional, true, "example.com", 8080},
      {"example.com", kRequired, false, "", 0},
      {"example.com:443", kRequired, true, "example.com", 443},
      {"[::1]", kOptional, true, "[::1]", -1},
      {"[::1]:8088", kRequired, true, "[::1]", 8088},
      {"[::1]", kRequired, false, "", 0},
      {"[::1]:", kOptional, false, "", 0},
      {"[::1]8088", kOptional, false, "", 0},
      {"[::1", kOptional, false, "", 0},
      {"::1", kOptional, false, "", 0},  // a colon in a host needs brackets
      {"a:b:80", kOptional, false, "", 0},
      {"h:", kOptional, false, "", 0},
      {":80", kOptional, false, "", 0},
      {"", kOptional, false, "", 0},
      {"h:1", kRequired, true, "h", 1},
      {"h:65535", kRequired, true, "h", 65535},
      {"h:08088", kRequired, true, "h", 8088},
      {"h:0", kRequired, false, "", 0},
      {"h:65536", kRequired, false, "", 0},
      {"h:008088", kRequired, false, "", 0},      // more than five digits
      {"h:4294967377", kRequired, false, "", 0},  // 2^32 + 81 must not wrap to 81
      {"h:+80", kRequired, false, "", 0},
      {"h:-1", kRequired, false, "", 0},
      {"h: 80", kRequired, false, "", 0},
      {"h:80 ", kRequired, false, "", 0},
      {"h:0x50", kRequired, false, "", 0},
      {"h:\xA3\xB8\xA3\xB0", kRequired, false, "", 0},                   // full-width 80 in GBK
      {"\xD6\xD0.example:80", kRequired, true, "\xD6\xD0.example", 80},  // the host is the caller's to judge
  };
  for (const Case& c : cases) {
    HostPort out;
    // Preset so the test can see that a refused split leaves the output alone.
    out.host = "untouched";
    ASSERT_EQ(SplitHostPort(c.text, c.rule, out), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(out.host, "untouched") << c.text;
      continue;
    }
    EXPECT_EQ(out.host, c.host) << c.text;
    EXPECT_EQ(out.hasPort, c.port >= 0) << c.text;
    // When no port is written, hasPort is false and port reads 0.
    EXPECT_EQ(out.port, c.port >= 0 ? c.port : 0) << c.text;
  }
}
