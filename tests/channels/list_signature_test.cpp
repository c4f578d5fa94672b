// The table shows a channel list only under the release key's signature, and
// only while that signature is fresh; a refused list leaves it empty with the
// reason on the status line, unless the tunnel's text is there (it stays).
#include <gtest/gtest.h>

#include "app/channels/list_signature.h"
#include "app/shell/request_gate.h"
#include "tests/support/memory_freshness_record.h"
#include "tests/support/release_signer.h"
#include "tests/support/scripted_runner.h"
#include "tests/support/scripted_view.h"

namespace {

const Bytes kList = "美国|http://192.0.2.10/index.php|甲|每天1G|快<BR>\r\n";
const std::vector<std::vector<Text>> kRows = {{"美国", "http://192.0.2.10/index.php", "甲", "每天1G", "快"}};
const Text kTunnelText = "隧道加载成功！代理地址：127.0.0.1:8088";

class SignedChannelList : public testing::Test {
 protected:
  TestReleaseSigner maker{1};
  TestReleaseSigner stranger{2};
  ScriptedView view;
  InlineRunner runner;
  MemoryFreshnessRecord record;
  AppContext app{view, runner, "C:\\corvalen", "CorvalenProxy.exe"};

  Bytes SignedAt(uint64_t serial, int64_t expires) const { return maker.ListSignatureFile(kList, {serial, expires}); }
  ListCheck Show(const Bytes& list, const Bytes& signatureFile) {
    view.rows.clear();
    return ShowSignedChannelList(app, list, signatureFile, maker.PublicKey(), record);
  }
};

TEST_F(SignedChannelList, OnlyAVerifiedFreshListReachesTheTable) {
  Bytes changed = kList;
  changed[30] = '9';  // one digit of the address: 192.0.2.10 becomes 192.0.9.10
  const int64_t now = record.now;
  struct Case {
    const char* name;
    Bytes list, signatureFile;
    std::vector<std::vector<Text>> rows;
    std::vector<Text> labels;
  };
  const Case cases[] = {
      {"signed with the maker's key", kList, maker.ListSignatureFile(kList), kRows, {}},
      {"one byte changed", changed, maker.ListSignatureFile(kList), {}, {kListSignatureInvalidText}},
      {"no signature file", kList, "", {}, {kListSignatureMissingText}},
      {"signed with another key", kList, stranger.ListSignatureFile(kList), {}, {kListSignatureInvalidText}},
      {"expired a second ago", kList, SignedAt(now - 86400, now - 1), {}, {kListExpiredText}},
      {"expiring this second", kList, SignedAt(now - 86400, now), {}, {kListExpiredText}},
      {"expiring the next second", kList, SignedAt(now - 86400, now + 1), kRows, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view = {};
    app.status = {};
    record.highest.clear();
    Show(c.list, c.signatureFile);
    EXPECT_EQ(view.rows, c.rows);
    EXPECT_EQ(view.labels, c.labels);
    EXPECT_TRUE(view.boxes.empty());
  }
}

TEST_F(SignedChannelList, ASerialBelowTheHighestAcceptedIsRefused) {
  const int64_t expires = record.now + 3600;
  ASSERT_EQ(Show(kList, SignedAt(1000, expires)), ListCheck::kVerified);
  EXPECT_EQ(record.highest[SignedKind::kChannelList], 1000u) << "an accepted list's serial is kept";

  EXPECT_EQ(Show(kList, SignedAt(999, expires)), ListCheck::kOlderSerial);
  EXPECT_TRUE(view.rows.empty());
  EXPECT_EQ(view.Label(), kListOlderSerialText);
  EXPECT_EQ(record.highest[SignedKind::kChannelList], 1000u);

  EXPECT_EQ(Show(kList, SignedAt(1000, expires)), ListCheck::kVerified) << "the same list fetched again";
  EXPECT_EQ(view.rows, kRows);
  EXPECT_EQ(view.Label(), "");

  EXPECT_EQ(Show(kList, SignedAt(1001, expires)), ListCheck::kVerified);
  EXPECT_EQ(record.highest[SignedKind::kChannelList], 1001u);
  EXPECT_EQ(Show(kList, SignedAt(1000, expires)), ListCheck::kOlderSerial) << "the one before is now stale";

  // A refused list moves nothing: expired with a higher serial is not accepted.
  EXPECT_EQ(Show(kList, SignedAt(5000, record.now)), ListCheck::kExpired);
  EXPECT_EQ(record.highest[SignedKind::kChannelList], 1001u);
}

TEST_F(SignedChannelList, AVerifiedListClearsTheReasonOfAnEarlierRefusal) {
  Show(kList, stranger.ListSignatureFile(kList));
  ASSERT_EQ(view.Label(), kListSignatureInvalidText);
  Show(kList, maker.ListSignatureFile(kList));
  EXPECT_EQ(view.rows, kRows);
  EXPECT_EQ(view.Label(), "");
}

// The tunnel's text stays while the tunnel runs: neither a refused nor a
// verified list, nor the refresh around them, takes it away.
TEST_F(SignedChannelList, TheTunnelTextSurvivesRefusedAndVerifiedLists) {
  app.status.tunnel = kTunnelText;
  ShowStatusLine(view, app.status);
  const Bytes lists[] = {stranger.ListSignatureFile(kList), "", SignedAt(1, record.now),
                         maker.ListSignatureFile(kList)};
  for (const Bytes& signatureFile : lists) {
    ASSERT_TRUE(BeginRequest(app, "正在获取通道列表…"));
    Show(kList, signatureFile);
    EndRequest(app);
    EXPECT_EQ(view.Label(), kTunnelText);
  }
  EXPECT_EQ(view.rows, kRows);
  // Once the tunnel has gone, the line says why the last list was refused.
  Show(kList, "");
  app.status.tunnel.clear();
  ShowStatusLine(view, app.status);
  EXPECT_EQ(view.Label(), kListSignatureMissingText);
}

}  // namespace
