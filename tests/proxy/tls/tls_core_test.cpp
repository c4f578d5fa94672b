// The TLS layer's portable parts: site names, the CA and site certificates,
// the CA's store text, the certificate cache, and full handshakes of
// TlsServerStream against an mbedTLS client over a socket pair.
#include <gtest/gtest.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/oid.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "common/hex.h"
#include "package/proxy/tls/ca_store.h"
#include "package/proxy/tls/cert_authority.h"
#include "package/proxy/tls/site_cert_cache.h"
#include "package/proxy/tls/site_name.h"
#include "package/proxy/tls/tls_random.h"
#include "package/proxy/tls/tls_stream.h"

namespace proxy::tls {
namespace {

TEST(SiteName, ParsesNamesAndAddresses) {
  struct Case {
    const char* in;
    bool ok;
    const char* host = "";
    bool isIp = false;
    const char* ipHex = "";
  } cases[] = {
      {"Example.COM", true, "example.com", false, ""},
      {"www.example.com.", true, "www.example.com", false, ""},
      {"con", true, "con", false, ""},
      {"a_b-c.test", true, "a_b-c.test", false, ""},
      {"127.0.0.1", true, "127.0.0.1", true, "7f000001"},
      {"255.255.255.255", true, "255.255.255.255", true, "ffffffff"},
      {"[::1]", true, "0000:0000:0000:0000:0000:0000:0000:0001", true, "00000000000000000000000000000001"},
      {"[2001:DB8::a:1]", true, "2001:0db8:0000:0000:0000:0000:000a:0001", true, "20010db80000000000000000000a0001"},
      {"[::ffff:10.0.0.1]", true, "0000:0000:0000:0000:0000:ffff:0a00:0001", true, "00000000000000000000ffff0a000001"},
      {"[1:2:3:4:5:6:7:8]", true, "0001:0002:0003:0004:0005:0006:0007:0008", true, "00010002000300040005000600070008"},
      // Refused: not a name a certificate can be made for.
      {"", false},
      {".", false},
      {"a..b", false},
      {".a", false},
      {"a b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a:443", false},
      {"ex\xe4mple.com", false},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"01.2.3.4", false},
      {"1.2.3.4.5", false},
      {"[::1", false},
      {"::1", false},
      {"[1:2:3:4:5:6:7:8:9]", false},
      {"[1::2::3]", false},
      {"[:1]", false},
      {"[1:]", false},
      {"[12345::]", false},
      {"[g::]", false},
      {"a,b", false},
      {"a=b", false},
  };
  for (const Case& c : cases) {
    SiteName site;
    EXPECT_EQ(ParseSiteName(c.in, site), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(site.host, c.host) << c.in;
    EXPECT_EQ(site.isIp, c.isIp) << c.in;
    EXPECT_EQ(HexEncode(site.ipBytes), c.ipHex) << c.in;
  }
  SiteName site;
  EXPECT_TRUE(ParseSiteName(std::string(63, 'a') + "." + std::string(63, 'b'), site));
  EXPECT_FALSE(ParseSiteName(std::string(64, 'a') + ".com", site));
  std::string longName;
  while (longName.size() < 254) longName += "abcdefghi.";
  EXPECT_FALSE(ParseSiteName(longName.substr(0, 254), site));
}

TEST(SiteName, SubjectAltNameDer) {
  SiteName dns, v4, v6;
  ASSERT_TRUE(ParseSiteName("ab.c", dns));
  ASSERT_TRUE(ParseSiteName("10.1.2.3", v4));
  ASSERT_TRUE(ParseSiteName("[::2]", v6));
  EXPECT_EQ(HexEncode(SubjectAltNameDer(dns)),
            "3006"
            "8204"
            "61622e63");
  EXPECT_EQ(HexEncode(SubjectAltNameDer(v4)),
            "3006"
            "8704"
            "0a010203");
  EXPECT_EQ(HexEncode(SubjectAltNameDer(v6)),
            "3012"
            "8710"
            "00000000000000000000000000000002");
  SiteName longName;
  ASSERT_TRUE(ParseSiteName(std::string(63, 'x') + "." + std::string(63, 'y') + "." + std::string(20, 'z'), longName));
  std::string der = SubjectAltNameDer(longName);
  // 148 bytes of name: long-form lengths.
  EXPECT_EQ(HexEncode(der.substr(0, 6)),
            "308197"
            "828194");
  EXPECT_EQ(der.size(), 3u + 3u + 148u);
}

struct Parsed {
  mbedtls_x509_crt crt;
  Parsed() { mbedtls_x509_crt_init(&crt); }
  ~Parsed() { mbedtls_x509_crt_free(&crt); }
  bool Parse(const std::string& pem) {
    return mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1) == 0;
  }
};

class CaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(GenerateCa(std::time(nullptr), pair_, error)) << error;
    ca_ = CertAuthority::Load(pair_, error);
    ASSERT_TRUE(ca_) << error;
  }
  PemPair pair_;
  std::unique_ptr<CertAuthority> ca_;
};

