// What a channel may carry. HTTPS is ended in the proxy (local CA), so the
// pages inside travel on to the fetch server decrypted: only a sealed
// channel, or one whose fetch server is itself reached over https:// (its
// certificate verified), keeps them from the network in between. Portable.
#pragma once

#include "package/proxy/host/config.h"

namespace proxy {

bool ChannelCarriesHttps(const ProxyConfig& config);

}  // namespace proxy
