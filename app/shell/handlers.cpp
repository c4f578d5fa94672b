/*
 * On creation, stops the tunnel processes before showing the window and refreshing channels.
 */
#include "app/shell/handlers.h"

#include "app/channels/channel_list.h"
#include "app/service/tunnel_service.h"

void HandleWindowCreated(AppContext& app) {
  StopTunnelProcesses();
  app.view.Show();
  RefreshChannelList(app);
}
