// The HTTPS tunnel against a fake browser and a fake TLS layer: what the
// browser gets, what the TLS layer takes over, and every way a CONNECT fails
// with the page it leads to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/proxy/session/https_tunnel.h"
#include "tests/proxy/session/session_fakes.h"

namespace proxy {
namespace {

const std::string kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

// A browser that has sent `sent` (its CONNECT head already read from it),
// its input, and a tunnel.
struct Connect {
  explicit Connect(std::string sent = "")
      : input(buffers, [] { return uint64_t{1000}; }),
        client(std::make_unique<fake::Browser>(std::vector<std::string>{std::move(sent)}, IoResult::kClosed)),
        browser(static_cast<fake::Browser*>(client.get())) {}

  bool Open(const std::string& target, HttpsEnd* https) {
    return tunnel.Open(ParseRequestTarget(target), target, https, client, input, failure);
  }

  BufferPool buffers;
  ClientInput input;
  std::unique_ptr<ClientStream> client;
  fake::Browser* browser;  // the plain connection, whatever `client` becomes
  HttpsTunnel tunnel;
  Failure failure;
};

TEST(HttpsTunnel, OpensWithTlsAndStandsForTheHostsHttpsUrls) {
  fake::Https https;
  // The browser's first TLS bytes came behind the CONNECT head: the TLS
  // layer gets them.
  Connect c("CONNECT Example.com:8443 HTTP/1.1\r\n\r\n\x16\x03\x01hello");
  RequestHead head;
  std::string error;
  ASSERT_EQ(c.input.ReadHead(*c.client, HeadLimits(), head, error), ReadEnd::kOk);
  ASSERT_TRUE(c.Open(head.target, &https)) << c.failure.detail;
  EXPECT_EQ(c.browser->received(), kEstablished);
  char tls[64];
  size_t got = 0;
  ASSERT_EQ(c.client->Recv(tls, sizeof tls, got), IoResult::kOk);
  EXPECT_EQ(std::string(tls, got), "\x16\x03\x01hello");
  EXPECT_EQ(https.lastHost, "Example.com");
  EXPECT_TRUE(c.tunnel.IsOpen());
  EXPECT_EQ(c.tunnel.Host(), "Example.com");
  EXPECT_NE(static_cast<ClientStream*>(c.browser), c.client.get()) << "the TLS stream took the connection over";

  std::string url;
  RequestTarget inside = ParseRequestTarget("/inside?x=1");
  ASSERT_TRUE(c.tunnel.Resolve(inside, "/inside?x=1", url, error)) << error;
  EXPECT_EQ(url, "https://Example.com:8443/inside?x=1");
  RequestTarget other = ParseRequestTarget("https://other.example/");
  EXPECT_FALSE(c.tunnel.Resolve(other, "https://other.example/", url, error));
  EXPECT_NE(error.find("names another site"), std::string::npos) << error;

  // Only one tunnel per connection.
  EXPECT_FALSE(c.Open("example.com:443", &https));
  EXPECT_EQ(c.failure.fault, Fault::kBadRequest);
  EXPECT_EQ(c.failure.detail, "CONNECT inside a tunnel");
}

TEST(HttpsTunnel, ConnectFailures) {
  fake::Https withCa;
  fake::Https noCa;
  noCa.hasCa = false;
  fake::Https notTls;
  notTls.start = TlsStart::kNotTls;
  fake::Https refused;
  refused.start = TlsStart::kFailed;
  struct Case {
    const char* name;
    std::string target;
    HttpsEnd* https;
    std::string received;  // by the browser from the tunnel itself
    Fault fault;
    std::string detail;     // part of the failure's detail
    std::string pageStart;  // the page the session sends for it ("": none)
    std::string pageText;
  };
  const Case cases[] = {
      {"no TLS layer", "example.com:443", nullptr, "", Fault::kHttpsUnavailable, "no local certificate authority: none",
       "HTTP/1.1 502 Bad Gateway", "HTTPS unavailable"},
      {"no CA", "example.com:443", &noCa, "", Fault::kHttpsUnavailable, "no CA in this test",
       "HTTP/1.1 502 Bad Gateway", "HTTPS unavailable"},
      {"no port", "example.com", &withCa, "", Fault::kBadRequest, "CONNECT needs host:port, not \"example.com\"",
       "HTTP/1.1 400 Bad Request", "CONNECT needs host:port"},
      {"a name the CA refuses", "refused.example:443", &withCa, "", Fault::kBadRequest,
       "not a name we make certificates for", "HTTP/1.1 400 Bad Request", "not a name we make certificates for"},
      {"not TLS after CONNECT", "example.com:80", &notTls, kEstablished, Fault::kNotTls, "takes only TLS",
       "HTTP/1.1 400 Bad Request", "Only HTTPS"},
      {"the browser refuses the certificate", "example.com:443", &refused, kEstablished, Fault::kBrowserLeft,
       "unknown CA", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect connect;
    EXPECT_FALSE(connect.Open(c.target, c.https));
    EXPECT_FALSE(connect.tunnel.IsOpen());
    EXPECT_EQ(connect.browser->received(), c.received);
    EXPECT_EQ(connect.client.get(), static_cast<ClientStream*>(connect.browser)) << "the plain connection stays";
    EXPECT_EQ(connect.failure.fault, c.fault);
    EXPECT_NE(connect.failure.detail.find(c.detail), std::string::npos) << connect.failure.detail;
    const FaultPage& page = PageFor(c.fault);
    if (c.pageStart.empty()) {
      EXPECT_EQ(page.status, 0) << "after a failed handshake nothing more can reach the browser";
      continue;
    }
    std::string sent = ProxyPage(connect.failure, page.closes);
    EXPECT_EQ(sent.compare(0, c.pageStart.size(), c.pageStart), 0) << sent.substr(0, 100);
    EXPECT_NE(sent.find(c.pageText), std::string::npos);
    EXPECT_TRUE(page.closes);
  }
}

}  // namespace
}  // namespace proxy
