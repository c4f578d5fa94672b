// HTTP/2 inside a tunnel, driven by a real nghttp2 client session: frames on
// the wire to the proxy's connection, which serves each stream through the
// ordinary session against a fake fetch server that answers by path and
// records what it got, how many exchanges it held at once, and how each
// exchange ended.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "package/proxy/session/h2_connection.h"
#include "package/proxy/session/session.h"
#include "tests/proxy/session/session_fakes.h"

using namespace proxy;

namespace {

using Clock = std::chrono::steady_clock;

// ---- the browser's connection: bytes each way, and the wake-up ----

class Pipe final : public ClientStream {
 public:
  // Blocks up to 20 s for browser bytes. An empty buffer after Close gives kClosed. At most cap
  // bytes are copied and the rest stay queued for the next call, so the proxy may see a frame
  // split across reads.
  IoResult Recv(char* p, size_t cap, size_t& got) override {
    got = 0;
    std::unique_lock<std::mutex> lock(m_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !up_.empty() || upClosed_; }))
      return IoResult::kTimeout;
    if (up_.empty()) return IoResult::kClosed;
    got = std::min(cap, up_.size());
    std::memcpy(p, up_.data(), got);
    up_.erase(0, got);
    return IoResult::kOk;
  }
  // Everything the proxy sends lands in down_, where Browser::Pump collects it through Take. It
  // always reports success, so these tests never exercise a failed send.
  bool Send(const ConstPiece* pieces, size_t count) override {
    std::lock_guard<std::mutex> hold(m_);
    for (size_t i = 0; i < count; ++i) down_.append(pieces[i].data, pieces[i].size);
    cv_.notify_all();
    return true;
  }
  void EndSending() override {}
  std::unique_ptr<Wakeup> NewWakeup() override { return std::make_unique<PipeWakeup>(*this); }
  // Returns on bytes, on Close or on a Wake. woken_ is cleared so each Wake is used up once. The
  // result is true only when there is input or a close to read; a bare wake or a timeout gives
  // false.
  bool WaitReadableOrWoken(Wakeup&, uint32_t ms) override {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !up_.empty() || upClosed_ || woken_; });
    woken_ = false;
    return !up_.empty() || upClosed_;
  }

  // The browser's side.
  void Write(const void* p, size_t n) {
    std::lock_guard<std::mutex> hold(m_);
    up_.append(static_cast<const char*>(p), n);
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> hold(m_);
    upClosed_ = true;
    cv_.notify_all();
  }
  // Waits up to waitMs for proxy output, then hands over all of it and leaves down_ empty. On a
  // timeout the result is an empty string.
  std::string Take(int waitMs) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return !down_.empty(); });
    return std::exchange(down_, {});
  }

 private:
  // The flag is set under the pipe's own mutex, so a Wake that lands between WaitReadableOrWoken's
  // check and its wait is still seen by the predicate.
  struct PipeWakeup final : Wakeup {
    explicit PipeWakeup(Pipe& p) : pipe(p) {}
    void Wake() override {
      std::lock_guard<std::mutex> hold(pipe.m_);
      pipe.woken_ = true;
      pipe.cv_.notify_all();
    }
    Pipe& pipe;
  };
  // One mutex and one condition variable guard both directions and both flags, so every notify
  // wakes every waiter, and each waiter rechecks its own predicate.
  std::mutex m_;
  std::condition_variable cv_;
  std::string up_, down_;
  bool upClosed_ = false, woken_ = false;
};

// ---- the fake fetch server, answering by path ----

struct Post {
  std::string method, url, bytes;
  int finished = -1;  // -1 open, 0 Finish(false), 1 Finish(true)
};

// Each byte is 'a' plus (7i + i/251) mod 26: i = 0 gives 'a', 1 gives 'h', 2 gives 'o'. The i/251
// term shifts the 26-byte cycle every 251 bytes, so a body with lost, repeated or reordered pieces
// fails comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Three MiB, far past an HTTP/2 stream's initial 65535-byte window, so /big arrives whole only if
// the browser keeps reopening that window.
const std::string kBig = Pattern(3 << 20);