TEST_F(CaTest, CaCertificateIsACa) {
  Parsed p;
  ASSERT_TRUE(p.Parse(pair_.certPem));
  EXPECT_EQ(p.crt.version, 3);
  EXPECT_EQ(p.crt.ca_istrue, 1);
  EXPECT_EQ(p.crt.max_pathlen, 1);  // mbedTLS stores pathlen + 1
  EXPECT_EQ(p.crt.key_usage, static_cast<unsigned>(MBEDTLS_X509_KU_KEY_CERT_SIGN | MBEDTLS_X509_KU_CRL_SIGN));
  // For server authentication only.
  ASSERT_TRUE(p.crt.ext_types & MBEDTLS_X509_EXT_EXTENDED_KEY_USAGE);
  EXPECT_EQ(mbedtls_x509_crt_check_extended_key_usage(&p.crt, MBEDTLS_OID_SERVER_AUTH,
                                                      MBEDTLS_OID_SIZE(MBEDTLS_OID_SERVER_AUTH)),
            0);
  const std::string_view others[] = {
      {MBEDTLS_OID_CLIENT_AUTH, MBEDTLS_OID_SIZE(MBEDTLS_OID_CLIENT_AUTH)},
      {MBEDTLS_OID_CODE_SIGNING, MBEDTLS_OID_SIZE(MBEDTLS_OID_CODE_SIGNING)},
      {MBEDTLS_OID_EMAIL_PROTECTION, MBEDTLS_OID_SIZE(MBEDTLS_OID_EMAIL_PROTECTION)},
  };
  for (std::string_view other : others)
    EXPECT_NE(mbedtls_x509_crt_check_extended_key_usage(&p.crt, other.data(), other.size()), 0);
  EXPECT_EQ(p.crt.ext_key_usage.next, nullptr) << "serverAuth and nothing else";
  // Three years from a day before it was made.
  EXPECT_EQ(p.crt.valid_to.year - p.crt.valid_from.year, 3);
  EXPECT_EQ(mbedtls_pk_get_type(&p.crt.pk), MBEDTLS_PK_ECKEY);
  EXPECT_EQ(mbedtls_pk_get_bitlen(&p.crt.pk), 256u);
  char name[256];
  ASSERT_GT(mbedtls_x509_dn_gets(name, sizeof name, &p.crt.subject), 0);
  EXPECT_NE(std::string(name).find("CN=Corvalen Local CA "), std::string::npos) << name;
  EXPECT_EQ(ca_->Fingerprint().size(), 32u * 3 - 1);
  EXPECT_NE(pair_.keyPem.find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);
}

