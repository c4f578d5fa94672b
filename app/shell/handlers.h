// The handlers of MainWindow's events.
#pragma once

#include "app/shell/app_context.h"

// The created event: ends the tunnel service processes, shows the window, then
// starts filling the channel table with the window shown.
void HandleWindowCreated(AppContext& app);
