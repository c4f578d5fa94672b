// A request's target parsed once: its form, and the parts of the forms that
// name a site.
#include <gtest/gtest.h>

#include "package/proxy/http/request_target.h"

namespace proxy {
namespace {

using Form = RequestTarget::Form;

// Fields left out of a row default to empty strings and port 0, so kOther rows check that no part
// is filled in.
TEST(RequestTarget, EachFormAndItsParts) {
  struct Case {
    const char* target;
    Form form;
    const char* scheme = "";
    const char* host = "";
    uint16_t port = 0;
    const char* path = "";
  } cases[] = {
      {"/", Form::kOrigin, "", "", 0, "/"},
      {"/p?q=1#f", Form::kOrigin, "", "", 0, "/p?q=1#f"},
      {"http://example.com/a?b", Form::kAbsolute, "http", "example.com", 80, "/a?b"},
      {"HTTPS://Example.com:8443", Form::kAbsolute, "https", "Example.com", 8443, "/"},
      {"http://[::1]:8088/ca.crt", Form::kAbsolute, "http", "[::1]", 8088, "/ca.crt"},
      {"example.com:443", Form::kAuthority, "", "example.com", 443, ""},
      {"[2001:db8::7]:443", Form::kAuthority, "", "[2001:db8::7]", 443, ""},
      {"*", Form::kOther},
      {"", Form::kOther},
      {"ftp://example.com/", Form::kOther},
      {"http://user@example.com/", Form::kOther},
      {"http://example.com:0/", Form::kOther},
      {"example.com", Form::kOther},
      {"example.com:99999", Form::kOther},
  };
  // Absolute form lowercases the scheme but keeps the host's case, and takes 80 when no port is
  // given and "/" when no path is. Authority form has no path, and origin form keeps query and
  // fragment in path. A userinfo, port 0, a bare host or a port above 65535 makes kOther.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RequestTarget t = ParseRequestTarget(c.target);
    EXPECT_EQ(t.form, c.form);
    EXPECT_EQ(t.parts.scheme, c.scheme);
    EXPECT_EQ(t.parts.host, c.host);
    EXPECT_EQ(t.parts.port, c.port);
    EXPECT_EQ(t.parts.path, c.path);
  }
}

TEST(RequestTarget, ConnectTargets) {
  struct Case {
    const char* target;
    bool ok;
    const char* host = "";
    uint16_t port = 0;
  } cases[] = {
      {"example.com:443", true, "example.com", 443},
      {"Example.com:8443", true, "Example.com", 8443},
      {"127.0.0.1:1", true, "127.0.0.1", 1},
      {"[::1]:65535", true, "[::1]", 65535},
      {"example.com", false},
      {"example.com:", false},
      {":443", false},
      {"example.com:0", false},
      {"example.com:65536", false},
      {"example.com:44x", false},
      {"example.com:+443", false},
      {"::1:443", false},
      {"[::1]", false},
      {"[::1]443", false},
      {"", false},
      {"example.com:443 ", false},
      {"example.com:004430", false},
      // The host as RFC 3986 writes it.
      {"#xam:443", false},
      {"a|b.example:443", false},
      {"a b:443", false},
      {"[zz::1]:443", false},
      {"[1:2:3:4:5:6:7:8:9]:443", false},
      {"xn--fsq.example:443", true, "xn--fsq.example", 443},
      {"[2001:db8::7]:443", true, "[2001:db8::7]", 443},
  };
  for (const Case& c : cases) {
    std::string host;
    uint16_t port = 0;
    // The host keeps its brackets, and the port must be 1 to 65535 in plain digits. Six digits are
    // refused even when the value is in range, as in 004430. An unbracketed IPv6 address, a
    // trailing space and host characters RFC 3986 does not allow are refused too.
    EXPECT_EQ(ParseConnectTarget(c.target, host, port), c.ok) << c.target;
    // Host and port are compared only after success.
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.target;
    EXPECT_EQ(port, c.port) << c.target;
  }
}

}  // namespace
}  // namespace proxy
