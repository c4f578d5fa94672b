// RefreshChannelList through the real WinINet against the dev content server
// (tools/content_server.py, started by tests/harness/with_servers.py on a free
// port with an empty folder that these tests fill).
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/channels/channel_list.h"
#include "app/channels/list_signature.h"
#include "common/platform.h"
#include "tests/channels/channel_cases.h"
#include "tests/support/memory_freshness_record.h"
#include "tests/support/release_signer.h"
#include "tests/support/scripted_runner.h"
#include "tests/support/scripted_view.h"

namespace {

Text Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

const TestReleaseSigner kMaker{21};

// Writes body as corvalen/<name> on the content server; returns its URL.
Text PublishFile(const Text& name, const Bytes& body) {
  const Text path = Env("CORVALEN_TEST_CONTENT_DIR") + "\\corvalen\\" + name;
  EXPECT_TRUE(WriteWholeFile(path, body)) << path;
  return "http://" + Env("CORVALEN_TEST_CONTENT") + "/corvalen/" + name;
}

// Publishes body as corvalen/<name>.txt with its signature file beside it; returns its URL.
Text Publish(const Text& name, const Bytes& body) {
  PublishFile(name + ".txt.sig", kMaker.ListSignatureFile(body));
  return PublishFile(name + ".txt", body);
}

std::vector<std::vector<Text>> OldRows() { return {{"old", "http://old.example/", "p", "t", "s"}}; }

class ChannelRefresh : public testing::Test {
 protected:
  void SetUp() override {
    if (Env("CORVALEN_TEST_CONTENT").empty()) GTEST_FAIL() << "run through tests/harness/with_servers.py";
    view.rows = OldRows();
  }
  void Refresh(const Text& url) { RefreshChannelListFrom(app, url, url + ".sig", kMaker.PublicKey(), record); }

  ScriptedView view;
  InlineRunner runner;
  MemoryFreshnessRecord record;
  AppContext app{view, runner, "C:\\corvalen", "CorvalenProxy.exe"};
};

TEST_F(ChannelRefresh, EveryCaseFillsTheTableAsItsRowsSay) {
  for (const ChannelCase& c : ChannelCases()) {
    view.rows = OldRows();
    const int clears = view.clearCount;
    Refresh(Publish(c.name, c.body));
    EXPECT_EQ(view.clearCount, clears + 1) << c.name;
    EXPECT_EQ(view.rows, c.rows) << c.name;
  }
}

TEST_F(ChannelRefresh, PressingRefreshTwiceGivesTheSameTable) {
  const Text url = Publish(
      "twice",
      "美国|http://192.0.2.10/index.php|甲|每天1G|快<BR>\r\n日本|http://192.0.2.20/index.php|乙|不限|中<BR>\r\n");
  Refresh(url);
  const auto first = view.rows;
  ASSERT_EQ(first.size(), 2u);
  Refresh(url);
  EXPECT_EQ(view.rows, first);
}

// No message: the status line tells only that the list is being fetched.
const std::vector<Text> kLoadingThenNothing{kLoadingChannelsText, ""};

TEST_F(ChannelRefresh, EmptyBodyLeavesTheTableEmpty) {
  Refresh(Publish("empty_body", ""));
  EXPECT_TRUE(view.rows.empty());
  EXPECT_TRUE(view.boxes.empty());
  EXPECT_EQ(view.labels, kLoadingThenNothing);
}

TEST_F(ChannelRefresh, UnreachableServerLeavesTheTableEmpty) {
  Refresh("http://" + Env("CORVALEN_TEST_CLOSED") + "/corvalen/list.txt");
  EXPECT_TRUE(view.rows.empty());
  EXPECT_TRUE(view.boxes.empty());
  EXPECT_EQ(view.labels, kLoadingThenNothing);
}

TEST_F(ChannelRefresh, MissingListGivesA404AndAnEmptyTable) {
  Refresh("http://" + Env("CORVALEN_TEST_CONTENT") + "/corvalen/missing.txt");
  EXPECT_TRUE(view.rows.empty());
  EXPECT_TRUE(view.boxes.empty());
}

TEST_F(ChannelRefresh, AnErrorStatusIsNotAListWhateverItsBody) {
  // The same signed list text under different statuses: only 2xx fills the table.
  const Text list = "%E7%BE%8E%E5%9B%BD|http://192.0.2.10/index.php|p|t|s<BR>";  // 美国 in the query
  Text signatureFile = kMaker.ListSignatureFile("美国|http://192.0.2.10/index.php|p|t|s<BR>");
  signatureFile = ReplaceText(ReplaceText(signatureFile, " ", "%20"), "\n", "%0A");
  const Text signatureUrl = "http://" + Env("CORVALEN_TEST_HTTP") + "/status/200?body=" + signatureFile;
  const std::pair<const char*, size_t> cases[] = {{"200", 1}, {"203", 1}, {"404", 0}, {"500", 0}, {"503", 0}};
  for (const auto& [status, rows] : cases) {
    view.rows = OldRows();
    const Text url = "http://" + Env("CORVALEN_TEST_HTTP") + "/status/" + status + "?body=" + list;
    RefreshChannelListFrom(app, url, signatureUrl, kMaker.PublicKey(), record);
    ASSERT_EQ(view.rows.size(), rows) << status;
    if (rows) {
      EXPECT_EQ(view.rows[0][0], "美国") << status;
    }
  }
}

TEST_F(ChannelRefresh, ASignedListBehindLongHeadersFillsTheTable) {
  // More header bytes than the routine's 5000-byte header text holds: the
  // status still comes from the platform.
  const Text url = "http://" + Env("CORVALEN_TEST_HTTP") + "/bigheaders/8000";
  RefreshChannelListFrom(app, url, PublishFile("big.txt.sig", kMaker.ListSignatureFile("big headers")),
                         kMaker.PublicKey(), record);
  EXPECT_EQ(view.rows, (std::vector<std::vector<Text>>{{"big headers", "", "", "", ""}}));
  EXPECT_EQ(view.labels, kLoadingThenNothing);
}

TEST_F(ChannelRefresh, AListWithoutItsSignatureIsRefusedOverTheWire) {
  const Text url = PublishFile("unsigned.txt", "美国|http://203.0.113.66/index.php|x|x|x<BR>");
  Refresh(url);
  EXPECT_TRUE(view.rows.empty());
  EXPECT_EQ(view.Label(), kListSignatureMissingText);
  // The signature of another list does not vouch for this one.
  PublishFile("unsigned.txt.sig", kMaker.ListSignatureFile("美国|http://192.0.2.10/index.php|x|x|x<BR>"));
  Refresh(url);
  EXPECT_TRUE(view.rows.empty());
  EXPECT_EQ(view.Label(), kListSignatureInvalidText);
}

}  // namespace
