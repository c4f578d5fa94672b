// The URLs of requests inside a tunnel, and the proxy's own CA pages.
#include <gtest/gtest.h>

#include "common/ascii_case.h"
#include "package/proxy/session/https_requests.h"

namespace proxy {
namespace {

TEST(HttpsRequests, Origins) {
  EXPECT_EQ(HttpsOrigin("a.test", 443), "https://a.test");
  EXPECT_EQ(HttpsOrigin("[::1]", 8443), "https://[::1]:8443");
}

// Each case parses the target, then asks TunnelRequestUrl for the full URL against the tunnel's
// host and port. An origin-form target gets the tunnel's origin put in front of it. An absolute
// https target passes unchanged only when its host matches without regard to case and its port
// matches, where an explicit 443 counts as the default. Other schemes, "*", the authority form and
// an empty target are refused.
TEST(HttpsRequests, UrlsInsideTheTunnel) {
  struct Case {
    const char* target;
    const char* host;
    uint16_t port;
    // nullptr marks a target that must be refused.
    const char* url;  // nullptr: refused
  } cases[] = {
      {"/", "a.test", 443, "https://a.test/"},
      {"/p?q=1&r=/x", "a.test", 443, "https://a.test/p?q=1&r=/x"},
      {"/p", "a.test", 8443, "https://a.test:8443/p"},
      {"/p", "[::1]", 4430, "https://[::1]:4430/p"},
      {"https://a.test/x", "a.test", 443, "https://a.test/x"},
      {"https://A.TEST:443/x", "a.test", 443, "https://A.TEST:443/x"},
      {"https://b.test/x", "a.test", 443, nullptr},
      {"https://a.test:444/x", "a.test", 443, nullptr},
      {"http://a.test/x", "a.test", 443, nullptr},
      {"*", "a.test", 443, nullptr},
      {"a.test:443", "a.test", 443, nullptr},
      {"", "a.test", 443, nullptr},
  };
  for (const Case& c : cases) {
    std::string url, error;
    RequestTarget target = ParseRequestTarget(c.target);
    // TunnelRequestUrl takes both the parsed target and its raw text. On success it also rewrites
    // `target`, which the checks below read.
    bool ok = TunnelRequestUrl(target, c.target, c.host, c.port, url, error);
    // The streamed target names the failing case in the test output.
    EXPECT_EQ(ok, c.url != nullptr) << c.target;
    if (ok) {
      EXPECT_EQ(url, c.url) << c.target;
      // The target the exchange carries on names the site it went to.
      EXPECT_EQ(target.form, RequestTarget::Form::kAbsolute) << c.target;
      EXPECT_EQ(target.parts.scheme, "https") << c.target;
      EXPECT_TRUE(EqualsNoCase(target.parts.host, c.host)) << c.target;
      EXPECT_EQ(target.parts.port, c.port) << c.target;
    } else {
      // A refusal must always carry a non-empty reason.
      EXPECT_FALSE(error.empty()) << c.target;
    }
  }
}

// Lets the table hold plain strings by parsing the raw target first. The qualified call reaches
// the package's overload, which takes a parsed target, instead of recursing into this one.
LocalPage FindLocalPage(std::string_view target, std::string_view host, std::string_view listenIp,
                        uint16_t listenPort) {
  return proxy::FindLocalPage(ParseRequestTarget(target), host, listenIp, listenPort);
}

// The help page answers at "/" and "/ca", with any query ignored, and the certificate at
// "/ca.crt". The Host field is trimmed of surrounding spaces and compared without case. An
// absolute http target naming the listen address and port is enough even with no Host. The https
// scheme, another port or a longer path gives kNone.
TEST(HttpsRequests, LocalPages) {
  struct Case {
    const char* target;
    const char* host;  // the Host field; "" when absent
    LocalPage page;
  } cases[] = {
      {"/", "127.0.0.1:8088", LocalPage::kHelp},
      {"/ca", "localhost:8088", LocalPage::kHelp},
      {"/ca?x=1", "LocalHost:8088", LocalPage::kHelp},
      {"/ca.crt", " 127.0.0.1:8088 ", LocalPage::kCaCert},
      {"http://127.0.0.1:8088/ca.crt", "", LocalPage::kCaCert},
      {"http://127.0.0.1:8088/", "127.0.0.1:8088", LocalPage::kHelp},
      {"http://localhost:8088/ca", "localhost:8088", LocalPage::kHelp},
      {"/favicon.ico", "127.0.0.1:8088", LocalPage::kNone},
      {"/ca.crt/x", "127.0.0.1:8088", LocalPage::kNone},
      {"http://127.0.0.1:8089/ca.crt", "", LocalPage::kNone},
      {"http://example.com:8088/ca.crt", "", LocalPage::kNone},
      {"https://127.0.0.1:8088/ca.crt", "", LocalPage::kNone},
      {"http://example.com/", "", LocalPage::kNone},
      // A direct request must name the proxy in its Host: a page whose name
      // was pointed at 127.0.0.1 (DNS rebinding) sends its own.
      {"/", "evil.example:8088", LocalPage::kNone},
      {"/ca.crt", "evil.example:8088", LocalPage::kNone},
      {"/", "127.0.0.1.evil.example:8088", LocalPage::kNone},
      {"/", "localhost.:8088", LocalPage::kNone},
      {"/", "", LocalPage::kNone},
      {"/", "127.0.0.1:8089", LocalPage::kNone},
      {"/", "127.0.0.1", LocalPage::kNone},  // port 80 is not the proxy's
      {"/", "localhost", LocalPage::kNone},
      {"/", "[::1]:8088", LocalPage::kNone},  // the proxy listens on IPv4 only
      {"/", "[::1]", LocalPage::kNone},
      {"/", "127.0.0.1:08088x", LocalPage::kNone},
      {"/", "127.0.0.2:8088", LocalPage::kNone},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FindLocalPage(c.target, c.host, "127.0.0.1", 8088), c.page) << c.target << " Host: " << c.host;

  // Another listen address: only its own name, "localhost" only for 127.0.0.1;
  // without a port only when that is 80.
  EXPECT_EQ(FindLocalPage("/", "10.0.0.5:3128", "10.0.0.5", 3128), LocalPage::kHelp);
  EXPECT_EQ(FindLocalPage("/", "localhost:3128", "10.0.0.5", 3128), LocalPage::kNone);
  EXPECT_EQ(FindLocalPage("/", "127.0.0.1:3128", "10.0.0.5", 3128), LocalPage::kNone);
  EXPECT_EQ(FindLocalPage("/", "127.0.0.1", "127.0.0.1", 80), LocalPage::kHelp);
  EXPECT_EQ(FindLocalPage("/", "localhost", "127.0.0.1", 80), LocalPage::kHelp);
}

// Reads the decimal after the first "Content-Length: ", whose 16 characters are skipped, and stoul
// stops at the "\r". A missing header gives 0, so it cannot pass for an expected non-zero size.
size_t ContentLength(const std::string& response) {
  size_t at = response.find("Content-Length: ");
  return at == std::string::npos ? 0 : std::stoul(response.substr(at + 16));
}

TEST(HttpsRequests, CaResponsesAreCompleteAndDeclareTheirType) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  std::string cert = CaCertResponse(pem, false, false);
  // 17 is the length of "HTTP/1.1 200 OK\r\n".
  EXPECT_EQ(cert.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(cert.find("Content-Type: application/x-x509-ca-cert\r\n"), std::string::npos);
  EXPECT_EQ(cert.substr(cert.find("\r\n\r\n") + 4), pem);
  EXPECT_EQ(ContentLength(cert), pem.size());
  EXPECT_EQ(cert.find("Connection: close"), std::string::npos);
  // With both flags set the body is dropped, as for a HEAD response, while Content-Length still
  // gives the PEM's size and Connection: close is added.
  std::string head = CaCertResponse(pem, true, true);
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
  EXPECT_EQ(ContentLength(head), pem.size());
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos);

