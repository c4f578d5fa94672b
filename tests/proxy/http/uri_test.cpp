// Absolute URLs and the hosts RFC 3986 allows in them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/proxy/http/uri.h"

using namespace proxy;

TEST(Urls, AbsoluteUrls) {
  struct Case {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
  };
  const std::vector<Case> cases = {
      {"http://example.com/a?b=c", true, "http", "example.com", 80, "/a?b=c"},
      {"HTTP://Example.com:8080", true, "http", "Example.com", 8080, "/"},
      {"https://h.example/fetch/index.php", true, "https", "h.example", 443, "/fetch/index.php"},
      {"http://[::1]:81/x", true, "http", "[::1]", 81, "/x"},
      {"http://h?q", true, "http", "h", 80, "/?q"},
      {"ftp://h/", false, "", "", 0, ""},
      {"http://user@h/", false, "", "", 0, ""},
      {"http:///x", false, "", "", 0, ""},
      {"http://h:0/", false, "", "", 0, ""},
      {"http://h:65536/", false, "", "", 0, ""},
      {"http://h:/", false, "", "", 0, ""},
      {"http://h/#frag", false, "", "", 0, ""},
      {"/relative", false, "", "", 0, ""},
      {"http://[zz]/", false, "", "", 0, ""},
      // Hosts as RFC 3986 writes them: reg-name, IPv4, bracketed IPv6.
      {"http://#xam", false, "", "", 0, ""},
      {"http://ex|am.com/", false, "", "", 0, ""},
      {"http://ex`am/", false, "", "", 0, ""},
      {"http://ex%2/", false, "", "", 0, ""},
      {"http://ex%41mple.com/", true, "http", "ex%41mple.com", 80, "/"},
      {"http://a_b-c~d.example/", true, "http", "a_b-c~d.example", 80, "/"},
      {"http://10.1.2.3:8080/", true, "http", "10.1.2.3", 8080, "/"},
      {"http://[2001:db8::1]/", true, "http", "[2001:db8::1]", 80, "/"},
      {"http://[::ffff:10.0.0.1]/", true, "http", "[::ffff:10.0.0.1]", 80, "/"},
      {"http://[1:2:3:4:5:6:7:8]/", true, "http", "[1:2:3:4:5:6:7:8]", 80, "/"},
      {"http://[1:2:3:4:5:6:7:8:9]/", false, "", "", 0, ""},
      {"http://[1::2::3]/", false, "", "", 0, ""},
      {"http://[:1]/", false, "", "", 0, ""},
      {"http://[1:]/", false, "", "", 0, ""},
      {"http://[]/", false, "", "", 0, ""},
      {"http://[::1/", false, "", "", 0, ""},
      {"http://[v1.x]/", false, "", "", 0, ""},
      // The port: 1..5 digits of 1..65535, nothing else; one colon outside brackets.
      {"http://h:0080/", true, "http", "h", 80, "/"},
      {"http://h:65535/", true, "http", "h", 65535, "/"},
      {"http://h:000080/", false, "", "", 0, ""},
      {"http://h:+80/", false, "", "", 0, ""},
      {"http://h: 80/", false, "", "", 0, ""},
      {"http://h:8o/", false, "", "", 0, ""},
      {"http://h:18446744073709551696/", false, "", "", 0, ""},
      {"http://a:b:80/", false, "", "", 0, ""},
      {"http://:80/", false, "", "", 0, ""},
      {"http://[::1]x/", false, "", "", 0, ""},
      {"http://[::1]:/", false, "", "", 0, ""},
      {"https://[::1]:8443?q", true, "https", "[::1]", 8443, "/?q"},
      // Embedded IPv4 by the dotted-quad rule; no zones.
      {"http://[::ffff:010.0.0.1]/", false, "", "", 0, ""},
      {"http://[1:2:3:4:5:6:1.2.3.4]/", true, "http", "[1:2:3:4:5:6:1.2.3.4]", 80, "/"},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", false, "", "", 0, ""},
      {"http://[fe80::1%25eth0]/", false, "", "", 0, ""},
      {"http://\xD6\xD0.example/", false, "", "", 0, ""},
  };
  // ASSERT ends the test at the first row whose acceptance differs from the table.
  for (const Case& c : cases) {
    // Port rows: 0080 has four digits and gives 80, 000080 has six and is refused though its value
    // is 80, and the 20-digit port is refused. In brackets, eight groups pass and nine fail, and
    // :: may appear once. An embedded IPv4 address takes the place of the last two groups and may
    // have no leading zero; zones and the v1.x form are refused.
    UrlParts u;
    ASSERT_EQ(ParseAbsoluteUrl(c.url, u), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u.scheme, c.scheme) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.path, c.path) << c.url;
  }
}