struct FetchServer {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Post> posts;
  // legs counts upstreams created and legsGone those destroyed; inFlight counts exchanges open now
  // and maxInFlight its peak. All of them are read under m.
  int legs = 0, legsGone = 0, inFlight = 0, maxInFlight = 0;
  int waitFor = 0;  // "/wait" answers once this many exchanges were open at once (or after 5 s)

  // The answer's pieces: head, then body frames of `piece` bytes, then the end mark.
  static std::vector<std::string> Answer(const std::string& statusAndFields, const std::string& body,
                                         size_t piece = 64 * 1024) {
    // A body of "hello" with the default piece size gives "5\r\nhello": each piece is its hex
    // length, CRLF and the bytes. "0\r\nok\r\n" closes the answer.
    std::vector<std::string> out = {"CFP/1 " + statusAndFields + "\r\n"};
    for (size_t at = 0; at < body.size(); at += piece) {
      std::string part = body.substr(at, piece);
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      out.push_back(size + part);
    }
    out.push_back("0\r\nok\r\n");
    return out;
  }
  // The search starts at "\r\n", so the first line never matches a field. Adding name.size() + 4
  // skips that CRLF plus ": ". An absent field gives "".
  static std::string Field(const std::string& head, const std::string& name) {
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

class Leg final : public proxy::Upstream {
 public:
  explicit Leg(FetchServer& s) : s_(s) {}
  // Finish(false) runs first, so a leg dropped mid-exchange records finished = 0 and lowers
  // inFlight. legsGone lets a test wait for idle workers to release their legs.
  ~Leg() override {
    Finish(false);
    std::lock_guard<std::mutex> hold(s_.m);
    ++s_.legsGone;
    s_.cv.notify_all();
  }
  UpResult Begin(std::string_view first, uint64_t, bool) override {
    std::string head(first);
    std::string url = FetchServer::Field(head, "url");
    std::string path = url.substr(url.find('/', 8));
    std::lock_guard<std::mutex> hold(s_.m);
    index_ = s_.posts.size();
    s_.posts.push_back(Post{FetchServer::Field(head, "method"), url, head, -1});
    if (path == "/unreachable") {
      error_ = "connection refused";
      // This returns before open_ is set, so inFlight is untouched and the later Finish from the
      // destructor changes nothing.
      return UpResult::kConnectFailed;
    }
    open_ = true;
    s_.maxInFlight = std::max(s_.maxInFlight, ++s_.inFlight);
    s_.cv.notify_all();
    path_ = path;
    // The default answer names X-Hop in Connection and also carries Keep-Alive, so a test can
    // check that the proxy drops every hop-by-hop field.
    pieces_ = path == "/big" ? FetchServer::Answer("200 OK\r\nContent-Length: " + std::to_string(kBig.size()) +
                                                       "\r\nContent-Type: application/octet-stream\r\n",
                                                   kBig)
              : path == "/chunked"
                  ? FetchServer::Answer("200 OK\r\nContent-Type: text/plain\r\n", Pattern(100000), 3000)
                  : FetchServer::Answer(
                        "200 OK\r\nContent-Length: 5\r\nConnection: keep-alive, "
                        "X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\n",
                        "hello");
    if (path == "/cut") {
      // The leg breaks after half the body.
      pieces_ = FetchServer::Answer("200 OK\r\nContent-Length: 200000\r\n", Pattern(100000));
      // Dropping the end mark leaves 100000 of the 200000 promised bytes. Read then reports
      // kFailed instead of an end.
      pieces_.pop_back();
    }
    next_ = 0;
    return UpResult::kOk;
  }
  UpResult Write(const char* p, size_t n) override {
    std::lock_guard<std::mutex> hold(s_.m);
    s_.posts[index_].bytes.append(p, n);
    return UpResult::kOk;
  }
  // For /wait the head is held back until waitFor exchanges have been open at once. The 5 s cap
  // keeps a wrong count from hanging the test.
  UpResult ReceiveHead(OuterHead& head) override {
    if (path_ == "/wait") {
      std::unique_lock<std::mutex> lock(s_.m);
      s_.cv.wait_for(lock, std::chrono::seconds(5), [&] { return s_.maxInFlight >= s_.waitFor; });
    }
    head = OuterHead{200, std::string(kEnvelopeContentType), ""};
    return UpResult::kOk;
  }
  // Pieces are handed out in order as pointers into pieces_, which stay valid until the next
  // Begin. Once they run out, n = 0 with kOk marks the end, except on /cut.
  UpResult Read(const char*& p, size_t& n) override {
    n = 0;
    if (next_ < pieces_.size()) {
      p = pieces_[next_].data();
      n = pieces_[next_++].size();
      return UpResult::kOk;
    }
    return path_ == "/cut" ? UpResult::kFailed : UpResult::kOk;
  }
  // open_ lets only the first call count. A second call, or the destructor's call, leaves inFlight
  // and the recorded outcome as they are.
  void Finish(bool reusable) override {
    std::lock_guard<std::mutex> hold(s_.m);
    if (!open_) return;
    open_ = false;
    --s_.inFlight;
    s_.posts[index_].finished = reusable ? 1 : 0;
    s_.cv.notify_all();
  }
  const std::string& Error() const override { return error_; }

 private:
  FetchServer& s_;
  size_t index_ = 0;
  bool open_ = false;
  std::string path_, error_ = "scripted failure";
  std::vector<std::string> pieces_;
  size_t next_ = 0;
};

class Platform final : public SessionPlatform {
 public:
  std::unique_ptr<SpillFile> NewSpillFile() override { return std::make_unique<fake::MemorySpill>(); }
  std::unique_ptr<proxy::Upstream> NewUpstream() override {
    std::lock_guard<std::mutex> hold(server.m);
    // Counts each upstream the proxy asks for; the worker tests compare it with the number of
    // exchanges to show that legs are reused.
    ++server.legs;
    return std::make_unique<Leg>(server);
  }
  // Every random byte is 0x11, and Now is fixed. TickMs follows the real clock, so idle limits
  // expire in real time.
  bool Random(void* p, size_t n) override {
    std::memset(p, 0x11, n);
    return true;
  }
  int64_t Now() override { return 1700000000; }
  uint64_t TickMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  }
  HttpsEnd* Https() override { return nullptr; }
  BufferPool& Buffers() override { return buffers; }
  LogSink& Log() override { return log; }

  FetchServer server;
  BufferPool buffers;
  fake::Log log;
};

// An https:// channel carries decrypted HTTPS; the fake stands behind it.
ProxyConfig HttpsChannel() {
  // fetchUrl is parsed again from the new address, and fetchServerValid holds whether that parse
  // succeeded.
  ProxyConfig c = fake::Config();
  c.fetchServer = "https://fetch.example/index.php";
  c.fetchServerValid = ParseAbsoluteUrl(c.fetchServer, c.fetchUrl);
  return c;
}

// ---- the browser: an nghttp2 client session ----

struct Reply {
  int status = 0;
  std::map<std::string, std::string> fields;
  std::string body;
  bool closed = false;
  uint32_t error = 0;  // RST_STREAM's code
};

using Fields = std::vector<std::pair<std::string, std::string>>;

class Browser {
 public:
  // The client SETTINGS frame is only queued here; nothing reaches the pipe until the first Pump.
  // A larger maxHeaderBlock lets the client send heads big enough for the proxy to refuse them
  // itself.
  explicit Browser(Pipe& pipe, size_t maxHeaderBlock = 64 * 1024) : pipe_(pipe) {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrame);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // Windows are given back by hand: a "slow" stream keeps its own closed.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_max_send_header_block_length(opt, maxHeaderBlock);
    nghttp2_session_client_new2(&s_, cb, this, opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_option_del(opt);
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Browser() { nghttp2_session_del(s_); }

  // Pseudo-header fields come first, as HTTP/2 requires, then the extra fields in order. Bodies
  // live in a std::list, whose elements keep their address as more are added, so each data
  // provider's pointer stays valid. The result is the new stream id.
  int32_t Request(const std::string& method, const std::string& path, const Fields& extra = {},
                  const std::string* body = nullptr, const std::string& authority = "site.test") {
    Fields all = {{":method", method}, {":scheme", "https"}, {":authority", authority}, {":path", path}};
    all.insert(all.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nv;
    for (auto& [n, v] : all)
      nv.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    if (body) {
      bodies_.push_back(*body);
      provider.source.ptr = &bodies_.back();
      provider.read_callback = ReadBody;
    }
    return nghttp2_submit_request(s_, nullptr, nv.data(), nv.size(), body ? &provider : nullptr, nullptr);
  }
  // The RST_STREAM with CANCEL is only queued; it goes out on the next Pump.
  void Reset(int32_t id) { nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }
  // A slow stream read at last: its window opens for what arrived.
  void ReadOn(int32_t id) {
    slow.erase(id);
    // OnData credited a slow stream's bytes only to the connection window. This credits all of
    // them to the stream, reopening its window.
    nghttp2_session_consume_stream(s_, id, replies[id].body.size());
  }
  // Raw bytes, as no browser sends them.
  void WriteRaw(const std::string& bytes) { pipe_.Write(bytes.data(), bytes.size()); }

  // Exchanges frames until `done` holds; false after 20 s.
  bool Pump(const std::function<bool()>& done) {
    // Each round flushes the queued frames, checks done, then takes up to 20 ms of proxy output
    // and feeds it in. If the session rejects that input, the loop stops and done() is returned at
    // once.
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      const uint8_t* data;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(s_, &data)) > 0) pipe_.Write(data, static_cast<size_t>(n));
      if (done()) return true;
      std::string got = pipe_.Take(20);
      if (!got.empty() && nghttp2_session_mem_recv(s_, (const uint8_t*)got.data(), got.size()) < 0) return done();
    }
    return done();
  }

