#include <gtest/gtest.h>

#include "app/http/url.h"

namespace {

struct UrlCase {
  const char* url;
  bool https;
  const char* host;
  const char* hostWithPort;
  int port;
  const char* path;
};

const UrlCase kUrlCases[] = {
    {"http://example.com:8080/a/b?c", false, "example.com", "example.com:8080", 8080, "/a/b?c"},
    {"https://Example.COM/Path/File.txt", true, "example.com", "example.com", 443, "/Path/File.txt"},
    {"HTTPS://example.com:8443", true, "example.com", "example.com:8443", 8443, "/"},
    {"http://example.com", false, "example.com", "example.com", 80, "/"},
    {"example.com/x/y", false, "example.com", "example.com", 80, "/x/y"},
    {"example.com", false, "example.com", "example.com", 80, "/"},
    {"http://example.com?q=1", false, "example.com?q=1", "example.com?q=1", 80, "/"},
    {"example.com/r?u=http://other.example/z", false, "other.example", "other.example", 80, "/z"},
    {"httpsite.example/x", false, "httpsite.example", "httpsite.example", 443, "/x"},
    {"http://example.com:/x", false, "example.com", "example.com:", 0, "/x"},
    // More of the same rules.
    {"HTTPS://Example.com/x", true, "example.com", "example.com", 443, "/x"},
    {"http://Host.Example/Mixed/Case?Q=A", false, "host.example", "host.example", 80, "/Mixed/Case?Q=A"},
    {"http://user:secret@host.example/p", false, "user", "user:secret@host.example", 0, "/p"},
    {"http://user:8123x@host.example/p", false, "user", "user:8123x@host.example", 8123, "/p"},
    {"http://127.0.0.1:18080/corvalen/list.txt", false, "127.0.0.1", "127.0.0.1:18080", 18080, "/corvalen/list.txt"},
    {"https://example.com:abc/", true, "example.com", "example.com:abc", 0, "/"},
    {"", false, "", "", 80, "/"},
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class UrlTable : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlTable, DecomposesAsTheTableSays) {
  const UrlCase& c = GetParam();
  EXPECT_EQ(IsHttpsUrl(c.url), c.https);
  EXPECT_EQ(UrlHost(c.url), c.host);
  EXPECT_EQ(UrlHost(c.url, false), c.host);
  EXPECT_EQ(UrlHost(c.url, true), c.hostWithPort);
  EXPECT_EQ(UrlPort(c.url), c.port);
  EXPECT_EQ(UrlObjectPath(c.url), c.path);
}

INSTANTIATE_TEST_SUITE_P(Urls, UrlTable, testing::ValuesIn(kUrlCases),
                         [](const testing::TestParamInfo<UrlCase>& info) { return std::to_string(info.index); });

TEST(Url, SchemeTestLooksAtEightCharactersOnly) {
  EXPECT_TRUE(IsHttpsUrl("hTtPs://x"));
  EXPECT_FALSE(IsHttpsUrl("https:/x"));
  EXPECT_FALSE(IsHttpsUrl(" https://x"));
  EXPECT_FALSE(IsHttpsUrl("httpsx://x"));
}

TEST(Url, DoubleByteHostCharactersAreKept) {
  // GBK "中国" in the host is not lower-cased byte by byte and stays whole.
  const Text url = "http://\xD6\xD0\xB9\xFA.Example/Z";
  EXPECT_EQ(UrlHost(url), "\xD6\xD0\xB9\xFA.example");
  EXPECT_EQ(UrlObjectPath(url), "/Z");
}

}  // namespace
