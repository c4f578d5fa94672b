// Connections to the fetch server made ahead of time or kept from earlier
// exchanges. Under Wine, making a socket and connecting it costs about a
// dozen round trips to the wine server; a fetch server that closes every
// connection after one answer (as PHP's built-in server does) would put them
// on every request's path. A helper thread keeps a spare connection ready
// and closes used ones. A browser connection that ends gives its kept-alive
// fetch-server connection back, and the next new browser connection takes
// it: a page's burst of new connections finds the ones of the burst before
// (up to kMaxKept, each for at most kMaxKeptAgeMs). The platform of the
// sessions owns the one pool of the proxy's fetch server and hands it to
// every leg. Windows only.
#pragma once

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "common/light_sync.h"
#include "package/proxy/fetch/upstream.h"
#include "package/proxy/host/net_win.h"

namespace proxy {

class ConnectionPool {
 public:
  // The helper thread starts with the first Take: a proxy that never
  // reaches an http:// fetch server has none.
  explicit ConnectionPool(const UpstreamSettings& settings);
  // Stops the helper thread and closes every connection the pool holds.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A connected socket with NODELAY and the time-outs set: a kept-alive one
  // given back, else a spare one when a fresh spare is ready (`spare` true
  // for both: the server may have dropped it meanwhile), otherwise one
  // connected now.
  Socket Take(std::string& error, bool& spare);
  // A socket connected now, never a spare.
  Socket TakeFresh(std::string& error);
  // Lets the helper thread make a new spare. Called once the request has
  // gone out: waking a thread costs a round trip to the wine server, which
  // then overlaps with the fetch server's work.
  void Replenish();
  // Closes a socket on the helper thread (within a second).
  void Discard(Socket s);
  // A connection between two exchanges (its last answer read whole, the
  // server keeps it open) that its browser connection no longer needs:
  // kept for the next one, or closed when the pool holds enough.
  void GiveBack(Socket s);

 private:
  void Run();
  bool Connect(Socket& out, std::string& error);

  static constexpr size_t kSpares = 2;
  static constexpr ULONGLONG kMaxSpareAgeMs = 5000;  // servers drop connections that stay silent
  // Kept-alive connections given back: as many as a burst of browser
  // connections needs again, never so many that the fetch server's workers
  // wait on connections nobody uses. Apache drops an idle connection after
  // 5 s by default: one kept shorter rarely meets a closed one.
  static constexpr size_t kMaxKept = 64;
  static constexpr ULONGLONG kMaxKeptAgeMs = 4000;

  UpstreamSettings settings_;
  std::string label_;
  LightMutex lock_;
  LightCondition wake_;
  std::deque<std::pair<Socket, ULONGLONG>> spares_;
  std::vector<std::pair<Socket, ULONGLONG>> kept_;  // given back, newest last
  std::vector<Socket> doomed_;
  bool refill_ = false;
  bool stop_ = false;
  std::once_flag started_;
  std::thread helper_;
  LightMutex addressLock_;
  std::vector<SocketAddress> addresses_;
};

}  // namespace proxy