  // Keyed by stream id; operator[] creates an empty Reply on first use, both here and in the
  // tests.
  std::map<int32_t, Reply> replies;
  std::set<int32_t> slow;  // streams whose window stays closed
  bool goaway = false;
  uint32_t goawayError = 0;

 private:
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* body = static_cast<std::string*>(source->ptr);
    // Up to length bytes are given out and erased from the copy. The EOF flag goes with the last
    // piece, so an empty body ends at once with zero bytes.
    size_t n = std::min(length, body->size());
    std::memcpy(buf, body->data(), n);
    body->erase(0, n);
    if (body->empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* self) {
    // A field repeated in one answer keeps its last value in fields.
    Reply& r = static_cast<Browser*>(self)->replies[f->hd.stream_id];
    std::string n((const char*)name, namelen), v((const char*)value, valuelen);
    if (n == ":status") r.status = std::stoi(v);
    r.fields[n] = v;
    return 0;
  }
  // For a slow stream only the connection window is credited. Other streams keep flowing while
  // this stream's window stays shut until ReadOn.
  static int OnData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* self) {
    auto* b = static_cast<Browser*>(self);
    b->replies[id].body.append((const char*)data, len);
    if (b->slow.count(id)) {
      nghttp2_session_consume_connection(s, len);
    } else {
      nghttp2_session_consume(s, id, len);
    }
    return 0;
  }
  // error is the RST_STREAM code, or 0 when the stream ended normally.
  static int OnClose(nghttp2_session*, int32_t id, uint32_t error, void* self) {
    Reply& r = static_cast<Browser*>(self)->replies[id];
    r.closed = true;
    r.error = error;
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* f, void* self) {
    auto* b = static_cast<Browser*>(self);
    if (f->hd.type == NGHTTP2_GOAWAY) {
      b->goaway = true;
      b->goawayError = f->goaway.error_code;
    }
    return 0;
  }

  Pipe& pipe_;
  nghttp2_session* s_ = nullptr;
  std::list<std::string> bodies_;
};