  // The listen address goes into the certificate link, the fingerprint text is shown as given, and
  // the path is HTML-escaped, so "<x>" appears as "&lt;x&gt;".
  std::string page =
      CaHelpResponse("127.0.0.1:8088", "AB:CD", "C:\\Users\\u\\AppData\\Roaming\\Corvalen<x>", false, false);
  std::string body = page.substr(page.find("\r\n\r\n") + 4);
  EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  // Content-Length counts bytes, which for the UTF-8 text of this body is more than its
  // characters.
  EXPECT_EQ(ContentLength(page), body.size());
  EXPECT_NE(body.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(body.find("http://127.0.0.1:8088/ca.crt"), std::string::npos);
  EXPECT_NE(body.find("AB:CD"), std::string::npos);
  EXPECT_NE(body.find("Corvalen&lt;x&gt;"), std::string::npos);
  // UTF-8, not the GBK of narrow literals: "受信任的根证书颁发机构".
  EXPECT_NE(body.find("\xe5\x8f\x97\xe4\xbf\xa1\xe4\xbb\xbb\xe7\x9a\x84\xe6\xa0\xb9\xe8\xaf\x81\xe4\xb9\xa6"),
            std::string::npos);
  std::string pageHead =
      CaHelpResponse("127.0.0.1:8088", "AB:CD", "C:\\Users\\u\\AppData\\Roaming\\Corvalen<x>", true, true);
  EXPECT_EQ(pageHead.substr(pageHead.find("\r\n\r\n") + 4), "");
  // The head-only form declares the length of the full body measured above.
  EXPECT_EQ(ContentLength(pageHead), body.size());
  EXPECT_NE(pageHead.find("Connection: close\r\n"), std::string::npos);
}

}  // namespace
}  // namespace proxy
