// The connection thread speaks HTTP/2 with the browser through nghttp2 and
// never waits for a worker; each worker runs an ordinary session over an
// ExchangeStream, which hands it one stream's request as HTTP/1.1 and reads
// its HTTP/1.1 answer back into the stream's answer buffer. Everything the
// two sides share lives in Stream, guarded by the connection's one lock.
#include "package/proxy/session/h2_connection.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/ascii_case.h"
#include "common/host_port.h"
#include "package/proxy/http/body_framing.h"
#include "package/proxy/http/message_head.h"
#include "package/proxy/session/https_requests.h"
#include "package/proxy/session/session.h"

namespace proxy {
namespace {

// The same limits as the HTTP/1.1 path's request heads.
const HeadLimits kHeadLimits{};

// One stream, as the connection thread and its worker share it.
struct Stream {
  int32_t id = 0;
  // The request as HEADERS brought it.
  std::string method, path, authority;
  HeaderList fields;
  std::string cookie;  // every cookie field, joined as HTTP/1.1 carries them
  size_t headBytes = 0;
  size_t fieldCount = 0;
  bool headDone = false;
  bool tooLarge = false;
  bool chunked = false;  // the body goes to the worker chunked (no content-length)

  // Request bytes for the worker: the HTTP/1.1 head, then the body.
  std::string in;
  size_t inAt = 0;
  std::deque<std::pair<size_t, size_t>> payloadEnds;  // where each DATA payload ends in `in`, and its size
  uint64_t received = 0;                              // DATA payload bytes from the browser
  uint64_t taken = 0;                                 // of them, taken by the worker
  uint64_t credited = 0;                              // given back to the browser's windows
  bool inEnded = false;

  // The answer.
  bool headReady = false;
  bool headSubmitted = false;
  int status = 0;
  HeaderList answerFields;
  bool hasBody = false;
  std::string out;
  size_t outAt = 0;
  bool outEnded = false;
  bool broken = false;    // cut off, or no answer at all: the stream is reset
  bool deferred = false;  // nghttp2 waits for answer bytes
  bool resetSent = false;
  bool closed = false;    // nghttp2 closed it: the worker's reads end and its writes fail
  bool released = false;  // no worker will read it any more: further body bytes are dropped
  std::condition_variable changed;

  size_t OutHeld() const { return out.size() - outAt; }
};

using StreamPtr = std::shared_ptr<Stream>;

class Connection;

// The browser's side of one worker's session: the requests of the streams
// the worker takes, one after the other, and their answers.
class ExchangeStream final : public ClientStream {
 public:
  // `retired` is the worker's: set when it ended for want of streams.
  ExchangeStream(Connection& c, StreamPtr first, bool& retired);
  ~ExchangeStream() override;

  IoResult Recv(char* p, size_t cap, size_t& got) override;
  bool Send(const ConstPiece* pieces, size_t count) override;
  void EndSending() override;
  void BoundNextRead(uint32_t ms) override { bound_ = ms; }

 private:
  enum class Part { kHead, kBody };

  void Begin(StreamPtr s);
  bool Feed(const char* p, size_t n);
  bool FeedBody(const char* p, size_t n);
  bool PublishHead(const ResponseHead& head);
  bool PushOut(const char* p, size_t n);
  void Complete();
  void Break();

  Connection& c_;
  bool& retired_;
  StreamPtr current_;
  uint32_t bound_ = 0;
  Part part_ = Part::kHead;
  std::string head_;
  BodyFraming framing_;
  uint64_t left_ = 0;
  ChunkedDecoder chunks_;
};

class Connection {
 public:
  Connection(ClientStream& client, std::string host, uint16_t port, const ProxyConfig& config,
             SessionPlatform& platform, const Http2Limits& limits)
      : client_(client),
        host_(std::move(host)),
        port_(port),
        config_(config),
        platform_(platform),
        limits_(limits),
        wakeup_(client.NewWakeup()) {}

  ~Connection() {
    Stop();
    if (session_) nghttp2_session_del(session_);
  }

  void Run();

  // ---- the workers' side (c_.lock_ held where it says so) ----
  std::mutex lock_;
  // Waits for a stream no worker has taken; null once the connection ends,
  // or with `retired` set when none came for workerIdleMs: the worker ends.
  StreamPtr TakeStream(std::unique_lock<std::mutex>& lock, bool& retired);
  // Something for the connection thread: wakes it unless it is already woken.
  void NoteLocked() {
    if (news_) return;
    news_ = true;
    wakeup_->Wake();
  }
  void ReleaseLocked(Stream& s) {
    s.released = true;
    ++free_;
    NoteLocked();
  }
  bool stopping_ = false;
  const Http2Limits& limits() const { return limits_; }

