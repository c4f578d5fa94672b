/*
 * Picks the label text by priority and writes it only when the label shows something else.
 */
#include "app/shell/status_line.h"

Text StatusLineText(const StatusLine& status) {
  if (!status.request.empty()) return status.request;
  if (!status.tunnel.empty()) return status.tunnel;
  return status.listRefusal;
}

void ShowStatusLine(MainView& view, const StatusLine& status) {
  const Text text = StatusLineText(status);
  if (view.GetLabelText() != text) view.SetLabelText(text);
}
