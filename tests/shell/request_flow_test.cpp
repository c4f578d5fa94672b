// The handlers behind the window's requests, through the view seam, with the
// worker's part held back until the test lets it run: the window is shown
// before the list arrives, the status line says what is happening, and no
// button starts anything while a request runs.
#include <gtest/gtest.h>
#include <windows.h>

#include "app/channels/channel_list.h"
#include "app/service/tunnel_service.h"
#include "app/shell/handlers.h"
#include "app/update/update_check_win.h"
#include "common/platform.h"
#include "tests/support/memory_freshness_record.h"
#include "tests/support/scripted_runner.h"
#include "tests/support/scripted_view.h"

namespace {

bool Exists(const Text& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Nothing listens on port 1 of the loopback: requests fail at once.
const Text kNowhere = "http://127.0.0.1:1/corvalen/";

class RequestFlow : public testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    programDir_ = Text(temp) + "corvalen request flow";
    RemoveDirTree(programDir_);
    CreateDirectoryA(programDir_.c_str(), nullptr);
    app_.status.tunnel = kTunnelReadyText;  // a tunnel was deployed before
    view_.labels = {kTunnelReadyText};
    view_.rows = {{"美国", "http://192.0.2.10/index.php", "甲", "每天1G", "快"}};
  }
  void TearDown() override { RemoveDirTree(programDir_); }

  // An unpacked service, as a deployment leaves it.
  void MakeServiceDir() {
    CreateDirectoryA(app_.ServiceDir().c_str(), nullptr);
    ASSERT_TRUE(WriteWholeFile(app_.ServiceDir() + "proxy.ini", "[php]\r\n"));
  }

  void RefreshNowhere() { RefreshChannelListFrom(app_, kNowhere + "list.txt", kNowhere + "list.txt.sig", {}, record_); }
  void CheckForUpdateNowhere() {
    CheckForUpdateAt(app_, {kNowhere + "md5.txt", kNowhere + "update.exe", {}, record_}, handOver_);
  }

  class RecordingHandOver final : public UpdateHandOver {
   public:
    TextArray started;
    bool StartUpdater(const Text& line) override {
      started.push_back(line);
      return true;
    }
    void EndOwnProcess() override {}
  };

  Text programDir_;
  MemoryFreshnessRecord record_;
  ScriptedView view_;
  HeldRunner runner_;
  AppContext app_{view_, runner_, programDir_, "CorvalenProxy.exe"};
  RecordingHandOver handOver_;
};

TEST_F(RequestFlow, StartUpShowsTheWindowWhileTheListIsFetched) {
  view_.labels.clear();
  app_.status.tunnel.clear();
  HandleWindowCreated(app_);
  EXPECT_EQ(view_.showCount, 1);
  ASSERT_EQ(runner_.held.size(), 1u) << "the list is fetched after the window is shown";
  EXPECT_TRUE(view_.rows.empty());
  EXPECT_EQ(view_.Label(), kLoadingChannelsText);
  EXPECT_FALSE(view_.ButtonsEnabled());

  runner_.CompleteNext();  // the server cannot be reached
  EXPECT_TRUE(view_.rows.empty());
  EXPECT_EQ(view_.Label(), "");
  EXPECT_TRUE(view_.ButtonsEnabled());
  EXPECT_TRUE(view_.boxes.empty());
}

TEST_F(RequestFlow, WhileARequestRunsNoButtonStartsAnything) {
  MakeServiceDir();
  RefreshNowhere();
  ASSERT_EQ(runner_.held.size(), 1u);
  const int clears = view_.clearCount;

  // The buttons are off; should a click come through all the same, it starts nothing.
  RefreshNowhere();
  CheckForUpdateNowhere();
  DeployTunnelService(app_);  // nothing selected: would say so in a box
  EXPECT_EQ(runner_.held.size(), 1u);
  EXPECT_EQ(view_.clearCount, clears);
  EXPECT_TRUE(view_.boxes.empty());
  EXPECT_TRUE(Exists(app_.ServiceDir())) << "the update check did not stop the service";
  EXPECT_EQ(view_.labels, (std::vector<Text>{kTunnelReadyText, kLoadingChannelsText}));

  runner_.CompleteNext();
  EXPECT_EQ(view_.Label(), kTunnelReadyText) << "the status line says again what it said before";
  EXPECT_TRUE(view_.ButtonsEnabled());
  RefreshNowhere();
  EXPECT_EQ(runner_.held.size(), 1u) << "once it has ended, the next one starts";
}

TEST_F(RequestFlow, UpdateCheckSaysSoAndLeavesTheStatusLineEmptyAfter) {
  MakeServiceDir();
  CheckForUpdateNowhere();
  ASSERT_EQ(runner_.held.size(), 1u);
  EXPECT_EQ(view_.Label(), kCheckingUpdateText);
  EXPECT_FALSE(view_.ButtonsEnabled());
  EXPECT_FALSE(Exists(app_.ServiceDir())) << "the service goes before the digests are compared";
  EXPECT_TRUE(view_.boxes.empty()) << "no box before the digest has been fetched";

  runner_.CompleteNext();  // nothing fetched: no signature, no offer
  EXPECT_EQ(view_.Label(), "") << "the tunnel it spoke of is stopped";
  EXPECT_TRUE(view_.ButtonsEnabled());
  ASSERT_EQ(view_.boxes.size(), 1u);
  EXPECT_EQ(view_.boxes[0].text, kUpdateSignatureMissingMessage);
  EXPECT_EQ(handOver_.started, TextArray{});
}

TEST_F(RequestFlow, AWorkerThatCannotStartLeavesTheWindowUsable) {
  runner_.refuse = true;
  RefreshNowhere();
  EXPECT_EQ(view_.Label(), kTunnelReadyText);
  EXPECT_TRUE(view_.ButtonsEnabled());
  runner_.refuse = false;
  RefreshNowhere();
  EXPECT_EQ(runner_.held.size(), 1u);
}

}  // namespace
