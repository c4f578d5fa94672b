// The portable decisions of the one WinINet request: how each program reaches
// the network, which options its requests carry, what status counts as
// success, and where an answer's size bound falls.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "common/bounded_request.h"

namespace {

// The rows pin how the proxy text is built. With no proxy, the access is direct whatever the
// switches say. With SOCKS, the address gets "SOCKS=" for http and https alike. Without SOCKS,
// http requests get the per-scheme "http=" prefix and https requests pass the address bare.
TEST(BoundedRequest, AccessOfTheMainProgramsRoutine) {
  struct Case {
    const char* proxy;
    bool socks, https;
    AccessKind kind;
    const char* proxyText;
  };
  const Case cases[] = {
      {"", false, false, AccessKind::kDirect, ""},
      {"", true, true, AccessKind::kDirect, ""},  // no proxy: the switches mean nothing
      {"192.0.2.1:1080", true, false, AccessKind::kNamedProxy, "SOCKS=192.0.2.1:1080"},
      {"192.0.2.1:1080", true, true, AccessKind::kNamedProxy, "SOCKS=192.0.2.1:1080"},
      {"192.0.2.1:8080", false, false, AccessKind::kNamedProxy, "http=192.0.2.1:8080"},
      {"192.0.2.1:8080", false, true, AccessKind::kNamedProxy, "192.0.2.1:8080"},
  };
  for (const Case& c : cases) {
    const InternetAccess access = WebRequestAccess("Tool/1.0", c.proxy, c.socks, c.https);
    SCOPED_TRACE(std::string(c.proxy) + " socks=" + std::to_string(c.socks) + " https=" + std::to_string(c.https));
    EXPECT_EQ(access.agent, "Tool/1.0");
    EXPECT_EQ(access.kind, c.kind);
    EXPECT_EQ(access.proxy, c.proxyText);
  }
}

// The Updater's access follows only its flag: true picks kPreconfigured and false picks
// kPreconfiguredNoAutoProxy. No proxy text is set, and the agent string comes back exactly as
// given.
TEST(BoundedRequest, AccessOfTheUpdatersDownload) {
  EXPECT_EQ(DownloadAccess("Agent1", true).kind, AccessKind::kPreconfigured);
  EXPECT_EQ(DownloadAccess("Agent1", false).kind, AccessKind::kPreconfiguredNoAutoProxy);
  EXPECT_EQ(DownloadAccess("Agent1", false).proxy, "");
  EXPECT_EQ(DownloadAccess("Agent-5", true).agent, "Agent-5");
}

// For the main program's routine, the first argument sets secure, the second turns platform
// cookies off and the third turns redirect following off. Quiet redirects to https are on only for
// its plain http requests. Every web row tolerates any certificate, while both download rows
// bypass the cache.
TEST(BoundedRequest, OptionsOfEachProgram) {
  struct Case {
    const char* name;
    RequestOptions options;
    CacheRule cache;
    bool secure, followRedirects, platformCookies, quietRedirectToHttps, anyCertificate;
  };
  const Case cases[] = {
      {"web http", WebRequestOptions(false, false, false), CacheRule::kReloadKeepCopy, false, true, true, true, true},
      {"web https", WebRequestOptions(true, false, false), CacheRule::kReloadKeepCopy, true, true, true, false, true},
      {"web own cookies", WebRequestOptions(false, true, false), CacheRule::kReloadKeepCopy, false, true, false, true,
       true},
      {"web no redirect", WebRequestOptions(true, true, true), CacheRule::kReloadKeepCopy, true, false, false, false,
       true},
      // The Updater checks certificates and lets the platform keep nothing.
      {"download http", DownloadOptions(false), CacheRule::kBypass, false, true, true, false, false},
      {"download https", DownloadOptions(true), CacheRule::kBypass, true, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.options.cache, c.cache);
    EXPECT_EQ(c.options.secure, c.secure);
    EXPECT_EQ(c.options.followRedirects, c.followRedirects);
    EXPECT_EQ(c.options.platformCookies, c.platformCookies);
    EXPECT_EQ(c.options.quietRedirectToHttps, c.quietRedirectToHttps);
    EXPECT_EQ(c.options.tolerateAnyCertificate, c.anyCertificate);
  }
}

// Every port from 0 through 65535 is connectable, 0 included, and nothing outside that range is.
// Success is exactly 200..299, so a 302 redirect or a negative code counts as failure.
TEST(BoundedRequest, PortsAndStatuses) {
  for (int port : {0, 1, 80, 443, 65535}) EXPECT_TRUE(IsConnectablePort(port)) << port;
  for (int port : {-1, 65536, 70000, INT32_MIN, INT32_MAX}) EXPECT_FALSE(IsConnectablePort(port)) << port;
  for (int status : {200, 204, 206, 299}) EXPECT_TRUE(IsSuccessStatus(status)) << status;
  for (int status : {0, 199, 300, 302, 404, 500, -200}) EXPECT_FALSE(IsSuccessStatus(status)) << status;
}

// Take accepts a block only if the running total plus that block stays within max. The block that
// would cross is refused whole, so received() never passes max. For example, with max 10, blocks
// 3, 3 and 3 total 9, and the next 2 would make 11, so it is refused.
TEST(BoundedRequest, AnswerBoundTakesUpToItsLimitAndNothingPast) {
  struct Case {
    uint64_t max;
    std::vector<uint64_t> blocks;
    size_t taken;  // blocks accepted before the first refused (all: none refused)
  };
  const Case cases[] = {
      {0, {0}, 1},                             // nothing may arrive, and nothing did
      {0, {1}, 0},                             // one byte is already too much
      {4096, {1024, 1024, 1024, 1024}, 4},     // exactly the bound
      {4096, {1024, 1024, 1024, 1024, 1}, 4},  // one byte past it
      {4096, {4097}, 0},                       // one block past it
      {10, {3, 3, 3, 2}, 3},                   // the block that crosses is refused whole
      {UINT64_MAX, {UINT64_MAX - 1, 1}, 2},    // no overflow at the top
      {UINT64_MAX - 1, {UINT64_MAX - 1, UINT64_MAX}, 1},
  };
  // The last two rows reach the top of uint64_t, where a plain sum would not fit. UINT64_MAX - 1
  // plus 1 lands exactly on the bound and is taken. With a bound of UINT64_MAX - 1, the second
  // block of UINT64_MAX is refused.
  for (const Case& c : cases) {
    AnswerBound bound(c.max);
    size_t taken = 0;
    uint64_t sum = 0;
    while (taken < c.blocks.size() && bound.Take(c.blocks[taken])) sum += c.blocks[taken++];
    EXPECT_EQ(taken, c.taken) << c.max;
    EXPECT_EQ(bound.received(), sum) << c.max;
    EXPECT_LE(bound.received(), c.max);
  }
}

// Gathering the names in a set shows that no two faults share a name and that none falls back to
// "unknown".
TEST(BoundedRequest, EveryFaultHasItsOwnName) {
  const RequestFault faults[] = {RequestFault::kNone,    RequestFault::kOpenSession, RequestFault::kUnusableUrl,
                                 RequestFault::kConnect, RequestFault::kOpenRequest, RequestFault::kSend,
                                 RequestFault::kStatus,  RequestFault::kRead,        RequestFault::kTooLarge,
                                 RequestFault::kStore};
  std::set<std::string> names;
  for (RequestFault fault : faults) names.insert(RequestFaultName(fault));
  // std::size counts the ten listed faults, so any repeated name would leave the set smaller than
  // that.
  EXPECT_EQ(names.size(), std::size(faults));
  EXPECT_EQ(names.count("unknown"), 0u);
}

}  // namespace
