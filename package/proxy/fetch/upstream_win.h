// The fetch server leg on Windows: plain sockets for http://, WinHTTP for
// https://. Windows only.
#pragma once

#include <memory>

#include "package/proxy/fetch/upstream.h"
#include "package/proxy/session/buffer_pool.h"

namespace proxy {

// Large read buffers come from `pool` while an answer streams.
std::unique_ptr<Upstream> MakeUpstream(const UpstreamSettings& settings, BufferPool& pool);
// The shared WinHTTP session (opened on first use); call once at exit.
void CloseWinHttpSession();

}  // namespace proxy