 private:
  bool SetUp();
  void WorkerMain(StreamPtr first);
  void JoinRetiredWorkers();
  void SpawnWorkersLocked();
  void ApplyWorkerNews();
  bool Flush();
  void Stop();
  void Answer(Stream& s);
  void AnswerLocally(Stream& s, int status, const std::string& why);
  void StartExchange(Stream& s, bool endStream);
  void EndBodyLocked(Stream& s);
  bool NamesTunnelSite(std::string_view authority) const;
  uint64_t Tick() const { return platform_.TickMs(); }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* self);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len, void* self);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t error, void* self);
  static ssize_t ReadAnswer(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void* self);

  Stream* Find(int32_t id) { return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id)); }

  ClientStream& client_;
  std::string host_;
  uint16_t port_;
  const ProxyConfig& config_;
  SessionPlatform& platform_;
  const Http2Limits& limits_;
  std::unique_ptr<Wakeup> wakeup_;
  nghttp2_session* session_ = nullptr;
  std::string sendBuffer_;

  // Guarded by lock_.
  std::map<int32_t, StreamPtr> streams_;  // open streams
  std::deque<StreamPtr> queue_;           // waiting for a worker
  std::condition_variable work_;
  std::map<std::thread::id, std::thread> workers_;  // started and not yet joined
  std::vector<std::thread::id> retired_;            // ended for want of streams, to be joined
  size_t live_ = 0;                                 // workers not retired
  size_t free_ = 0;                                 // workers without a stream
  bool news_ = false;
};

// ---- the worker's stream ----

ExchangeStream::ExchangeStream(Connection& c, StreamPtr first, bool& retired) : c_(c), retired_(retired) {
  Begin(std::move(first));
}

ExchangeStream::~ExchangeStream() {
  if (current_) Break();
}

void ExchangeStream::Begin(StreamPtr s) {
  current_ = std::move(s);
  part_ = Part::kHead;
  head_.clear();
  framing_ = BodyFraming{};
  left_ = 0;
  chunks_.Reset();
}

IoResult ExchangeStream::Recv(char* p, size_t cap, size_t& got) {
  got = 0;
  uint32_t bound = std::exchange(bound_, 0);
  std::unique_lock<std::mutex> lock(c_.lock_);
  if (!current_) {
    // Between streams the session waits, as a kept-alive connection does,
    // for as long as the browser's connection lasts.
    StreamPtr next = c_.TakeStream(lock, retired_);
    if (!next) return IoResult::kClosed;
    Begin(std::move(next));
  }
  Stream& s = *current_;
  uint32_t waitMs = bound != 0 ? std::min(bound, c_.limits().idleMs) : c_.limits().idleMs;
  bool ready = s.changed.wait_for(lock, std::chrono::milliseconds(waitMs),
                                  [&] { return s.inAt < s.in.size() || s.inEnded || s.closed || c_.stopping_; });
  if (s.inAt < s.in.size()) {
    got = std::min(cap, s.in.size() - s.inAt);
    std::memcpy(p, s.in.data() + s.inAt, got);
    s.inAt += got;
    bool credit = false;
    while (!s.payloadEnds.empty() && s.payloadEnds.front().first <= s.inAt) {
      s.taken += s.payloadEnds.front().second;
      s.payloadEnds.pop_front();
      credit = true;
    }
    if (s.inAt == s.in.size()) {
      s.in.clear();
      s.inAt = 0;
    }
    if (credit) c_.NoteLocked();
    return IoResult::kOk;
  }
  return ready ? IoResult::kClosed : IoResult::kTimeout;
}

bool ExchangeStream::Send(const ConstPiece* pieces, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (!Feed(pieces[i].data, pieces[i].size)) return false;
  return true;
}

void ExchangeStream::EndSending() {
  if (!current_) return;
  if (part_ == Part::kBody && framing_.kind == BodyKind::kUntilClose) {
    Complete();
  } else {
    Break();
  }
}

