// The request gate through the view seam: one request at a time, the buttons
// off and the status line saying so while it runs, and the status line after.
#include <gtest/gtest.h>

#include "app/shell/request_gate.h"
#include "tests/support/scripted_runner.h"
#include "tests/support/scripted_view.h"

namespace {

struct Gate : testing::Test {
  ScriptedView view;
  HeldRunner runner;
  AppContext app{view, runner, "C:\\corvalen", "CorvalenProxy.exe"};
};

TEST_F(Gate, ARequestTurnsTheButtonsOffAndSaysWhatHappens) {
  ASSERT_TRUE(BeginRequest(app, "busy", "after"));
  EXPECT_TRUE(RequestRunning(app));
  EXPECT_EQ(view.buttonChanges, std::vector<bool>{false});
  EXPECT_EQ(view.labels, std::vector<Text>{"busy"});

  EndRequest(app);
  EXPECT_FALSE(RequestRunning(app));
  EXPECT_EQ(view.buttonChanges, (std::vector<bool>{false, true}));
  EXPECT_EQ(view.labels, (std::vector<Text>{"busy", "after"}));
}

TEST_F(Gate, ASecondRequestChangesNothingWhileTheFirstRuns) {
  ASSERT_TRUE(BeginRequest(app, "first", "after first"));
  EXPECT_FALSE(BeginRequest(app, "second", "after second"));
  EXPECT_EQ(view.labels, std::vector<Text>{"first"});
  EXPECT_EQ(view.buttonChanges, std::vector<bool>{false});

  EndRequest(app);
  EXPECT_EQ(view.Label(), "after first") << "the second request's text never applies";
  EndRequest(app);  // a stray end: nothing runs, nothing changes
  EXPECT_EQ(view.labels.size(), 2u);
  EXPECT_EQ(view.buttonChanges.size(), 2u);

  EXPECT_TRUE(BeginRequest(app, "third", ""));
}

}  // namespace