// The proxy's side of one HTTP/2 connection, on its own thread.
class H2Test : public ::testing::Test {
 protected:
  // limits_ is stored before the thread starts because the lambda reads it through this. done_ is
  // set only after ServeHttp2 returns, which Ended reports.
  void Start(Http2Limits limits = Http2Limits{}) {
    limits_ = limits;
    server_ = std::thread([this] {
      ServeHttp2(pipe_, "site.test", 443, config_, platform_, limits_);
      std::lock_guard<std::mutex> hold(doneLock_);
      done_ = true;
    });
  }
  bool Ended() {
    std::lock_guard<std::mutex> hold(doneLock_);
    return done_;
  }
  // Closing the browser side makes Recv return kClosed, so ServeHttp2 can return and the join does
  // not block.
  void TearDown() override {
    pipe_.Close();
    if (server_.joinable()) server_.join();
  }
  bool Complete(Browser& b, const std::vector<int32_t>& ids) {
    return b.Pump([&] {
      for (int32_t id : ids)
        if (!b.replies[id].closed) return false;
      return true;
    });
  }
  // Returns a copy taken under the server's lock, so it can be read while workers still append.
  std::vector<Post> Posts() {
    std::lock_guard<std::mutex> hold(platform_.server.m);
    return platform_.server.posts;
  }

