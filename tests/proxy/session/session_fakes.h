// Fakes for the browser session: a browser connection that delivers its
// bytes in scripted pieces and records what it gets, a fetch server that
// answers from a script and records every envelope, and the platform around
// them.
#pragma once

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "package/proxy/session/session.h"
#include "tests/proxy/fetch/fake_fetch_server.h"

namespace proxy::fake {

class Browser final : public ClientStream {
 public:
  // `pieces` arrive one per read (a read may take less than a piece);
  // after them the connection ends with `end`. An empty piece is a pause:
  // WaitReadable says nothing came.
  Browser(std::vector<std::string> pieces, IoResult end) : pieces_(std::move(pieces)), end_(end) {}

  IoResult Recv(char* p, size_t cap, size_t& got) override {
    got = 0;
    while (next_ < pieces_.size() && at_ == pieces_[next_].size()) {
      ++next_;
      at_ = 0;
    }
    if (next_ == pieces_.size()) return end_;
    uint32_t bound = bound_;
    bound_ = 0;
    if (at_ == 0 && clock_) {
      // Each piece arrives this long after the one before; a read bounded
      // to less gives up first.
      if (bound != 0 && msPerPiece_ > bound) {
        *clock_ += bound;
        return IoResult::kTimeout;
      }
      *clock_ += msPerPiece_;
    }
    got = std::min(cap, pieces_[next_].size() - at_);
    std::memcpy(p, pieces_[next_].data() + at_, got);
    at_ += got;
    return IoResult::kOk;
  }

  bool Send(const ConstPiece* pieces, size_t count) override {
    for (size_t i = 0; i < count; ++i) {
      if (received_.size() + pieces[i].size > sendLimit_) return false;
      received_.append(pieces[i].data, pieces[i].size);
    }
    ++sends_;
    return true;
  }
  void EndSending() override { ended_ = true; }
  bool WaitReadable(uint32_t) override {
    while (next_ < pieces_.size() && !pieces_[next_].empty() && at_ == pieces_[next_].size()) {
      ++next_;
      at_ = 0;
    }
    if (next_ < pieces_.size() && pieces_[next_].empty()) {
      ++next_;
      return false;
    }
    return true;
  }

  // Sends fail once the browser would have more than `limit` bytes.
  void LeaveAfter(size_t limit) { sendLimit_ = limit; }
  // Each piece advances `clock` by `ms` as it begins to arrive.
  void Pace(uint64_t* clock, uint64_t ms) {
    clock_ = clock;
    msPerPiece_ = ms;
  }
  // The bound of the last BoundNextRead (0: none asked).
  uint32_t lastBound() const { return lastBound_; }
  void BoundNextRead(uint32_t ms) override { bound_ = lastBound_ = ms; }
  const std::string& received() const { return received_; }
  bool ended() const { return ended_; }
  size_t unread() const {
    size_t n = 0;
    for (size_t i = next_; i < pieces_.size(); ++i) n += pieces_[i].size() - (i == next_ ? at_ : 0);
    return n;
  }

 private:
  std::vector<std::string> pieces_;
  IoResult end_;
  size_t next_ = 0, at_ = 0;
  std::string received_;
  size_t sendLimit_ = SIZE_MAX;
  int sends_ = 0;
  bool ended_ = false;
  uint64_t* clock_ = nullptr;
  uint64_t msPerPiece_ = 0;
  uint32_t bound_ = 0, lastBound_ = 0;
};

class MemorySpill final : public SpillFile {
 public:
  bool Write(const char* p, size_t n) override {
    data_.append(p, n);
    return true;
  }
  bool Rewind() override {
    at_ = 0;
    return true;
  }
  size_t Read(char* p, size_t cap) override {
    size_t n = std::min(cap, data_.size() - at_);
    std::memcpy(p, data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t at_ = 0;
};

// Passes bytes through unchanged: stands for TLS after a CONNECT.
class PlainTls final : public ClientStream {
 public:
  PlainTls(std::unique_ptr<ClientStream> inner, std::string pending)
      : inner_(std::move(inner)), pending_(std::move(pending)) {}
  IoResult Recv(char* p, size_t cap, size_t& got) override {
    if (!pending_.empty()) {
      got = std::min(cap, pending_.size());
      std::memcpy(p, pending_.data(), got);
      pending_.erase(0, got);
      return IoResult::kOk;
    }
    return inner_->Recv(p, cap, got);
  }
  bool Send(const ConstPiece* pieces, size_t count) override { return inner_->Send(pieces, count); }
  void EndSending() override { inner_->EndSending(); }

 private:
  std::unique_ptr<ClientStream> inner_;
  std::string pending_;
};

class Https final : public HttpsEnd {
 public:
  LocalCaView ca{"-----BEGIN CERTIFICATE-----\nTEST\n-----END CERTIFICATE-----\n", "AB:CD", "C:\\ca"};
  bool hasCa = true;
  TlsStart start = TlsStart::kOk;
  std::string lastHost;

  const LocalCaView* Ca() const override { return hasCa ? &ca : nullptr; }
  std::string Problem() const override { return "no CA in this test"; }
  std::unique_ptr<TlsSite> Site(const std::string& host, std::string& error) override {
    lastHost = host;
    if (host == "refused.example") {
      error = "refused.example is not a name we make certificates for";
      return nullptr;
    }
    return std::make_unique<Forward>(*this);
  }

 private:
  struct Forward final : TlsSite {
    explicit Forward(Https& h) : https(h) {}
    TlsStart Accept(std::unique_ptr<ClientStream>& client, std::string pending, std::string& error) override {
      return https.StartTls(client, std::move(pending), error);
    }
    Https& https;
  };
  TlsStart StartTls(std::unique_ptr<ClientStream>& client, std::string pending, std::string& error) {
    if (start == TlsStart::kOk) client = std::make_unique<PlainTls>(std::move(client), std::move(pending));
    if (start == TlsStart::kFailed) error = "the browser sent alert 48 (unknown CA)";
    return start;
  }
};

class Log final : public LogSink {
 public:
  void Write(std::string_view message) override {
    std::lock_guard<std::mutex> hold(lock_);
    lines.emplace_back(message);
  }
  std::vector<std::string> lines;

 private:
  std::mutex lock_;
};

class Platform final : public SessionPlatform {
 public:
  explicit Platform(size_t bufferSize = BufferPool::kLargeBuffer) : buffers(bufferSize) {}
  std::unique_ptr<SpillFile> NewSpillFile() override { return spillWorks ? std::make_unique<MemorySpill>() : nullptr; }
  std::unique_ptr<proxy::Upstream> NewUpstream() override {
    ++server.legs;
    return std::make_unique<Upstream>(server);
  }
  bool Random(void* p, size_t n) override {
    std::memset(p, 0x11, n);
    return randomWorks;
  }
  int64_t Now() override { return 1700000000; }
  uint64_t TickMs() override { return ticks; }
  HttpsEnd* Https() override { return withHttps ? &https : nullptr; }
  BufferPool& Buffers() override { return buffers; }
  LogSink& Log() override { return log; }

  FetchServer server;
  fake::Https https;
  bool withHttps = true;
  bool spillWorks = true;
  bool randomWorks = true;
  uint64_t ticks = 1000;  // moved on by a paced browser
  BufferPool buffers;
  fake::Log log;
};

}  // namespace proxy::fake
