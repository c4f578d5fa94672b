#include "app/shell/request_gate.h"

bool BeginRequest(AppContext& app, const Text& busyText, const Text& labelAfter) {
  if (app.request.running) return false;
  app.request = {.running = true, .labelAfter = labelAfter};
  app.view.SetButtonsEnabled(false);
  app.view.SetLabelText(busyText);
  return true;
}

void EndRequest(AppContext& app) {
  if (!app.request.running) return;
  app.request.running = false;
  app.view.SetLabelText(app.request.labelAfter);
  app.view.SetButtonsEnabled(true);
}

bool RequestRunning(const AppContext& app) { return app.request.running; }