// The session's HTTP/1.1 answer, read as it is written: the head (interim
// 1xx heads are dropped), then the body as its framing delimits it.
bool ExchangeStream::Feed(const char* p, size_t n) {
  if (n == 0) return true;
  if (!current_) return false;  // bytes after a whole answer: no stream carries them
  if (part_ == Part::kBody) return FeedBody(p, n);
  head_.append(p, n);
  for (;;) {
    ResponseHead head;
    size_t used = 0;
    std::string error;
    ParseStatus st = ParseResponseHead(head_, kHeadLimits, head, used, error);
    if (st == ParseStatus::kIncomplete) return true;
    if (st == ParseStatus::kBad || !ResponseBodyFraming(head, current_->method, framing_, error)) {
      Break();
      return false;
    }
    std::string rest = head_.substr(used);
    head_.clear();
    if (head.status < 200) {
      head_ = std::move(rest);
      if (head_.empty()) return true;
      continue;
    }
    part_ = Part::kBody;
    left_ = framing_.length;
    if (!PublishHead(head)) return false;
    if (framing_.kind == BodyKind::kNone || (framing_.kind == BodyKind::kLength && left_ == 0)) {
      Complete();
      return rest.empty();
    }
    return rest.empty() || FeedBody(rest.data(), rest.size());
  }
}

bool ExchangeStream::FeedBody(const char* p, size_t n) {
  switch (framing_.kind) {
    case BodyKind::kLength: {
      size_t take = static_cast<size_t>(std::min<uint64_t>(left_, n));
      if (!PushOut(p, take)) return false;
      left_ -= take;
      if (left_ == 0) Complete();
      return take == n;
    }
    case BodyKind::kChunked: {
      bool ok = true;
      size_t used = chunks_.Feed(p, n, [&](const char* d, size_t k) { ok = ok && PushOut(d, k); });
      if (!ok) return false;
      if (chunks_.Bad()) {
        Break();
        return false;
      }
      if (chunks_.Done()) Complete();
      return used == n;
    }
    case BodyKind::kUntilClose: return PushOut(p, n);
    default: return false;
  }
}

// HTTP/2 carries no connection-specific fields: those of the answer's
// connection (and every field its Connection names) stay behind, the
// names go lower-case.
bool ExchangeStream::PublishHead(const ResponseHead& head) {
  std::vector<std::string> connection = HeaderTokens(head.headers, "connection");
  HeaderList fields;
  for (const HeaderField& f : head.headers) {
    if (IsHopByHop(f.name, connection)) continue;
    // A length stays where it frames the body, or tells what a HEAD, 204 or 304 stands for.
    bool delimitedOtherwise = framing_.kind == BodyKind::kChunked || framing_.kind == BodyKind::kUntilClose;
    if (delimitedOtherwise && EqualsNoCase(f.name, "content-length")) continue;
    fields.push_back(HeaderField{AsciiLowered(f.name), f.value});
  }
  std::lock_guard<std::mutex> hold(c_.lock_);
  Stream& s = *current_;
  if (s.closed) return false;
  s.status = head.status;
  s.answerFields = std::move(fields);
  s.hasBody = framing_.kind != BodyKind::kNone && !(framing_.kind == BodyKind::kLength && framing_.length == 0);
  s.headReady = true;
  c_.NoteLocked();
  return true;
}

// Waits while the stream holds a full buffer: the browser's window for it
// is closed, and only this stream's worker waits. A browser that reads
// nothing of it for as long as a connection may stay idle has left it, as a
// send that times out on HTTP/1.1 says (the stream is reset).
bool ExchangeStream::PushOut(const char* p, size_t n) {
  std::unique_lock<std::mutex> lock(c_.lock_);
  Stream& s = *current_;
  size_t cap = c_.limits().answerBuffer;
  while (n > 0) {
    bool room = s.changed.wait_for(lock, std::chrono::milliseconds(c_.limits().idleMs),
                                   [&] { return s.OutHeld() < cap || s.closed || c_.stopping_; });
    if (!room || s.closed || c_.stopping_) return false;
    size_t take = std::min(n, cap - s.OutHeld());
    s.out.append(p, take);
    p += take;
    n -= take;
    c_.NoteLocked();
  }
  return true;
}

void ExchangeStream::Complete() {
  std::lock_guard<std::mutex> hold(c_.lock_);
  current_->outEnded = true;
  c_.ReleaseLocked(*current_);
  current_.reset();
}

void ExchangeStream::Break() {
  std::lock_guard<std::mutex> hold(c_.lock_);
  current_->broken = true;
  c_.ReleaseLocked(*current_);
  current_.reset();
}

// ---- the connection ----