  Pipe pipe_;
  ProxyConfig config_ = HttpsChannel();
  Platform platform_;
  Http2Limits limits_;
  std::thread server_;
  std::mutex doneLock_;
  bool done_ = false;
};

TEST_F(H2Test, GetAndPostsAreServedByteExactWithoutConnectionFields) {
  Start();
  Browser b(pipe_);
  const std::string form = "user=a&pass=b", streamed = Pattern(200000);
  // The two cookie fields must reach the fetch server joined as "a=1; b=2". te: trailers is the
  // one TE value HTTP/2 allows.
  int32_t get = b.Request("GET", "/hello?q=1", {{"cookie", "a=1"}, {"cookie", "b=2"}, {"te", "trailers"}});
  int32_t post = b.Request("POST", "/form", {{"content-length", std::to_string(form.size())}}, &form);
  // No length: the body goes to the session chunked, across several DATA frames.
  int32_t upload = b.Request("POST", "/upload", {}, &streamed);
  int32_t chunked = b.Request("GET", "/chunked");
  ASSERT_TRUE(Complete(b, {get, post, upload, chunked}));

  for (int32_t id : {get, post, upload}) {
    const Reply& r = b.replies[id];
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.fields.at("content-length"), "5");
    // The target's connection fields stay behind, with every field its Connection named.
    for (const char* hop : {"connection", "keep-alive", "x-hop", "transfer-encoding"})
      EXPECT_EQ(r.fields.count(hop), 0u) << hop;
  }
  EXPECT_EQ(b.replies[chunked].status, 200);
  // The fake sent no length for /chunked, so the answer carries none either.
  EXPECT_TRUE(b.replies[chunked].body == Pattern(100000));
  EXPECT_EQ(b.replies[chunked].fields.count("content-length"), 0u);

  std::map<std::string, Post> byUrl;
  for (const Post& p : Posts()) byUrl[p.url] = p;
  ASSERT_EQ(byUrl.size(), 4u);
  EXPECT_EQ(byUrl["https://site.test/hello?q=1"].method, "GET");
  EXPECT_NE(byUrl["https://site.test/hello?q=1"].bytes.find("cookie: a=1; b=2\r\n"), std::string::npos);
  const std::string& formPost = byUrl["https://site.test/form"].bytes;
  EXPECT_EQ(formPost.substr(formPost.size() - form.size()), form);
  const std::string& uploadPost = byUrl["https://site.test/upload"].bytes;
  // The upload went out without a length, yet the request sent to the fetch server states its
  // length of 200000.
  EXPECT_NE(uploadPost.find("length: 200000\r\n"), std::string::npos);
  EXPECT_TRUE(uploadPost.size() >= streamed.size() &&
              uploadPost.compare(uploadPost.size() - streamed.size(), streamed.size(), streamed) == 0);
}

