// HTTP/2 with the browser inside an HTTPS tunnel (ALPN "h2"), on nghttp2.
// Each stream becomes one HTTP/1.1 exchange served by the ordinary session
// code on a worker of the connection: the stream's head and body are
// written to the worker's session as an HTTP/1.1 request for the tunnel's
// site, and the HTTP/1.1 answer it writes back (or its failure page) goes to
// the browser as HEADERS and DATA frames. So checks, limits, failure pages,
// the fetch client and its logging are the same on both protocols. Each
// worker keeps its session, and with it its kept-alive fetch-server
// connection, from one stream to the next. Portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "package/proxy/host/config.h"
#include "package/proxy/session/client_stream.h"

namespace proxy {

class SessionPlatform;

struct Http2Limits {
  uint32_t maxStreams = 100;  // SETTINGS_MAX_CONCURRENT_STREAMS
  // Streams served at once, each with its own fetch-server connection;
  // further streams wait for a worker. A page's sub-resources (60 in the
  // benchmark's page) then go out in one round trip on the channel.
  size_t maxWorkers = 64;
  // Answer bytes a stream holds for the browser: the worker waits when the
  // browser's window for the stream is closed and this is full.
  size_t answerBuffer = 128 * 1024;
  // Request body bytes the browser may send on a stream before the worker
  // took them (the stream's window); the connection's window is this times
  // maxStreams, so streams waiting for a worker never block the others.
  uint32_t streamWindow = 64 * 1024;
  // A worker without a stream this long ends, giving back its thread and
  // its fetch-server connection: a page's burst does not hold maxWorkers
  // threads for as long as the browser keeps the connection.
  uint32_t workerIdleMs = 2000;
  // A connection without open streams ends after this; a read of a frame
  // under way, and a request body that stalls, give up after it.
  uint32_t idleMs = 30000;
};

// Serves HTTP/2 on `client` for the tunnel to host:port until the browser
// closes, stays idle, or breaks the protocol (GOAWAY). Returns with every
// worker ended; `client` is not ended.
void ServeHttp2(ClientStream& client, const std::string& host, uint16_t port, const ProxyConfig& config,
                SessionPlatform& platform, const Http2Limits& limits = Http2Limits{});

}  // namespace proxy