StreamPtr Connection::TakeStream(std::unique_lock<std::mutex>& lock, bool& retired) {
  for (;;) {
    bool came = work_.wait_for(lock, std::chrono::milliseconds(limits_.workerIdleMs),
                               [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return nullptr;
    if (!came) {
      // Its thread and its fetch-server connection go; a later burst starts new ones.
      --free_;
      --live_;
      retired = true;
      retired_.push_back(std::this_thread::get_id());
      NoteLocked();
      return nullptr;
    }
    StreamPtr s = std::move(queue_.front());
    queue_.pop_front();
    if (s->closed) continue;  // reset by the browser while it waited
    --free_;
    return s;
  }
}

void Connection::SpawnWorkersLocked() {
  while (free_ < queue_.size() && live_ < limits_.maxWorkers) {
    StreamPtr first = std::move(queue_.front());
    queue_.pop_front();
    std::thread worker([this, first] { WorkerMain(first); });
    std::thread::id id = worker.get_id();
    workers_.emplace(id, std::move(worker));
    ++live_;
  }
}

// A worker keeps its session, and so its fetch-server connection, from one
// stream to the next; a session that ends (its answer closed the
// connection, the browser reset a stream) is replaced by a new one.
void Connection::WorkerMain(StreamPtr first) {
  bool retired = false;
  while (first) {
    BrowserSession(std::make_unique<ExchangeStream>(*this, std::move(first), retired), config_, platform_, 0).Run();
    if (retired) break;
    std::unique_lock<std::mutex> lock(lock_);
    first = TakeStream(lock, retired);
  }
}

// Joined outside the lock: a retiring worker may still need it to end its session.
void Connection::JoinRetiredWorkers() {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (std::thread::id id : retired_) {
      auto at = workers_.find(id);
      ended.push_back(std::move(at->second));
      workers_.erase(at);
    }
    retired_.clear();
  }
  for (std::thread& t : ended) t.join();
}

bool Connection::NamesTunnelSite(std::string_view authority) const {
  HostPort hp;
  if (!SplitHostPort(authority, PortRule::kOptional, hp)) return false;
  return EqualsNoCase(hp.host, host_) && (hp.hasPort ? hp.port : 443) == port_;
}

// The stream's request as the worker's session reads it: for the tunnel's
// site, with Host from :authority, a body of known length as such and any
// other body chunked.
void Connection::StartExchange(Stream& s, bool endStream) {
  if (s.tooLarge) {
    return AnswerLocally(s, 431,
                         "a request head over HTTP/2 was larger than " + std::to_string(kHeadLimits.maxHead) +
                             " bytes or had more than " + std::to_string(kHeadLimits.maxHeaderCount) + " fields");
  }
  if (s.method.empty() || s.path.empty() || s.path[0] != '/')
    return AnswerLocally(s, 400, "an HTTP/2 request without a method or a path");
  if (!NamesTunnelSite(s.authority))
    return AnswerLocally(s, 421, "an HTTP/2 request names another site than its tunnel's");
  std::string head = s.method + " " + HttpsOrigin(host_, port_) + s.path + " HTTP/1.1\r\nHost: " + s.authority + "\r\n";
  bool hasLength = false;
  for (const HeaderField& f : s.fields) {
    // Expect is HTTP/1.1's wait for a go-ahead, which flow control gives here.
    if (f.name == "expect" || f.name == "te") continue;
    if (f.name == "content-length") hasLength = true;
    head.append(f.name).append(": ").append(f.value).append("\r\n");
  }
  if (!s.cookie.empty()) head.append("cookie: ").append(s.cookie).append("\r\n");
  s.chunked = !endStream && !hasLength;
  if (s.chunked) head.append("Transfer-Encoding: chunked\r\n");
  head.append("\r\n");
  std::lock_guard<std::mutex> hold(lock_);
  s.in = std::move(head);
  s.inAt = 0;
  streams_[s.id]->changed.notify_all();
  queue_.push_back(streams_[s.id]);
  SpawnWorkersLocked();
  work_.notify_one();
}

void Connection::AnswerLocally(Stream& s, int status, const std::string& why) {
  platform_.Log().Write(why + ": " + std::to_string(status));
  std::string code = std::to_string(status);
  nghttp2_nv nv[] = {{(uint8_t*)":status", (uint8_t*)code.data(), 7, code.size(), NGHTTP2_NV_FLAG_NONE}};
  std::lock_guard<std::mutex> hold(lock_);
  s.released = true;
  s.headSubmitted = true;
  nghttp2_submit_response(session_, s.id, nv, 1, nullptr);
}

void Connection::EndBodyLocked(Stream& s) {
  if (s.inEnded) return;
  if (s.chunked && !s.released) s.in.append("0\r\n\r\n");
  s.inEnded = true;
  s.changed.notify_all();
}

void Connection::Answer(Stream& s) {
  std::string code = std::to_string(s.status);
  std::vector<nghttp2_nv> nv;
  nv.push_back({(uint8_t*)":status", (uint8_t*)code.data(), 7, code.size(), NGHTTP2_NV_FLAG_NONE});
  for (HeaderField& f : s.answerFields)
    nv.push_back(
        {(uint8_t*)f.name.data(), (uint8_t*)f.value.data(), f.name.size(), f.value.size(), NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider body;
  body.source.ptr = &s;
  body.read_callback = ReadAnswer;
  nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), s.hasBody ? &body : nullptr);
  s.headSubmitted = true;
}

// What the workers did since the last look: answers to submit, answer bytes
// for a deferred stream, body bytes taken (their window goes back to the
// browser), streams that broke.
void Connection::ApplyWorkerNews() {
  std::lock_guard<std::mutex> hold(lock_);
  news_ = false;
  for (auto& [id, sp] : streams_) {
    Stream& s = *sp;
    if (s.headReady && !s.headSubmitted) Answer(s);
    if (s.broken && !s.resetSent) {
      // Cut off, or no answer at all: the browser must not take what it
      // got for the whole answer (its window may be closed, so this cannot
      // wait for the answer's next read).
      s.resetSent = true;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    } else if (s.deferred && (s.OutHeld() > 0 || s.outEnded)) {
      s.deferred = false;
      nghttp2_session_resume_data(session_, id);
    }
    if (s.taken > s.credited) {
      nghttp2_session_consume(session_, id, static_cast<size_t>(s.taken - s.credited));
      s.credited = s.taken;
    }
  }
}

bool Connection::Flush() {
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    sendBuffer_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    if (sendBuffer_.size() >= 64 * 1024) {
      if (!client_.Send(sendBuffer_)) return false;
      sendBuffer_.clear();
    }
  }
  if (sendBuffer_.empty()) return true;
  bool sent = client_.Send(sendBuffer_);
  sendBuffer_.clear();
  return sent;
}