TEST_F(H2Test, StreamsGoToTheFetchServerAtOnceAndWorkersKeepTheirLegs) {
  Http2Limits limits;
  limits.maxWorkers = 24;
  // Each /wait answer is held until 24 exchanges are open at once, which proves that 24 workers
  // run side by side.
  platform_.server.waitFor = 24;
  Start(limits);
  Browser b(pipe_);
  std::vector<int32_t> ids;
  for (int i = 0; i < 48; ++i) ids.push_back(b.Request("GET", "/wait"));
  ASSERT_TRUE(Complete(b, ids));
  for (int32_t id : ids) EXPECT_EQ(b.replies[id].body, "hello");
  std::lock_guard<std::mutex> hold(platform_.server.m);
  // Every worker held an exchange at once, and no more than the bound.
  EXPECT_EQ(platform_.server.maxInFlight, 24);
  // 48 exchanges over 24 legs: a worker's leg carries its next stream.
  EXPECT_EQ(platform_.server.legs, 24);
  EXPECT_EQ(platform_.server.posts.size(), 48u);
}

TEST_F(H2Test, IdleWorkersEndWithTheirLegsAndALaterBurstIsServedAfresh) {
  Http2Limits limits;
  limits.maxWorkers = 8;
  // After 100 ms without a stream, a worker ends and drops its leg.
  limits.workerIdleMs = 100;
  platform_.server.waitFor = 8;
  Start(limits);
  Browser b(pipe_);
  auto burst = [&] {
    std::vector<int32_t> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(b.Request("GET", "/wait"));
    ASSERT_TRUE(Complete(b, ids));
    for (int32_t id : ids) EXPECT_EQ(b.replies[id].body, "hello");
  };
  burst();
  {
    // The connection stays open; its workers, idle, end and drop their legs.
    std::unique_lock<std::mutex> lock(platform_.server.m);
    ASSERT_TRUE(
        platform_.server.cv.wait_for(lock, std::chrono::seconds(10), [&] { return platform_.server.legsGone == 8; }));
    EXPECT_EQ(platform_.server.legs, 8);
    // The peak is reset so the second burst is measured on its own.
    platform_.server.maxInFlight = 0;
  }
  burst();
  std::lock_guard<std::mutex> hold(platform_.server.m);
  // Eight new legs: the idle workers kept none of the old ones.
  EXPECT_EQ(platform_.server.legs, 16);
  EXPECT_EQ(platform_.server.maxInFlight, 8);
}

TEST_F(H2Test, AFailurePageArrivesAsAnHttp2Answer) {
  Start();
  Browser b(pipe_);
  int32_t id = b.Request("GET", "/unreachable");
  int32_t after = 0;
  ASSERT_TRUE(b.Pump([&] {
    // The next stream goes on on the same connection.
    if (b.replies[id].closed && after == 0) after = b.Request("GET", "/hello");
    return after != 0 && b.replies[after].closed;
  }));
  const Reply& page = b.replies[id];
  EXPECT_EQ(page.status, 502);
  EXPECT_EQ(page.fields.at("content-type").rfind("text/html", 0), 0u);
  EXPECT_NE(page.body.find("</html>"), std::string::npos);
  // The failure page states its own length, matching the bytes sent.
  EXPECT_EQ(page.fields.at("content-length"), std::to_string(page.body.size()));
  EXPECT_EQ(b.replies[after].body, "hello");
  // Logged as the HTTP/1.1 path logs it, without the site's name.
  bool logged = false;
  for (const std::string& line : platform_.log.lines) {
    logged = logged || line.find("502") != std::string::npos;
    EXPECT_EQ(line.find("site.test"), std::string::npos) << line;
  }
  EXPECT_TRUE(logged);
}

