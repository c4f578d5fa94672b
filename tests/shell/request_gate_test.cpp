// The request gate and the status line's rule through the view seam: one
// request at a time, the buttons off and the status line saying so while it
// runs; afterwards the line shows the tunnel's text, else the list's reason.
#include <gtest/gtest.h>

#include "app/shell/request_gate.h"
#include "app/shell/status_line.h"
#include "tests/support/scripted_runner.h"
#include "tests/support/scripted_view.h"

namespace {

struct Gate : testing::Test {
  ScriptedView view;
  HeldRunner runner;
  AppContext app{view, runner, "C:\\corvalen", "CorvalenProxy.exe"};
};

TEST_F(Gate, ARequestTurnsTheButtonsOffAndSaysWhatHappens) {
  app.status.tunnel = "tunnel";
  ASSERT_TRUE(BeginRequest(app, "busy"));
  EXPECT_TRUE(RequestRunning(app));
  EXPECT_EQ(view.buttonChanges, std::vector<bool>{false});
  EXPECT_EQ(view.labels, std::vector<Text>{"busy"});

  EndRequest(app);
  EXPECT_FALSE(RequestRunning(app));
  EXPECT_EQ(view.buttonChanges, (std::vector<bool>{false, true}));
  EXPECT_EQ(view.labels, (std::vector<Text>{"busy", "tunnel"}));
}

TEST_F(Gate, ASecondRequestChangesNothingWhileTheFirstRuns) {
  ASSERT_TRUE(BeginRequest(app, "first"));
  EXPECT_FALSE(BeginRequest(app, "second"));
  EXPECT_EQ(view.labels, std::vector<Text>{"first"});
  EXPECT_EQ(view.buttonChanges, std::vector<bool>{false});

  EndRequest(app);
  EXPECT_EQ(view.Label(), "") << "the second request's text never applies";
  EndRequest(app);  // a stray end: nothing runs, nothing changes
  EXPECT_EQ(view.labels.size(), 2u);
  EXPECT_EQ(view.buttonChanges.size(), 2u);

  EXPECT_TRUE(BeginRequest(app, "third"));
}

TEST(StatusLineRule, RequestThenTunnelThenListReason) {
  struct Case {
    StatusLine status;
    Text shown;
  };
  const Case cases[] = {
      {{"", "", ""}, ""},
      {{"", "", "refused"}, "refused"},
      {{"", "tunnel", "refused"}, "tunnel"},
      {{"busy", "tunnel", "refused"}, "busy"},
      {{"busy", "", ""}, "busy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusLineText(c.status), c.shown);
    ScriptedView view;
    view.labels = {c.shown};
    ShowStatusLine(view, c.status);
    EXPECT_EQ(view.labels.size(), 1u) << "the same text is not set again";
  }
}

}  // namespace