void Connection::Stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    for (auto& [id, s] : streams_) {
      s->closed = true;
      s->changed.notify_all();
    }
    for (StreamPtr& s : queue_) s->closed = true;
    work_.notify_all();
  }
  for (auto& [id, t] : workers_) t.join();
  workers_.clear();
  retired_.clear();
}

bool Connection::SetUp() {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* options = nullptr;
  bool ok = nghttp2_session_callbacks_new(&callbacks) == 0 && nghttp2_option_new(&options) == 0;
  if (ok) {
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
    // Body bytes count against the browser's windows until a worker took
    // them: a stream's request body waits in at most its window.
    nghttp2_option_set_no_auto_window_update(options, 1);
    nghttp2_option_set_max_send_header_block_length(options, 2 * kHeadLimits.maxHead + 1024);
    ok = nghttp2_session_server_new2(&session_, callbacks, this, options) == 0;
  }
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_option_del(options);
  if (!ok) return false;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.maxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits_.streamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kHeadLimits.maxHead)},
  };
  int32_t window = static_cast<int32_t>(
      std::min<uint64_t>(uint64_t{limits_.streamWindow} * limits_.maxStreams, NGHTTP2_MAX_WINDOW_SIZE));
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 3) == 0 &&
         nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, window) == 0;
}

void Connection::Run() {
  if (!wakeup_) {
    platform_.Log().Write("an HTTP/2 connection ended at once: its stream cannot be watched by the proxy");
    return;
  }
  if (!SetUp()) {
    platform_.Log().Write("an HTTP/2 connection ended at once: nghttp2 could not be set up");
    return;
  }
  std::vector<char> input(16 * 1024);
  uint64_t quietSince = Tick();
  for (;;) {
    ApplyWorkerNews();
    JoinRetiredWorkers();
    if (!Flush()) break;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    bool open;
    {
      std::lock_guard<std::mutex> hold(lock_);
      open = !streams_.empty();
    }
    uint64_t now = Tick();
    if (open) quietSince = now;
    if (!open && now - quietSince >= limits_.idleMs) {
      // Idle as long as a kept-alive HTTP/1.1 connection may be.
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      Flush();
      break;
    }
    uint32_t waitMs = open ? limits_.idleMs : static_cast<uint32_t>(limits_.idleMs - (now - quietSince));
    if (!client_.WaitReadableOrWoken(*wakeup_, waitMs)) continue;
    size_t got = 0;
    if (client_.Recv(input.data(), input.size(), got) != IoResult::kOk) break;
    ssize_t used = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(input.data()), got);
    if (used < 0) {
      // nghttp2 answers most protocol errors with GOAWAY by itself; these
      // (a wrong connection preface among them) it leaves to us.
      platform_.Log().Write(std::string("an HTTP/2 connection broke the protocol: ") +
                            nghttp2_strerror(static_cast<int>(used)));
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
      Flush();
      break;
    }
  }
  Stop();
}

