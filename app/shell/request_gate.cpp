/*
 * BeginRequest and EndRequest pair around a single request, guarded by app.requestRunning; each
 * sets status.request and redraws the status line.
 */
#include "app/shell/request_gate.h"

bool BeginRequest(AppContext& app, const Text& busyText) {
  if (app.requestRunning) return false;
  app.requestRunning = true;
  app.status.request = busyText;
  app.view.SetButtonsEnabled(false);
  ShowStatusLine(app.view, app.status);
  return true;
}

void EndRequest(AppContext& app) {
  // An unpaired or repeated EndRequest changes nothing.
  if (!app.requestRunning) return;
  app.requestRunning = false;
  app.status.request.clear();
  ShowStatusLine(app.view, app.status);
  app.view.SetButtonsEnabled(true);
}

bool RequestRunning(const AppContext& app) { return app.requestRunning; }
