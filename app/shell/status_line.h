// The status line under the channel table. Three things may have something to
// say there: the running request (what it does), the tunnel's deployment
// (that the tunnel runs on 127.0.0.1:8088, or which step failed) and the last
// channel list (why it was refused). One rule decides what is shown: the
// running request's text while it runs, else the tunnel's, else the list's
// reason, else nothing. So the tunnel's text stays while the tunnel runs,
// whatever a refresh brings, and comes back when a request ends. Every writer
// changes its own part and calls ShowStatusLine; nothing else sets the label.
#pragma once

#include "app/shell/main_view.h"
#include "common/text.h"

struct StatusLine {
  Text request;      // the running request's text; empty when none runs
  Text tunnel;       // the last deployment's result while its service runs
  Text listRefusal;  // why the last channel list was refused; empty when it was not
};

// The text the rule picks.
Text StatusLineText(const StatusLine& status);
// Puts that text on the view's label when the label says something else.
void ShowStatusLine(MainView& view, const StatusLine& status);