TEST_F(H2Test, ConnectionSpecificFieldsAreRefusedWithProtocolError) {
  Start();
  Browser b(pipe_);
  const Fields forbidden[] = {{{"connection", "keep-alive"}}, {{"te", "gzip"}},      {{"transfer-encoding", "chunked"}},
                              {{"upgrade", "websocket"}},     {{"keep-alive", "5"}}, {{"proxy-connection", "close"}}};
  std::vector<int32_t> ids;
  for (const Fields& f : forbidden) ids.push_back(b.Request("GET", "/hello", f));
  // The only TE value allowed, so this stream is served while the others are refused.
  int32_t fine = b.Request("GET", "/hello", {{"te", "trailers"}});
  ASSERT_TRUE(Complete(b, ids) && Complete(b, {fine}));
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(b.replies[ids[i]].error, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR)) << forbidden[i][0].first;
    EXPECT_EQ(b.replies[ids[i]].status, 0);
  }
  EXPECT_EQ(b.replies[fine].body, "hello");
  EXPECT_EQ(Posts().size(), 1u);  // only the allowed request reached the fetch server
}

TEST_F(H2Test, ResetMidAnswerEndsTheExchangeAndDropsItsLeg) {
  Start();
  Browser b(pipe_);
  int32_t big = b.Request("GET", "/big");
  // With the stream marked slow, its window fills at 65535 bytes and the proxy's worker blocks
  // mid-answer.
  b.slow.insert(big);
  ASSERT_TRUE(b.Pump([&] { return b.replies[big].body.size() >= 60000; }));
  b.Reset(big);
  ASSERT_TRUE(b.Pump([&] {
    std::lock_guard<std::mutex> hold(platform_.server.m);
    // finished == 0 means the leg was ended as not reusable, not carried over to another exchange.
    return platform_.server.posts.size() == 1 && platform_.server.posts[0].finished == 0;
  }));
  EXPECT_LT(b.replies[big].body.size(), kBig.size());
  int32_t next = b.Request("GET", "/hello");
  ASSERT_TRUE(Complete(b, {next}));
  EXPECT_EQ(b.replies[next].body, "hello");
}

