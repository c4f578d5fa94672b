/*
 * Hands out TCP connections to one upstream host:port from three lists guarded by lock_. kept_
 * holds connections given back for reuse, newest at the back. spares_ holds connections opened
 * ahead of time by a helper thread, oldest at the front. doomed_ collects connections waiting to
 * be closed. Take prefers kept, then spare, then a new connection. Run ages out both lists, closes
 * doomed connections outside the lock, and refills spares while requests keep asking. The
 * destructor stops and joins the helper.
 */
#include "package/proxy/fetch/connection_pool_win.h"

namespace proxy {

ConnectionPool::ConnectionPool(const UpstreamSettings& settings) : settings_(settings) {
  label_ = settings_.url.host + ":" + std::to_string(settings_.url.port);
}

ConnectionPool::~ConnectionPool() {
  {
    std::lock_guard<LightMutex> g(lock_);
    // stop_ is set under the lock so that Run's wait predicate cannot miss it.
    stop_ = true;
  }
  wake_.notify_one();
  if (helper_.joinable()) helper_.join();
}

bool ConnectionPool::Connect(Socket& out, std::string& error) {
  std::vector<SocketAddress> addresses;
  {
    std::lock_guard<LightMutex> g(addressLock_);
    addresses = addresses_;
  }
  // Looked up once, and again after a failed connection.
  if (addresses.empty()) {
    if (!ResolveHost(settings_.url.host, settings_.url.port, addresses, error)) return false;
    std::lock_guard<LightMutex> g(addressLock_);
    addresses_ = addresses;
  }
  out = ConnectTcp(addresses, settings_.connectTimeoutMs, label_, error);
  if (!out) {
    std::lock_guard<LightMutex> g(addressLock_);
    addresses_.clear();
    return false;
  }
  // The response timeout applies to both sending and receiving on the new socket.
  SetRecvTimeout(out.Get(), settings_.responseTimeoutMs);
  SetSendTimeout(out.Get(), settings_.responseTimeoutMs);
  return true;
}

Socket ConnectionPool::TakeFresh(std::string& error) {
  Socket s;
  Connect(s, error);
  return s;
}

Socket ConnectionPool::Take(std::string& error, bool& spare) {
  // The helper thread is started once, on the first Take.
  std::call_once(started_, [this] { helper_ = std::thread([this] { Run(); }); });
  spare = false;
  // The newest kept-alive connection first: the least likely to have been
  // dropped by the server. One that has been (readable while idle) is closed.
  for (;;) {
    Socket kept;
    {
      std::lock_guard<LightMutex> g(lock_);
      ULONGLONG now = GetTickCount64();
      while (!kept_.empty() && !kept) {
        // Kept connections older than kMaxKeptAgeMs are popped and dropped, never handed out.
        if (now - kept_.back().second < kMaxKeptAgeMs) kept = std::move(kept_.back().first);
        kept_.pop_back();
      }
    }
    if (!kept) break;
    // The stale check runs after the lock is released.
    if (!IdleConnectionIsStale(kept.Get())) {
      spare = true;
      return kept;
    }
    Discard(std::move(kept));
  }
  {
    std::lock_guard<LightMutex> g(lock_);
    ULONGLONG now = GetTickCount64();
    while (!spares_.empty()) {
      auto candidate = std::move(spares_.front());
      spares_.pop_front();
      // Expired spares go to doomed_ for the helper to close. refill_ asks the helper for a
      // replacement in either case.
      if (now - candidate.second < kMaxSpareAgeMs) {
        refill_ = true;
        spare = true;
        return std::move(candidate.first);
      }
      doomed_.push_back(std::move(candidate.first));
    }
    refill_ = true;
    wake_.notify_one();
  }
  Socket s;
  Connect(s, error);
  return s;
}

void ConnectionPool::Replenish() {
  std::lock_guard<LightMutex> g(lock_);
  // Wakes the helper only when it has spares to make or sockets to close.
  if ((refill_ && spares_.size() < kSpares) || !doomed_.empty()) wake_.notify_one();
}

void ConnectionPool::Discard(Socket s) {
  if (!s) return;
  std::lock_guard<LightMutex> g(lock_);
  doomed_.push_back(std::move(s));
}

void ConnectionPool::GiveBack(Socket s) {
  if (!s) return;
  std::lock_guard<LightMutex> g(lock_);
  if (kept_.size() < kMaxKept) {
    kept_.emplace_back(std::move(s), GetTickCount64());
  } else {
    // Beyond kMaxKept, a returned connection is closed rather than kept.
    doomed_.push_back(std::move(s));
  }
}

void ConnectionPool::Run() {
  for (;;) {
    std::vector<Socket> doomed;
    bool refill = false;
    {
      std::unique_lock<LightMutex> g(lock_);
      // Wakes at least once a second, so aging runs even when there is nothing else to do.
      wake_.wait_for(g, std::chrono::seconds(1),
                     [&] { return stop_ || !doomed_.empty() || (refill_ && spares_.size() < kSpares); });
      if (stop_) return;
      // Spares left unused for a while are closed, and none are made again
      // until the next request: an idle proxy holds no connections.
      ULONGLONG now = GetTickCount64();
      while (!spares_.empty() && now - spares_.front().second >= kMaxSpareAgeMs) {
        doomed_.push_back(std::move(spares_.front().first));
        spares_.pop_front();
        refill_ = false;
      }
      // Kept-alive ones too old to trust (the oldest come first).
      size_t old = 0;
      while (old < kept_.size() && now - kept_[old].second >= kMaxKeptAgeMs) {
        doomed_.push_back(std::move(kept_[old].first));
        ++old;
      }
      kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(old));
      // Swapped out so that closing happens after lock_ is released.
      doomed.swap(doomed_);
      refill = refill_ && spares_.size() < kSpares;
    }
    doomed.clear();  // closes them
    if (!refill) continue;
    Socket s;
    std::string error;
    // Connects without holding the lock, so Take and GiveBack are not held up while the connection
    // is made.
    bool ok = Connect(s, error);
    std::lock_guard<LightMutex> g(lock_);
    if (ok) {
      spares_.emplace_back(std::move(s), GetTickCount64());
    } else {
      refill_ = false;  // tried again on the next request
    }
  }
}

}  // namespace proxy
