// The proxy's own pages, served from the session without the fetch server:
// the local CA's certificate and the page on trusting it (which request asks
// for one is FindLocalPage's to say). Portable.
#pragma once

#include "package/proxy/host/config.h"
#include "package/proxy/http/message_head.h"
#include "package/proxy/session/client_stream.h"
#include "package/proxy/session/https_requests.h"
#include "package/proxy/session/https_tunnel.h"
#include "package/proxy/session/proxy_pages.h"

namespace proxy {

// Sends `page` for `request` (GET or HEAD only); `close` ends the
// connection after it. `https` null: no TLS layer, so no CA. False with
// `failure` otherwise.
bool ServeLocalPage(LocalPage page, const RequestHead& request, bool close, const ProxyConfig& config, HttpsEnd* https,
                    ClientStream& client, Failure& failure);

}  // namespace proxy
