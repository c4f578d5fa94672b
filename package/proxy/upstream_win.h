// The fetch server leg on Windows: plain sockets for http://, WinHTTP for
// https://. Windows only.
#pragma once

#include <memory>

#include "package/proxy/buffer_pool.h"
#include "package/proxy/upstream.h"

namespace tunnel {

// Large read buffers come from `pool` while an answer streams.
std::unique_ptr<Upstream> MakeUpstream(const UpstreamSettings& settings, BufferPool& pool);
// The shared WinHTTP session (opened on first use); call once at exit.
void CloseWinHttpSession();

}  // namespace tunnel