TEST_F(H2Test, AnAnswerCutOffIsResetNotEnded) {
  Start();
  Browser b(pipe_);
  int32_t cut = b.Request("GET", "/cut");
  ASSERT_TRUE(Complete(b, {cut}));
  // Reset, whether or not its head went out before the leg broke.
  EXPECT_EQ(b.replies[cut].error, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_LE(b.replies[cut].body.size(), 100000u);
  int32_t next = b.Request("GET", "/hello");
  ASSERT_TRUE(Complete(b, {next}));
  EXPECT_EQ(b.replies[next].body, "hello");
}

TEST_F(H2Test, ALargeSlowStreamDoesNotStallASmallOne) {
  Start();
  Browser b(pipe_);
  int32_t big = b.Request("GET", "/big");
  b.slow.insert(big);
  ASSERT_TRUE(b.Pump([&] { return b.replies[big].body.size() >= 60000; }));
  int32_t small = b.Request("GET", "/hello");
  int32_t chunked = b.Request("GET", "/chunked");
  ASSERT_TRUE(Complete(b, {small, chunked}));
  EXPECT_EQ(b.replies[small].body, "hello");
  EXPECT_TRUE(b.replies[chunked].body == Pattern(100000));
  // The large one waits for its window, its worker for the browser.
  EXPECT_FALSE(b.replies[big].closed);
  // No more than the default initial stream window can arrive while the browser holds it shut.
  EXPECT_LE(b.replies[big].body.size(), 65535u);
  // Once the browser reads it, it arrives whole.
  b.ReadOn(big);
  ASSERT_TRUE(Complete(b, {big}));
  EXPECT_TRUE(b.replies[big].body == kBig);
}

TEST_F(H2Test, AStreamTheBrowserDoesNotReadIsResetAfterTheIdleTime) {
  Http2Limits limits;
  // With the stream's window shut, the worker may wait no more than 500 ms before it gives up.
  limits.idleMs = 500;
  Start(limits);
  Browser b(pipe_);
  int32_t big = b.Request("GET", "/big");
  b.slow.insert(big);
  // Its worker waits, then gives up: the stream is reset and its leg dropped.
  ASSERT_TRUE(b.Pump([&] { return b.replies[big].closed; }));
  EXPECT_EQ(b.replies[big].error, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_LE(b.replies[big].body.size(), 65535u);
  ASSERT_TRUE(b.Pump([&] {
    std::lock_guard<std::mutex> hold(platform_.server.m);
    return platform_.server.posts[0].finished == 0;
  }));
}

TEST_F(H2Test, AHeadOverTheLimitGets431AndTheConnectionGoesOn) {
  Start();
  Browser b(pipe_, 1 << 20);
  Fields many, large;
  // 101 small fields, and 20 fields of 4000 bytes (about 80000 in all), each draw 431, while one
  // 4000-byte field is served; the expected statuses show where the default Http2Limits fall.
  for (int i = 0; i < 101; ++i) many.push_back({"x-field-" + std::to_string(i), "1"});
  for (int i = 0; i < 20; ++i) large.push_back({"x-large-" + std::to_string(i), std::string(4000, 'v')});
  int32_t tooMany = b.Request("GET", "/hello", many);
  int32_t tooLarge = b.Request("GET", "/hello", large);
  int32_t fine = b.Request("GET", "/hello", {{"x-small", std::string(4000, 'v')}});
  ASSERT_TRUE(Complete(b, {tooMany, tooLarge, fine}));
  EXPECT_EQ(b.replies[tooMany].status, 431);
  EXPECT_EQ(b.replies[tooLarge].status, 431);
  EXPECT_EQ(b.replies[fine].body, "hello");
  EXPECT_EQ(Posts().size(), 1u);
}

TEST_F(H2Test, AnotherSiteOnTheTunnelGets421) {
  Start();
  Browser b(pipe_);
  int32_t other = b.Request("GET", "/hello", {}, nullptr, "other.test");
  int32_t otherPort = b.Request("GET", "/hello", {}, nullptr, "site.test:8443");
  // The authority matches regardless of case, and the explicit port 443 counts as the tunnel's own
  // site.
  int32_t samePort = b.Request("GET", "/hello", {}, nullptr, "SITE.test:443");
  ASSERT_TRUE(Complete(b, {other, otherPort, samePort}));
  EXPECT_EQ(b.replies[other].status, 421);
  EXPECT_EQ(b.replies[otherPort].status, 421);
  EXPECT_EQ(b.replies[samePort].body, "hello");
  EXPECT_EQ(Posts().size(), 1u);
}

TEST_F(H2Test, GarbageInsteadOfThePrefaceEndsTheConnectionWithGoaway) {
  Start();
  Browser b(pipe_);
  // The queued client preface has not been sent yet, so the proxy reads this HTTP/1.1 text where
  // the preface should be.
  b.WriteRaw("GET / HTTP/1.1\r\nHost: site.test\r\n\r\n");
  // The browser's session reads the proxy's frames: SETTINGS, then GOAWAY.
  ASSERT_TRUE(b.Pump([&] { return b.goaway && Ended(); }));
  EXPECT_EQ(b.goawayError, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
  EXPECT_TRUE(Posts().empty());
}

TEST_F(H2Test, AnIdleConnectionEndsWithGoaway) {
  Http2Limits limits;
  // Once the only stream is done and 300 ms pass with no new one, the proxy ends the connection
  // with a GOAWAY carrying NO_ERROR.
  limits.idleMs = 300;
  Start(limits);
  Browser b(pipe_);
  int32_t id = b.Request("GET", "/hello");
  ASSERT_TRUE(Complete(b, {id}));
  ASSERT_TRUE(b.Pump([&] { return b.goaway && Ended(); }));
  EXPECT_EQ(b.goawayError, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
}

}  // namespace
