// The proxy's settings from section "php" of proxy.ini.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "package/proxy/fetch/channel_policy.h"
#include "package/proxy/host/config.h"

using namespace proxy;

// ParseProxyConfig reads every key through the read callback, which falls back to the default it
// is handed whenever a key is absent from ini, so an empty map shows all defaults and reassigning
// ini decides what each later parse sees.
TEST(Config, DefaultsAndValuesOfSectionPhp) {
  std::map<std::string, std::string> ini;
  auto read = [&](const char* key, const char* def) {
    auto it = ini.find(key);
    return it == ini.end() ? std::string(def) : it->second;
  };
  ProxyConfig d = ParseProxyConfig(read);
  EXPECT_TRUE(d.enable);
  EXPECT_EQ(d.listenIp, "127.0.0.1");
  EXPECT_EQ(d.listenPort, 8088);
  EXPECT_FALSE(d.fetchServerValid);
  EXPECT_EQ(d.password, "");
  EXPECT_EQ(d.timeoutMs, 30000u);

  // The ini timeout is in seconds and becomes timeoutMs, so "5" gives 5000; a fetchserver with no
  // scheme is read as http, with host and path split apart.
  ini = {{"enable", "0"},
         {"listen", "127.0.0.1:9001"},
         {"fetchserver", "example.com/f/index.php"},
         {"password", "s3cret"},
         {"timeout", "5"}};
  ProxyConfig c = ParseProxyConfig(read);
  EXPECT_FALSE(c.enable);
  EXPECT_EQ(c.listenPort, 9001);
  ASSERT_TRUE(c.fetchServerValid);
  EXPECT_EQ(c.fetchUrl.scheme, "http");
  EXPECT_EQ(c.fetchUrl.host, "example.com");
  EXPECT_EQ(c.fetchUrl.path, "/f/index.php");
  EXPECT_EQ(c.password, "s3cret");
  EXPECT_EQ(c.timeoutMs, 5000u);

  ini = {{"listen", "0.0.0.0"}, {"timeout", "never"}, {"fetchserver", "https://h:8443/x.php"}};
  ProxyConfig b = ParseProxyConfig(read);
  EXPECT_EQ(b.listenIp, "127.0.0.1");
  EXPECT_EQ(b.listenPort, 8088);
  EXPECT_EQ(b.timeoutMs, 30000u);
  EXPECT_TRUE(b.fetchServerValid);
  EXPECT_EQ(b.fetchUrl.port, 8443);
  EXPECT_NE(b.problem.find("listen"), std::string::npos);
}

// Each case sets only fetchserver. A fragment "#key=" followed by 43 base64url characters yields a
// 32-byte channelKey (43 × 6 = 258 bits, 32 whole bytes) and makes ChannelCarriesHttps true even
// over plain http; a key one character short, or a fragment without "key=", makes the whole
// address invalid.
TEST(Config, AChannelKeyInTheAddressSealsTheChannelAndNeverLeavesTheProxy) {
  const std::string key = "4MTwoGjdme883hzxonfvOst8PPlf4joTehAjMtuZa3k";  // 43 characters of base64url
  struct Case {
    std::string fetchserver;
    bool valid;
    bool sealed;
    bool carriesHttps;
  };
  const Case cases[] = {
      {"http://h/f/index.php", true, false, false},
      {"https://h/f/index.php", true, false, true},
      {"http://h/f/index.php#key=" + key, true, true, true},
      {"h/f/index.php?line=2#key=" + key, true, true, true},
      {"http://h/f/index.php#key=" + key.substr(0, 42), false, false, false},  // never unsealed instead
      {"http://h/f/index.php#" + key, false, false, false},
  };
  for (const Case& c : cases) {
    auto read = [&](const char* k, const char* def) { return std::string(k) == "fetchserver" ? c.fetchserver : def; };
    ProxyConfig config = ParseProxyConfig(read);
    EXPECT_EQ(config.fetchServerValid, c.valid) << c.fetchserver;
    EXPECT_EQ(!config.channelKey.empty(), c.sealed) << c.fetchserver;
    EXPECT_EQ(ChannelCarriesHttps(config), c.carriesHttps) << c.fetchserver;
    if (c.valid) {
      EXPECT_EQ(config.fetchUrl.path.find('#'), std::string::npos) << "the fragment is not requested";
      EXPECT_EQ(config.fetchUrl.path.find(key), std::string::npos);
    } else {
      EXPECT_FALSE(config.problem.empty());
    }
    if (c.sealed) {
      EXPECT_EQ(config.channelKey.size(), 32u);
    }
  }
}

// Only these spellings count as on, with case and surrounding spaces ignored; anything else, "2"
// and the empty string included, is off.
TEST(Config, SwitchesAreOffUnlessTheySayOn) {
  for (const char* on : {"1", "true", "Yes", " ON "}) EXPECT_TRUE(IniSwitchOn(on)) << on;
  for (const char* off : {"", "0", "2", "off", "no", "hosts"}) EXPECT_FALSE(IniSwitchOn(off)) << off;
}

// Leading zeros are refused: "010.0.0.1" is 8.0.0.1 to some parsers.
TEST(Config, ListenAddresses) {
  const std::map<std::string, bool> listens = {
      {"127.0.0.1:8088", true},    {" 10.0.0.2:1 ", true},    {"127.0.0.1", false},     {"localhost:8088", false},
      {"127.0.0.256:80", false},   {"127.0.0.1:0", false},    {"1.2.3:80", false},      {"127.0.0.1:99999", false},
      {"010.0.0.1:8088", false},   {"127.0.0.1:", false},     {"127.0.0.1:+80", false}, {"[::1]:8088", false},
      {"127.0.0.1:008088", false}, {"127.0.0.1.5:80", false}, {"0.0.0.0:8088", true}};
  for (const auto& [text, ok] : listens) {
    std::string ip;
    uint16_t port = 0;
    EXPECT_EQ(ParseListenAddress(text, ip, port), ok) << text;
  }
  std::string ip;
  uint16_t port = 0;
  // Leading zeros are allowed in the port, unlike in the address: "01" gives 1, and the returned
  // IP has its spaces trimmed.
  ASSERT_TRUE(ParseListenAddress(" 10.0.0.2:01 ", ip, port));
  EXPECT_EQ(ip, "10.0.0.2");
  EXPECT_EQ(port, 1);
}
