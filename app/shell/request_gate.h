// One request of the window at a time. While it runs the window keeps
// answering, the status line says what is happening and the buttons are off.
#pragma once

#include "app/shell/app_context.h"

// False, and nothing changes, while another request runs. Otherwise the buttons
// go off and the status line shows busyText until EndRequest.
bool BeginRequest(AppContext& app, const Text& busyText);
// The buttons come back; the status line shows what it has to say without the
// request (the tunnel's text above all).
void EndRequest(AppContext& app);
bool RequestRunning(const AppContext& app);
