// The fetch server leg on Windows: plain sockets for http://, WinHTTP for
// https://. Windows only.
#pragma once

#include <memory>

#include "package/proxy/fetch/connection_pool_win.h"
#include "package/proxy/fetch/upstream.h"
#include "package/proxy/session/buffer_pool.h"

namespace proxy {

// The leg for the fetch server of `settings`: sockets from `connections` (made
// for the same settings) for http://, WinHTTP for https://. Large read buffers
// come from `buffers` while an answer streams. Both pools outlive the leg.
std::unique_ptr<Upstream> MakeUpstream(const UpstreamSettings& settings, ConnectionPool& connections,
                                       BufferPool& buffers);
// The https:// leg alone.
std::unique_ptr<Upstream> MakeWinHttpUpstream(const UpstreamSettings& settings, BufferPool& buffers);

}  // namespace proxy