// ---- nghttp2's callbacks (on the connection thread) ----

int Connection::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Connection*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<Stream>();
  s->id = frame->hd.stream_id;
  {
    std::lock_guard<std::mutex> hold(c->lock_);
    c->streams_[s->id] = s;
  }
  nghttp2_session_set_stream_user_data(c->session_, s->id, s.get());
  return 0;
}

int Connection::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void* self) {
  auto* c = static_cast<Connection*>(self);
  Stream* s = c->Find(frame->hd.stream_id);
  if (!s || s->headDone) return 0;  // trailer fields are dropped
  // As HPACK counts a header list: 32 bytes per field beside its name and value.
  s->headBytes += namelen + valuelen + 32;
  if (++s->fieldCount > kHeadLimits.maxHeaderCount || s->headBytes > kHeadLimits.maxHead) s->tooLarge = true;
  if (s->tooLarge) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    s->method = v;
  } else if (n == ":path") {
    s->path = v;
  } else if (n == ":authority") {
    s->authority = v;
  } else if (n == "host") {
    if (s->authority.empty()) s->authority = v;
  } else if (n == "cookie") {
    if (!s->cookie.empty()) s->cookie.append("; ");
    s->cookie.append(v);
  } else if (!n.empty() && n[0] != ':') {
    s->fields.push_back(HeaderField{std::string(n), std::string(v)});
  }
  return 0;
}

int Connection::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Connection*>(self);
  Stream* s = c->Find(frame->hd.stream_id);
  if (!s) return 0;
  bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !s->headDone) {
    s->headDone = true;
    c->StartExchange(*s, endStream);
  }
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && endStream) {
    std::lock_guard<std::mutex> hold(c->lock_);
    c->EndBodyLocked(*s);
  }
  return 0;
}

int Connection::OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                            void* self) {
  auto* c = static_cast<Connection*>(self);
  Stream* s = c->Find(id);
  std::lock_guard<std::mutex> hold(c->lock_);
  if (!s || s->released) {
    // Nobody reads this body any more: its window goes back at once.
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  if (s->chunked) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", len);
    s->in.append(size);
  }
  s->in.append(reinterpret_cast<const char*>(data), len);
  if (s->chunked) s->in.append("\r\n");
  s->payloadEnds.emplace_back(s->in.size(), len);
  s->received += len;
  s->changed.notify_all();
  return 0;
}

int Connection::OnStreamClose(nghttp2_session* session, int32_t id, uint32_t, void* self) {
  auto* c = static_cast<Connection*>(self);
  std::lock_guard<std::mutex> hold(c->lock_);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  Stream& s = *it->second;
  s.closed = true;
  // Body bytes no worker took still hold the connection's window.
  if (s.received > s.credited)
    nghttp2_session_consume_connection(session, static_cast<size_t>(s.received - s.credited));
  s.credited = s.received;
  s.changed.notify_all();
  c->streams_.erase(it);
  return 0;
}

ssize_t Connection::ReadAnswer(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                               nghttp2_data_source* source, void* self) {
  auto* c = static_cast<Connection*>(self);
  auto* s = static_cast<Stream*>(source->ptr);
  std::lock_guard<std::mutex> hold(c->lock_);
  if (s->broken) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the stream is reset
  size_t n = std::min(length, s->OutHeld());
  std::memcpy(buf, s->out.data() + s->outAt, n);
  s->outAt += n;
  if (s->outAt == s->out.size()) {
    s->out.clear();
    s->outAt = 0;
  }
  if (n > 0) s->changed.notify_all();
  if (s->OutHeld() == 0 && s->outEnded) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (n == 0) {
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

}  // namespace

void ServeHttp2(ClientStream& client, const std::string& host, uint16_t port, const ProxyConfig& config,
                SessionPlatform& platform, const Http2Limits& limits) {
  Connection(client, host, port, config, platform, limits).Run();
}

}  // namespace proxy
