// Failure lines keep the reason and lose the site.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "package/proxy/session/log_sites.h"

using namespace proxy;

// HideSites puts "(host)" in place of each given name, matched without case and only where it
// stands alone, and of any four-part dotted address. "mail.example:443" hides both that text and
// the bare "mail.example", and "[2001:db8::5]" hides the unbracketed form too. Version numbers and
// dotted runs of three or five parts stay, and an empty name changes nothing.
TEST(LogSites, NamesAndAddressesGoTheReasonStays) {
  struct Case {
    std::string line;
    std::vector<std::string> names;
    std::string logged;
  };
  const Case cases[] = {
      {"GET http://Example.com:80: 502: cannot resolve example.com",
       {"example.com"},
       "GET http://(host):80: 502: cannot resolve (host)"},
      {"CONNECT mail.example:443: 400: mail.example is not a name",
       {"mail.example:443"},
       "CONNECT (host): 400: (host) is not a name"},
      {"GET http://[2001:db8::5]:8080: 504: 2001:db8::5 sent no answer",
       {"[2001:db8::5]"},
       "GET http://(host):8080: 504: (host) sent no answer"},
      // Only where the name stands on its own.
      {"a.example refused; www.a.example and a.examples stay",
       {"a.example"},
       "(host) refused; www.(host) and a.examples stay"},
      {"cannot connect to 93.184.216.34 port 80", {}, "cannot connect to (host) port 80"},
      {"HTTP/1.1 and 1.2.3 and 1.2.3.4.5 are no addresses", {}, "HTTP/1.1 and 1.2.3 and 1.2.3.4.5 are no addresses"},
      {"the request head did not arrive whole within 30 s",
       {"", "x"},
       "the request head did not arrive whole within 30 s"},
  };
  // The streamed input line names the failing case.
  for (const Case& c : cases) EXPECT_EQ(HideSites(c.line, c.names), c.logged) << c.line;
}