TEST_F(CaTest, StoreTextHoldsTheCertificateAndOnlyASealedKey) {
  const std::string sealed("\x01\x00\xffsealed by the platform", 25);
  std::string text, cert, key, error;
  ASSERT_TRUE(ComposeCaStore(pair_.certPem, sealed, text, error)) << error;
  EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
  ASSERT_TRUE(ParseCaStore(text, cert, key, error)) << error;
  EXPECT_EQ(cert, pair_.certPem);
  EXPECT_EQ(key, sealed);

  std::string keyBlock = text.substr(pair_.certPem.size());
  struct Case {
    const char* what;
    std::string text;
  } refused[] = {
      {"empty", ""},
      {"certificate alone", pair_.certPem},
      {"sealed key alone", keyBlock},
      {"key before certificate", keyBlock + pair_.certPem},
      {"plain private key instead of the sealed one", pair_.certPem + pair_.keyPem},
      {"plain private key after the sealed one", text + pair_.keyPem},
      {"two certificates", pair_.certPem + text},
      {"sealed key cut short", text.substr(0, text.size() - 40)},
      {"base64 broken", pair_.certPem + keyBlock.substr(0, 40) + "!" + keyBlock.substr(41)},
      {"text before the certificate", "x" + text},
  };
  for (const Case& c : refused) {
    error.clear();
    EXPECT_FALSE(ParseCaStore(c.text, cert, key, error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

TEST_F(CaTest, TwoCasDiffer) {
  PemPair other;
  std::string error;
  ASSERT_TRUE(GenerateCa(std::time(nullptr), other, error));
  EXPECT_NE(other.keyPem, pair_.keyPem);
  EXPECT_NE(other.certPem, pair_.certPem);
}

TEST_F(CaTest, LoadRefusesMismatchedOrBrokenPairs) {
  PemPair other;
  std::string error;
  ASSERT_TRUE(GenerateCa(std::time(nullptr), other, error));
  struct Case {
    const char* what;
    PemPair pair;
  } cases[] = {
      {"key of another CA", {other.keyPem, pair_.certPem}},
      {"empty key", {"", pair_.certPem}},
      {"empty certificate", {pair_.keyPem, ""}},
      {"truncated certificate", {pair_.keyPem, pair_.certPem.substr(0, pair_.certPem.size() / 2)}},
  };
  for (const Case& c : cases) {
    error.clear();
    EXPECT_EQ(CertAuthority::Load(c.pair, error), nullptr) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  // A site certificate is not a CA.
  SiteName site;
  ASSERT_TRUE(ParseSiteName("leaf.test", site));
  auto leaf = ca_->Issue(site, std::time(nullptr), error);
  ASSERT_TRUE(leaf) << error;
  error.clear();
  EXPECT_EQ(CertAuthority::Load({pair_.keyPem, leaf->CertPem()}, error), nullptr);
  EXPECT_EQ(error, "the CA file does not hold exactly one CA certificate");
}

TEST_F(CaTest, SiteCertificatesVerifyForTheirHostOnly) {
  Parsed caCrt;
  ASSERT_TRUE(caCrt.Parse(pair_.certPem));
  PemPair otherPair;
  std::string error;
  ASSERT_TRUE(GenerateCa(std::time(nullptr), otherPair, error));
  Parsed otherCa;
  ASSERT_TRUE(otherCa.Parse(otherPair.certPem));

  SiteName site;
  ASSERT_TRUE(ParseSiteName("www.example.test", site));
  auto cert = ca_->Issue(site, std::time(nullptr), error);
  ASSERT_TRUE(cert) << error;
  Parsed leaf;
  ASSERT_TRUE(leaf.Parse(cert->CertPem()));
  EXPECT_EQ(leaf.crt.ca_istrue, 0);
  EXPECT_TRUE(leaf.crt.ext_types & MBEDTLS_X509_EXT_SUBJECT_ALT_NAME);
  EXPECT_EQ(mbedtls_x509_crt_check_extended_key_usage(&leaf.crt, MBEDTLS_OID_SERVER_AUTH,
                                                      MBEDTLS_OID_SIZE(MBEDTLS_OID_SERVER_AUTH)),
            0);
  struct Case {
    const char* name;
    mbedtls_x509_crt* trust;
    bool ok;
  } cases[] = {
      {"www.example.test", &caCrt.crt, true},
      {"example.test", &caCrt.crt, false},
      {"other.test", &caCrt.crt, false},
      {"www.example.test", &otherCa.crt, false},
  };
  for (const Case& c : cases) {
    uint32_t flags = 0;
    int rc = mbedtls_x509_crt_verify(&leaf.crt, c.trust, nullptr, c.name, &flags, nullptr, nullptr);
    EXPECT_EQ(rc == 0, c.ok) << c.name << " flags " << flags;
  }

  // Validity: a day back, 397 days on.
  auto early = ca_->Issue(site, 1700000000, error);  // 2023-11-14 22:13:20 UTC
  ASSERT_TRUE(early);
  Parsed e;
  ASSERT_TRUE(e.Parse(early->CertPem()));
  EXPECT_EQ(e.crt.valid_from.year, 2023);
  EXPECT_EQ(e.crt.valid_from.mon, 11);
  EXPECT_EQ(e.crt.valid_from.day, 13);
  EXPECT_EQ(e.crt.valid_to.year, 2024);
  EXPECT_EQ(e.crt.valid_to.mon, 12);
  EXPECT_EQ(e.crt.valid_to.day, 15);

  // ecdsa-with-SHA256 without parameters (a NULL there makes Chromium refuse
  // the certificate), in both the signed part and the outer signature field.
  for (const std::string* pem : std::initializer_list<const std::string*>{&pair_.certPem, &cert->CertPem()}) {
    Parsed c;
    ASSERT_TRUE(c.Parse(*pem));
    std::string raw(reinterpret_cast<const char*>(c.crt.raw.p), c.crt.raw.len);
    EXPECT_EQ(HexEncode(raw).find("2a8648ce3d0403020500"), std::string::npos);
    size_t first = HexEncode(raw).find("300a06082a8648ce3d040302");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(HexEncode(raw).find("300a06082a8648ce3d040302", first + 1), std::string::npos);
  }
}

TEST_F(CaTest, IpSiteCarriesAnAddressNotAName) {
  std::string error;
  struct Case {
    const char* host;
    const char* sanHex;
  } cases[] = {{"127.0.0.1", "300687047f000001"},
               {"[::1]",
                "30128710"
                "00000000000000000000000000000001"}};
  for (const Case& c : cases) {
    SiteName site;
    ASSERT_TRUE(ParseSiteName(c.host, site));
    auto cert = ca_->Issue(site, std::time(nullptr), error);
    ASSERT_TRUE(cert) << error;
    Parsed leaf;
    ASSERT_TRUE(leaf.Parse(cert->CertPem()));
    EXPECT_NE(HexEncode(std::string(reinterpret_cast<const char*>(leaf.crt.raw.p), leaf.crt.raw.len)).find(c.sanHex),
              std::string::npos)
        << c.host;
    EXPECT_EQ(HexEncode(SubjectAltNameDer(site)), c.sanHex);
  }
}

TEST_F(CaTest, CacheKeepsOneCertificatePerHostInMemory) {
  SiteCertCache cache(*ca_);
  std::string error;
  auto a = cache.Get("Example.TEST", error);
  ASSERT_TRUE(a) << error;
  auto b = cache.Get("example.test.", error);
  EXPECT_EQ(a.get(), b.get());
  auto ip = cache.Get("127.0.0.1", error);
  ASSERT_TRUE(ip);
  EXPECT_NE(ip.get(), a.get());
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(cache.Get("bad host", error), nullptr);
  EXPECT_FALSE(error.empty());
  // A new run issues its own certificate: nothing was kept between runs.
  SiteCertCache next(*ca_);
  auto c = next.Get("example.test", error);
  ASSERT_TRUE(c);
  EXPECT_NE(c->CertPem(), a->CertPem());
}

// ---------------------------------------------------------------------------
// Handshakes over a socket pair.

class FdTransport : public TlsTransport {
 public:
  explicit FdTransport(int fd) : fd_(fd) {}
  long Receive(char* p, size_t cap) override {
    ++receives;
    return ::recv(fd_, p, cap, 0);
  }
  bool SendAll(const char* p, size_t n) override {
    ++sends;
    while (n > 0) {
      ssize_t s = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (s <= 0) return false;
      p += s;
      n -= static_cast<size_t>(s);
    }
    return true;
  }
  int receives = 0, sends = 0;

 private:
  int fd_;
};

// An mbedTLS client on one end of the pair.
class Client {
 public:
  Client(int fd, const std::string& caPem, const char* hostname, std::vector<const char*> alpn)
      : alpn_(std::move(alpn)) {
    mbedtls_net_init(&net_);
    net_.fd = fd;
    mbedtls_ssl_init(&ssl_);
    mbedtls_ssl_config_init(&conf_);
    mbedtls_x509_crt_init(&ca_);
    mbedtls_x509_crt_parse(&ca_, reinterpret_cast<const unsigned char*>(caPem.c_str()), caPem.size() + 1);
    mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                MBEDTLS_SSL_PRESET_DEFAULT);
    mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&conf_, &ca_, nullptr);
    mbedtls_ssl_conf_rng(&conf_, TlsRandomCallback, nullptr);
    alpn_.push_back(nullptr);
    if (alpn_.size() > 1) mbedtls_ssl_conf_alpn_protocols(&conf_, alpn_.data());
    mbedtls_ssl_setup(&ssl_, &conf_);
    if (hostname) mbedtls_ssl_set_hostname(&ssl_, hostname);
    mbedtls_ssl_set_bio(&ssl_, &net_, mbedtls_net_send, mbedtls_net_recv, nullptr);
  }
  ~Client() {
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&conf_);
    mbedtls_x509_crt_free(&ca_);
    mbedtls_net_free(&net_);
  }
  int Handshake() { return mbedtls_ssl_handshake(&ssl_); }
  bool WriteAll(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      int r = mbedtls_ssl_write(&ssl_, reinterpret_cast<const unsigned char*>(data.data() + off), data.size() - off);
      if (r <= 0) return false;
      off += static_cast<size_t>(r);
    }
    return true;
  }
  std::string ReadExactly(size_t n) {
    std::string out;
    unsigned char buf[65536];
    while (out.size() < n) {
      int r = mbedtls_ssl_read(&ssl_, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(r));
    }
    return out;
  }
  int ReadResult() {
    unsigned char b;
    return mbedtls_ssl_read(&ssl_, &b, 1);
  }
  void CloseNotify() { mbedtls_ssl_close_notify(&ssl_); }
  // Offers a saved session (its ticket) in the next handshake.
  void Offer(const mbedtls_ssl_session& session) { mbedtls_ssl_set_session(&ssl_, &session); }
  // The session after a handshake, serialised.
  std::string SavedSession() {
    mbedtls_ssl_session session;
    mbedtls_ssl_session_init(&session);
    std::string out;
    if (mbedtls_ssl_get_session(&ssl_, &session) == 0) {
      size_t len = 0;
      mbedtls_ssl_session_save(&session, nullptr, 0, &len);
      out.resize(len);
      if (mbedtls_ssl_session_save(&session, reinterpret_cast<unsigned char*>(out.data()), len, &len) != 0) out.clear();
    }
    mbedtls_ssl_session_free(&session);
    return out;
  }
  std::string Alpn() {
    const char* p = mbedtls_ssl_get_alpn_protocol(&ssl_);
    return p ? p : "";
  }
  uint32_t VerifyFlags() { return mbedtls_ssl_get_verify_result(&ssl_); }

 private:
  std::vector<const char*> alpn_;
  mbedtls_net_context net_;
  mbedtls_ssl_context ssl_;
  mbedtls_ssl_config conf_;
  mbedtls_x509_crt ca_;
};

class HandshakeTest : public CaTest {
 protected:
  void SetUp() override {
    CaTest::SetUp();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    cache_ = std::make_unique<SiteCertCache>(*ca_);
  }
  void TearDown() override {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  std::shared_ptr<const SiteCert> Cert(const char* host) {
    std::string error;
    auto c = cache_->Get(host, error);
    EXPECT_TRUE(c) << error;
    return c;
  }
  int fds_[2] = {-1, -1};
  std::unique_ptr<SiteCertCache> cache_;
};

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// A request of 1 MB up, an answer of 1 MB (+ a bit) down in `pieces` writes,
// then the client's close_notify.
void ExchangeOneMegabyte(std::shared_ptr<const SiteCert> cert, const std::string& caPem, int fd, int clientFd,
                         bool background, size_t pieces) {
  const std::string up = Pattern(1 << 20, 1), down = Pattern((1 << 20) + 12345, 2);
  FdTransport transport(fd);
  std::string received, alpn, serverError;
  bool wroteOk = false;
  long endResult = -2;
  std::thread server([&] {
    TlsServerStream tls(transport);
    if (tls.Accept(cert) != TlsAccept::kOk) {
      serverError = tls.Error();
      return;
    }
    if (background && !tls.WriteInBackground()) serverError = "no background writer";
    alpn = tls.AlpnProtocol();
    std::vector<char> buf(300000);
    while (received.size() < up.size()) {
      long n = tls.Read(buf.data(), buf.size());
      if (n <= 0) break;
      received.append(buf.data(), static_cast<size_t>(n));
    }
    wroteOk = true;
    size_t step = down.size() / pieces + 1;
    for (size_t off = 0; off < down.size(); off += step)
      wroteOk = wroteOk && tls.Write(down.data() + off, std::min(step, down.size() - off));
    wroteOk = wroteOk && tls.Flush();
    endResult = tls.Read(buf.data(), buf.size());
    tls.Close();
  });
  Client client(clientFd, caPem, "site.test", {"h2", "http/1.1"});
  int rc = client.Handshake();
  EXPECT_EQ(rc, 0) << client.VerifyFlags();
  EXPECT_EQ(client.Alpn(), "h2");  // the browser's offer of HTTP/2 is taken
  EXPECT_TRUE(client.WriteAll(up));
  std::string got = client.ReadExactly(down.size());
  client.CloseNotify();
  server.join();
  EXPECT_EQ(serverError, "");
  EXPECT_EQ(alpn, "h2");
  EXPECT_TRUE(received == up) << received.size();
  EXPECT_TRUE(wroteOk);
  EXPECT_TRUE(got == down) << got.size();
  EXPECT_EQ(endResult, 0);  // close_notify reads as the end
  // Gathered records: the 1 MB answer went out in a handful of sends, not
  // one per 16 KB record.
  EXPECT_LE(transport.sends, static_cast<int>(pieces) + 6);
}

TEST_F(HandshakeTest, ServesHttp11AndMovesOneMegabyteEachWayByteExact) {
  ExchangeOneMegabyte(Cert("site.test"), pair_.certPem, fds_[0], fds_[1], false, 1);
}

TEST_F(HandshakeTest, WritesInTheBackgroundInOrderByteExact) {
  ExchangeOneMegabyte(Cert("site.test"), pair_.certPem, fds_[0], fds_[1], true, 37);
}

// A streamed answer: its first piece must reach the browser while the
// server still waits for the next one, without a Flush.
TEST_F(HandshakeTest, WritesLeaveWithoutFlushWhileTheServerWaits) {
  auto cert = Cert("site.test");
  FdTransport transport(fds_[0]);
  std::promise<void> clientDone;
  std::thread server([&] {
    TlsServerStream tls(transport);
    if (tls.Accept(cert) != TlsAccept::kOk || !tls.WriteInBackground()) return;
    tls.Write("first piece", 11);
    clientDone.get_future().wait_for(std::chrono::seconds(10));  // the next piece is "still being fetched"
    tls.Close();
  });
  timeval tv{5, 0};
  ASSERT_EQ(setsockopt(fds_[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  Client client(fds_[1], pair_.certPem, "site.test", {"http/1.1"});
  ASSERT_EQ(client.Handshake(), 0);
  EXPECT_EQ(client.Alpn(), "http/1.1");  // a browser without HTTP/2 keeps HTTP/1.1
  EXPECT_EQ(client.ReadExactly(11), "first piece");
  clientDone.set_value();
  server.join();
}

TEST_F(HandshakeTest, BackgroundWriteToAGoneClientFails) {
  auto cert = Cert("site.test");
  FdTransport transport(fds_[0]);
  bool writeFailed = false;
  std::thread server([&] {
    TlsServerStream tls(transport);
    if (tls.Accept(cert) != TlsAccept::kOk || !tls.WriteInBackground()) return;
    char b[16];
    tls.Read(b, sizeof b);  // the client's one byte, then it leaves
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 64 && !writeFailed; ++i) writeFailed = !tls.Write(block.data(), block.size());
    writeFailed = writeFailed || !tls.Flush();
  });
  {
    Client client(fds_[1], pair_.certPem, "site.test", {"http/1.1"});
    ASSERT_EQ(client.Handshake(), 0);
    ASSERT_TRUE(client.WriteAll("!"));
  }
  close(fds_[1]);
  fds_[1] = -1;
  server.join();
  EXPECT_TRUE(writeFailed);
}

struct Connection {
  TlsAccept accept = TlsAccept::kFailed;
  bool resumed = false;
  std::string serverError, serverAlpn;
  int clientRc = -1;
  uint32_t verifyFlags = 0;
  std::string clientAlpn;
  std::string serverGot, clientGot;
  std::string session;  // the client's, serialised, after the handshake
};

// One connection for `hostname` to a server with `cert`: the client offers
// the protocols `alpn` and the saved session `offer` when given, sends
// "ping", and the server answers "pong".
Connection Connect(std::shared_ptr<const SiteCert> cert, const std::string& caPem, const char* hostname,
                   const mbedtls_ssl_session* offer = nullptr, std::vector<const char*> alpn = {"http/1.1"}) {
  int fds[2];
  Connection c;
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return c;
  FdTransport transport(fds[0]);
  std::thread server([&] {
    TlsServerStream tls(transport);
    c.accept = tls.Accept(cert);
    c.resumed = tls.Resumed();
    c.serverError = tls.Error();
    if (c.accept != TlsAccept::kOk) return;
    c.serverAlpn = tls.AlpnProtocol();
    char buf[16];
    long n = tls.Read(buf, sizeof buf);
    if (n > 0) c.serverGot.assign(buf, static_cast<size_t>(n));
    tls.WriteAll("pong", 4);
    tls.Close();
  });
  {
    Client client(fds[1], caPem, hostname, std::move(alpn));  // closes its end when it goes
    if (offer) client.Offer(*offer);
    c.clientRc = client.Handshake();
    c.verifyFlags = client.VerifyFlags();
    c.clientAlpn = client.Alpn();
    if (c.clientRc == 0 && client.WriteAll("ping")) c.clientGot = client.ReadExactly(4);
    c.session = client.SavedSession();
  }  // a server still waiting sees the end
  server.join();
  close(fds[0]);
  return c;
}

TEST_F(HandshakeTest, ClientTrustingAnotherCaOrAskingAnotherNameFails) {
  PemPair otherPair;
  std::string error;
  ASSERT_TRUE(GenerateCa(std::time(nullptr), otherPair, error));
  struct Case {
    const char* what;
    std::string caPem;
    const char* hostname;
    uint32_t flag;
  } cases[] = {
      {"another CA", otherPair.certPem, "site.test", MBEDTLS_X509_BADCERT_NOT_TRUSTED},
      {"another name", pair_.certPem, "other.test", MBEDTLS_X509_BADCERT_CN_MISMATCH},
  };
  auto cert = Cert("site.test");
  for (const Case& c : cases) {
    Connection conn = Connect(cert, c.caPem, c.hostname);
    EXPECT_NE(conn.clientRc, 0) << c.what;
    EXPECT_TRUE(conn.verifyFlags & c.flag) << c.what << " flags " << conn.verifyFlags;
    EXPECT_EQ(conn.accept, TlsAccept::kFailed) << c.what;
    EXPECT_FALSE(conn.serverError.empty()) << c.what;
  }
}

TEST_F(HandshakeTest, PlainTextAfterConnectIsNotTls) {
  auto cert = Cert("site.test");
  const std::string request = "GET /chat HTTP/1.1\r\nHost: site.test\r\nUpgrade: websocket\r\n\r\n";
  ASSERT_EQ(send(fds_[1], request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  FdTransport transport(fds_[0]);
  TlsServerStream tls(transport);
  EXPECT_EQ(tls.Accept(cert), TlsAccept::kNotTls);
  EXPECT_EQ(tls.Received(), request);
  char b[8];
  EXPECT_LT(tls.Read(b, sizeof b), 0);
  EXPECT_FALSE(tls.WriteAll("x", 1));
}

TEST_F(HandshakeTest, ClientGoneBeforeOrDuringHandshakeFails) {
  auto cert = Cert("site.test");
  {
    close(fds_[1]);
    fds_[1] = -1;
    FdTransport transport(fds_[0]);
    TlsServerStream tls(transport);
    EXPECT_EQ(tls.Accept(cert), TlsAccept::kFailed);
  }
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The first bytes of a ClientHello record, then the end.
  const unsigned char partial[] = {22, 3, 1, 0, 200, 1, 0, 0};
  ASSERT_EQ(send(fds[1], partial, sizeof partial, 0), static_cast<ssize_t>(sizeof partial));
  close(fds[1]);
  FdTransport transport(fds[0]);
  TlsServerStream tls(transport);
  EXPECT_EQ(tls.Accept(cert), TlsAccept::kFailed);
  EXPECT_FALSE(tls.Error().empty());
  close(fds[0]);
}

// ALPN: HTTP/2 or HTTP/1.1 as the client offers them; a client offering
// neither is refused (no_application_protocol).
TEST_F(HandshakeTest, AlpnAgreesOnH2OrHttp11AndRefusesOtherProtocols) {
  struct Case {
    std::vector<const char*> offer;
    const char* agreed;  // null: the handshake fails
  };
  const Case cases[] = {
      {{"h2"}, "h2"},
      {{"http/1.1", "h2"}, "h2"},  // the server's order decides
      {{"http/1.1"}, "http/1.1"},
      {{"spdy/3.1"}, nullptr},
  };
  auto cert = Cert("site.test");
  for (const Case& c : cases) {
    Connection conn = Connect(cert, pair_.certPem, "site.test", nullptr, c.offer);
    EXPECT_EQ(conn.accept, c.agreed ? TlsAccept::kOk : TlsAccept::kFailed) << c.offer[0];
    if (c.agreed) {
      EXPECT_EQ(conn.clientRc, 0) << c.offer[0];
      EXPECT_EQ(conn.clientAlpn, c.agreed);
      EXPECT_EQ(conn.serverAlpn, c.agreed);
      EXPECT_EQ(conn.clientGot, "pong");
    } else {
      EXPECT_NE(conn.clientRc, 0) << c.offer[0];
    }
  }
}

// ---------------------------------------------------------------------------
// Session resumption with tickets.

// A client session loaded from its serialised form, to be changed at will.
struct LoadedSession {
  mbedtls_ssl_session s;
  explicit LoadedSession(const std::string& saved) {
    mbedtls_ssl_session_init(&s);
    ok = mbedtls_ssl_session_load(&s, reinterpret_cast<const unsigned char*>(saved.data()), saved.size()) == 0;
  }
  ~LoadedSession() { mbedtls_ssl_session_free(&s); }
  bool ok;
};

class TicketTest : public HandshakeTest {
 protected:
  // The client's session after a full handshake with `cert`, serialised.
  std::string FirstSession(std::shared_ptr<const SiteCert> cert, const char* hostname) {
    Connection full = Connect(cert, pair_.certPem, hostname);
    EXPECT_EQ(full.accept, TlsAccept::kOk);
    EXPECT_FALSE(full.resumed);
    LoadedSession session(full.session);
    EXPECT_TRUE(session.ok);
    EXPECT_GT(session.s.ticket_len, 40u) << "the server issued no ticket";
    return full.session;
  }
};

TEST_F(TicketTest, TicketResumesTheSessionWithoutTheCertificate) {
  auto cert = Cert("site.test");
  LoadedSession session(FirstSession(cert, "site.test"));
  ASSERT_TRUE(session.ok);

  for (int round = 0; round < 2; ++round) {  // the same ticket serves more than once
    Connection again = Connect(cert, pair_.certPem, "site.test", &session.s);
    EXPECT_EQ(again.accept, TlsAccept::kOk) << round;
    EXPECT_TRUE(again.resumed) << round;
    EXPECT_EQ(again.clientRc, 0) << round;
    EXPECT_EQ(again.serverGot, "ping") << round;
    EXPECT_EQ(again.clientGot, "pong") << round;
  }
}

TEST_F(TicketTest, TicketThatDoesNotOpenCostsAFullHandshake) {
  auto cert = Cert("site.test");
  const std::string first = FirstSession(cert, "site.test");
  LoadedSession probe(first);
  ASSERT_TRUE(probe.ok);
  const size_t n = probe.s.ticket_len;
  ASSERT_GT(n, 40u);
  // The ticket: key name (4) | IV (12) | sealed length (2) | sealed state | tag (16).
  struct Case {
    const char* what;
    size_t flip;  // the byte to change; n: none
    size_t length;
  } cases[] = {
      {"key name", 0, n},
      {"IV", 5, n},
      {"sealed length", 17, n},
      {"sealed state", n / 2, n},
      {"tag", n - 1, n},
      {"cut by one byte", n, n - 1},
      {"one byte longer", n, n + 1},
      {"only the key name", n, 4},
  };
  for (const Case& c : cases) {
    LoadedSession session(first);
    ASSERT_TRUE(session.ok);
    std::string ticket(reinterpret_cast<char*>(session.s.ticket), n);
    if (c.flip < n) ticket[c.flip] ^= 0x01;
    ticket.resize(c.length, '\x5a');
    std::memcpy(session.s.ticket, ticket.data(), std::min(n, c.length));
    if (c.length > n) {
      auto* longer = static_cast<unsigned char*>(std::calloc(1, c.length));
      std::memcpy(longer, ticket.data(), c.length);
      std::free(session.s.ticket);
      session.s.ticket = longer;
    }
    session.s.ticket_len = c.length;
    Connection conn = Connect(cert, pair_.certPem, "site.test", &session.s);
    EXPECT_EQ(conn.accept, TlsAccept::kOk) << c.what;
    EXPECT_FALSE(conn.resumed) << c.what;
    EXPECT_EQ(conn.clientRc, 0) << c.what;
    EXPECT_EQ(conn.verifyFlags, 0u) << c.what << ": the certificate was checked again";
    EXPECT_EQ(conn.clientGot, "pong") << c.what;
  }
}

// The server keeps no session cache: a session ID without its ticket names
// nothing it knows.
TEST_F(TicketTest, SessionIdWithoutTheTicketCostsAFullHandshake) {
  auto cert = Cert("site.test");
  LoadedSession session(FirstSession(cert, "site.test"));
  ASSERT_TRUE(session.ok);
  std::free(session.s.ticket);
  session.s.ticket = nullptr;
  session.s.ticket_len = 0;
  session.s.id_len = 32;
  std::memset(session.s.id, 0x42, sizeof session.s.id);
  Connection conn = Connect(cert, pair_.certPem, "site.test", &session.s);
  EXPECT_EQ(conn.accept, TlsAccept::kOk);
  EXPECT_FALSE(conn.resumed);
  EXPECT_EQ(conn.verifyFlags, 0u);
  EXPECT_EQ(conn.clientGot, "pong");
}

TEST_F(TicketTest, TicketOfAnotherSiteIsNotHonoured) {
  LoadedSession session(FirstSession(Cert("site.test"), "site.test"));
  ASSERT_TRUE(session.ok);
  Connection here = Connect(Cert("other.test"), pair_.certPem, "other.test", &session.s);
  EXPECT_EQ(here.accept, TlsAccept::kOk);
  EXPECT_FALSE(here.resumed);
  EXPECT_EQ(here.verifyFlags, 0u);
  EXPECT_EQ(here.clientGot, "pong");
}

// Someone who recorded a ticket on the wire has the ticket but not the
// session's master secret: the server takes the ticket, and the handshake
// then fails at the Finished messages. Nothing is served.
TEST_F(TicketTest, RecordedTicketWithoutTheSecretOpensNothing) {
  auto cert = Cert("site.test");
  LoadedSession session(FirstSession(cert, "site.test"));
  ASSERT_TRUE(session.ok);
  for (unsigned char& b : session.s.master) b ^= 0xa5;
  Connection thief = Connect(cert, pair_.certPem, "site.test", &session.s);
  EXPECT_EQ(thief.accept, TlsAccept::kFailed);
  EXPECT_NE(thief.clientRc, 0);
  EXPECT_EQ(thief.serverGot, "");
  EXPECT_EQ(thief.clientGot, "");
}

}  // namespace
}  // namespace proxy::tls
