// The proxy's own pages as the session serves them: the CA certificate and
// the help page, with and without a body and a closing connection, and every
// way they are refused with the page that follows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/proxy/session/local_pages.h"
#include "tests/proxy/session/session_fakes.h"

namespace proxy {
namespace {

// Builds a request head with only the method and target set. The target is always "/" because
// ServeLocalPage is handed the page to serve directly.
RequestHead Request(const std::string& method) {
  RequestHead r;
  r.method = method;
  r.target = "/";
  return r;
}

// Each case has ServeLocalPage write its whole response to a fake browser, then checks the status
// line and which texts must and must not appear. With HEAD there is no certificate body. With
// `close` set there is a Connection: close header.
TEST(LocalPages, HandOutTheCa) {
  fake::Https https;
  ProxyConfig config;
  struct Case {
    const char* name;
    LocalPage page;
    const char* method;
    bool close;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"the certificate",
       LocalPage::kCaCert,
       "GET",
       false,
       {"Content-Type: application/x-x509-ca-cert\r\n", "-----BEGIN CERTIFICATE-----\nTEST"},
       {"Connection: close"}},
      {"the certificate's head only",
       LocalPage::kCaCert,
       "HEAD",
       false,
       {"application/x-x509-ca-cert"},
       {"BEGIN CERTIFICATE"}},
      {"the help page, then the connection ends",
       LocalPage::kHelp,
       "GET",
       true,
       {"text/html; charset=utf-8", "Connection: close\r\n", "AB:CD", "C:\\ca", "http://127.0.0.1:8088/ca.crt"},
       {"BEGIN CERTIFICATE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Browser browser({}, IoResult::kClosed);
    Failure failure;
    ASSERT_TRUE(ServeLocalPage(c.page, Request(c.method), c.close, config, &https, browser, failure));
    const std::string& got = browser.received();
    EXPECT_EQ(got.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    for (const std::string& text : c.present) EXPECT_NE(got.find(text), std::string::npos) << text;
    for (const std::string& text : c.absent) EXPECT_EQ(got.find(text), std::string::npos) << text;
  }
}

// Each refusal returns false and leaves the fault and the exact detail in `failure`, without
// writing to the browser. The caller builds the page from `failure` with ProxyPage. A null TLS
// layer is refused like one without a CA.
TEST(LocalPages, RefusedWithTheirPage) {
  fake::Https withCa;
  fake::Https noCa;
  noCa.hasCa = false;
  ProxyConfig config;
  struct Case {
    const char* name;
    const char* method;
    HttpsEnd* https;
    size_t browserTakes;
    Fault fault;
    std::string detail;
    std::string statusLine;  // of the page the session sends ("": none)
  };
  const Case cases[] = {
      {"a method it does not take", "DELETE", &withCa, SIZE_MAX, Fault::kMethodNotAllowed, "only GET and HEAD",
       "HTTP/1.1 405 Method Not Allowed"},
      {"no CA", "GET", &noCa, SIZE_MAX, Fault::kNoLocalCa, "no CA in this test", "HTTP/1.1 503 Service Unavailable"},
      {"no TLS layer", "GET", nullptr, SIZE_MAX, Fault::kNoLocalCa, "none", "HTTP/1.1 503 Service Unavailable"},
      {"the browser left", "GET", &withCa, 0, Fault::kBrowserLeft, "the browser left", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Browser browser({}, IoResult::kClosed);
    // SIZE_MAX keeps the browser present throughout, while 0 makes it leave before taking any
    // byte.
    browser.LeaveAfter(c.browserTakes);
    Failure failure;
    EXPECT_FALSE(ServeLocalPage(LocalPage::kCaCert, Request(c.method), false, config, c.https, browser, failure));
    // Nothing reaches the browser in any refused case, including the one where it leaves.
    EXPECT_EQ(browser.received(), "");
    EXPECT_EQ(failure.fault, c.fault);
    EXPECT_EQ(failure.detail, c.detail);
    // A browser that has left gets no page.
    if (c.statusLine.empty()) continue;
    std::string page = ProxyPage(failure, false);
    EXPECT_EQ(page.compare(0, c.statusLine.size(), c.statusLine), 0) << page.substr(0, 100);
  }
}

}  // namespace
}  // namespace proxy
