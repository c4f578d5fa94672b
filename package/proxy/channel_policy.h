// What a channel may carry. HTTPS is ended in the proxy (local CA), so the
// pages inside travel on to the fetch server decrypted: only a sealed
// channel, or one whose fetch server is itself reached over https:// (its
// certificate verified), keeps them from the network in between. Portable.
#pragma once

#include <string>

#include "package/proxy/config.h"

namespace tunnel {

bool ChannelCarriesHttps(const ProxyConfig& config);

// The browser's answer to CONNECT (or an https:// URL) on a channel that
// cannot carry HTTPS safely: a UTF-8 page, Chinese first, then English; the
// connection closes after it.
std::string HttpsRefusedPage();

}  // namespace tunnel
