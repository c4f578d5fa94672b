// The table shows a channel list only under the release key's signature; a
// refused list leaves it empty with the reason on the status line.
#include <gtest/gtest.h>

#include "app/channels/list_signature.h"
#include "tests/support/release_signer.h"
#include "tests/support/scripted_runner.h"
#include "tests/support/scripted_view.h"

namespace {

const Bytes kList = "美国|http://192.0.2.10/index.php|甲|每天1G|快<BR>\r\n";
const std::vector<std::vector<Text>> kRows = {{"美国", "http://192.0.2.10/index.php", "甲", "每天1G", "快"}};

class SignedChannelList : public testing::Test {
 protected:
  TestReleaseSigner maker{1};
  TestReleaseSigner stranger{2};
  ScriptedView view;
  InlineRunner runner;
  AppContext app{view, runner, "C:\\corvalen", "CorvalenProxy.exe"};
};

TEST_F(SignedChannelList, OnlyAVerifiedListReachesTheTable) {
  Bytes changed = kList;
  changed[30] = '9';  // one digit of the address: 192.0.2.10 becomes 192.0.9.10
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view = {};
    app.channelListRefused = false;
    ShowSignedChannelList(app, c.list, c.signatureFile, maker.PublicKey());
    EXPECT_EQ(view.rows, c.rows);
    EXPECT_EQ(view.labels, c.labels);
    EXPECT_TRUE(view.boxes.empty());
  }
}

TEST_F(SignedChannelList, AVerifiedListClearsTheReasonOfAnEarlierRefusal) {
  ShowSignedChannelList(app, kList, stranger.ListSignatureFile(kList), maker.PublicKey());
  ASSERT_EQ(view.Label(), kListSignatureInvalidText);
  ShowSignedChannelList(app, kList, maker.ListSignatureFile(kList), maker.PublicKey());
  EXPECT_EQ(view.rows, kRows);
  EXPECT_EQ(view.Label(), "");
  // A second verified list leaves the status line alone (it may show the tunnel's state).
  view.labels = {"隧道加载成功！"};
  view.rows.clear();
  ShowSignedChannelList(app, kList, maker.ListSignatureFile(kList), maker.PublicKey());
  EXPECT_EQ(view.labels, std::vector<Text>{"隧道加载成功！"});
}

}  // namespace
