// The request path of one browser connection as named steps: read the
// request, check it, route it (to the fetch client, the HTTPS tunnel or the
// proxy's own pages), conclude. A step that fails records why and returns
// false; Conclude is the one way out, where the failure is logged, the
// browser gets its page, and whether the connection goes on is decided.
#include "package/proxy/session/session.h"

#include <algorithm>

#include "common/ascii_case.h"
#include "common/hex.h"
#include "package/proxy/fetch/channel_policy.h"
#include "package/proxy/http/body_framing.h"
#include "package/proxy/http/message_head.h"
#include "package/proxy/http/relay.h"
#include "package/proxy/http/request_target.h"
#include "package/proxy/http/uri.h"
#include "package/proxy/session/client_input.h"
#include "package/proxy/session/h2_connection.h"
#include "package/proxy/session/https_requests.h"
#include "package/proxy/session/local_pages.h"
#include "package/proxy/session/log_sites.h"
#include "package/proxy/session/proxy_pages.h"
#include "package/proxy/session/response_writer.h"

namespace proxy {
namespace {

// The same limits as the fetch server's: a head the proxy takes, it can pass on.
const HeadLimits kBrowserHeadLimits{};

const std::string kBodyTooSlow =
    "the request body stalled or arrived slower than " + std::to_string(kBodyMinBytesPerSecond / 1024) + " KB/s";

enum class Next { kContinue, kClose, kPark };
enum class Route { kFetch, kConnect, kLocalPage };

// How far an exchange has come, as one value that only moves forward: what
// has been taken from the browser, and whether the answer went out and leaves
// the connection open. (Whether an exchange with the fetch server is open is
// the fetch client's to know.)
enum class Stage {
  kReadingHead,      // no whole request head (yet)
  kParked,           // the browser paused within the head: its bytes wait in the input
  kReadingBody,      // the head is in; body bytes are still with the browser
  kRequestRead,      // the head and the whole body are taken
  kAnswered,         // the answer went out whole and its framing leaves the connection open
  kAnsweredClosing,  // the answer went out, and its framing ends the connection
};

// One request and what became of it.
struct Exchange {
  explicit Exchange(SpillFiles& files) : spool(files) {}

  RequestHead request;
  RequestTarget target;  // parsed once; inside a tunnel, the https:// URL it stands for
  BodyFraming framing;
  Route route = Route::kFetch;
  LocalPage localPage = LocalPage::kNone;
  std::string url;  // the target as the fetch server gets it
  bool wantsClose = false;
  bool headOnly = false;
  Stage stage = Stage::kReadingHead;
  BodySpool spool;  // a chunked body, gathered
  Failure failure;
};

bool Fail(Exchange& ex, Failure failure) {
  ex.failure = std::move(failure);
  return false;
}

bool Fail(Exchange& ex, Fault fault, std::string detail) { return Fail(ex, Failure{fault, std::move(detail), {}}); }

// The one place that decides whether the connection carries the next
// request: only when the request was taken whole, the browser did not ask
// to close, and the answer (`answerLeavesOpen`) does not end it.
Next After(const Exchange& ex, bool answerLeavesOpen) {
  bool goesOn = answerLeavesOpen && !ex.wantsClose && ex.stage >= Stage::kRequestRead;
  return goesOn ? Next::kContinue : Next::kClose;
}

// Where a request went, for the log: scheme, host and port only (paths and
// queries can carry private data).
std::string LogTarget(const Exchange& ex, const std::string& tunnelHost) {
  if (ex.request.method.empty()) return "a request";
  std::string where;
  const UrlParts& url = ex.target.parts;
  if (ex.route == Route::kConnect) {
    where = ex.request.target;
  } else if (ex.target.form == RequestTarget::Form::kAbsolute) {
    where = url.scheme + "://" + url.host + ":" + std::to_string(url.port);
  } else if (!tunnelHost.empty()) {
    where = "https://" + tunnelHost;
  } else {
    where = "(no valid target)";
  }
  return ex.request.method + " " + where;
}

// Every name of a site that a failure line could carry: the target's host,
// the tunnel's, a CONNECT target and a Host field as written.
std::vector<std::string> SiteNames(const Exchange& ex, const std::string& tunnelHost) {
  std::vector<std::string> names = {tunnelHost};
  if (ex.target.form == RequestTarget::Form::kAbsolute) names.push_back(ex.target.parts.host);
  if (ex.route == Route::kConnect) names.push_back(ex.request.target);
  if (const std::string* host = FindHeader(ex.request.headers, "host")) names.emplace_back(TrimOws(*host));
  return names;
}

}  // namespace

class Session {
 public:
  Session(std::unique_ptr<ClientStream> client, const ProxyConfig& config, SessionPlatform& platform,
          uint32_t parkAfterMs)
      : client_(std::move(client)),
        config_(config),
        platform_(platform),
        input_(platform.Buffers(), [&platform] { return platform.TickMs(); }),
        parkAfterMs_(parkAfterMs),
        fetch_(config, platform) {
    input_.HeadBegan(platform.TickMs());
  }

  BrowserSession::Stop Run() {
    for (;;) {
      // Between requests with nothing at hand: a quiet browser may wait
      // without this thread.
      if (parkAfterMs_ > 0 && input_.PendingBytes() == 0 && !client_->WaitReadable(parkAfterMs_))
        return BrowserSession::Stop::kIdle;
      Next next = ServeOne();
      if (next == Next::kPark) return BrowserSession::Stop::kIdle;
      if (next == Next::kClose) break;
      input_.Settle();
    }
    client_->EndSending();
    return BrowserSession::Stop::kEnded;
  }

  uint64_t HeadDeadline() const { return input_.HeadDeadline(); }

 private:
  Next ServeOne() {
    Exchange ex(platform_);
    if (ReadRequest(ex) && CheckRequest(ex)) {
      switch (ex.route) {
        case Route::kConnect: OpenTunnel(ex); break;
        case Route::kLocalPage: ServeLocalPage(ex); break;
        case Route::kFetch: GatherBody(ex) && SendToFetchServer(ex) && RelayAnswer(ex); break;
      }
    }
    return Conclude(ex);
  }

  // ---- read and check ----

  bool ReadRequest(Exchange& ex) {
    std::string error;
    ReadEnd end = input_.ReadHead(*client_, kBrowserHeadLimits, ex.request, error, parkAfterMs_);
    // Parsed here once, whatever comes next: even a head refused further on
    // names its target in the log.
    ex.target = ParseRequestTarget(ex.request.target);
    switch (end) {
      case ReadEnd::kOk: return true;
      case ReadEnd::kIdle: return Fail(ex, Fault::kBrowserLeft, {});  // a kept-alive connection ends: nothing to say
      case ReadEnd::kQuiet: ex.stage = Stage::kParked; return false;
      case ReadEnd::kBad: return Fail(ex, Fault::kBadRequest, error);
      case ReadEnd::kTimeout:
        return Fail(ex, Fault::kRequestTimeout,
                    "the request head did not arrive whole within " + std::to_string(kHeadDeadlineMs / 1000) + " s");
      default: return Fail(ex, Fault::kBrowserLeft, "the browser left within a request head");
    }
  }

  bool CheckRequest(Exchange& ex) {
    const RequestHead& req = ex.request;
    std::string error;
    if (!RequestBodyFraming(req, ex.framing, error)) return Fail(ex, Fault::kBadRequest, error);
    ex.wantsClose = ClientWantsClose(req);
    ex.headOnly = EqualsNoCase(req.method, "HEAD");
    ex.stage = ex.framing.kind == BodyKind::kNone ? Stage::kRequestRead : Stage::kReadingBody;
    if (EqualsNoCase(req.method, "CONNECT")) {
      ex.route = Route::kConnect;
      if (ex.framing.kind != BodyKind::kNone) return Fail(ex, Fault::kBadRequest, "a CONNECT request carries no body");
      return true;
    }
    // A protocol switch needs a two-way byte stream to the target, which a
    // fetch server answering one request at a time cannot give. An offer of
    // HTTP/2 (h2c) alone is only dropped, like every hop-by-hop field: the
    // request still gets its HTTP/1.1 answer.
    std::vector<std::string> upgrades = HeaderTokens(req.headers, "upgrade");
    bool onlyH2c = std::all_of(upgrades.begin(), upgrades.end(), [](const std::string& t) { return t == "h2c"; });
    if (const std::string* upgrade = FindHeader(req.headers, "upgrade"); upgrade && !onlyH2c) {
      return Fail(ex, Fault::kUpgrade,
                  "this proxy passes every request through a fetch server, one request at a time; WebSocket and "
                  "other protocol upgrades (Upgrade: " +
                      *upgrade + ") cannot pass through it");
    }
    if (tunnel_.IsOpen()) {
      if (!tunnel_.Resolve(ex.target, req.target, ex.url, error)) return Fail(ex, Fault::kBadRequest, error);
    } else {
      const std::string* host = FindHeader(req.headers, "host");
      ex.localPage = FindLocalPage(ex.target, host ? *host : std::string(), config_.listenIp, config_.listenPort);
      if (ex.localPage != LocalPage::kNone) {
        ex.route = Route::kLocalPage;
        return true;
      }
      if (ex.target.form == RequestTarget::Form::kOrigin)
        return Fail(ex, Fault::kNotProxyRequest,
                    "this is a proxy: set it as the browser's HTTP proxy and request full URLs");
      if (ex.target.form != RequestTarget::Form::kAbsolute)
        return Fail(ex, Fault::kBadRequest, "the request target is not an absolute http:// URL");
      ex.url = req.target;
    }
    // Decrypted HTTPS goes on only where the leg to the fetch server keeps
    // it from the network: a sealed channel or an https:// fetch server.
    if (ex.target.parts.scheme == "https" && !ChannelCarriesHttps(config_)) {
      return Fail(ex, Fault::kHttpsNotCarried,
                  "the proxy decrypts HTTPS and sends it on to the fetch server; this channel is neither sealed "
                  "(its address has no #key=) nor an https:// fetch server, so passwords and cookies would cross "
                  "the network in the clear. Choose a sealed or an https:// channel; plain http:// sites still work");
    }
    if (const std::string* expect = FindHeader(req.headers, "expect")) {
      if (!EqualsNoCase(TrimOws(*expect), "100-continue"))
        return Fail(ex, Fault::kExpectation, "unsupported Expect value");
    }
    return true;
  }

  // ---- the routes ----

  // CONNECT: the requests inside are served like plain ones, with https://
  // URLs; over HTTP/2, each stream by a session of its own (h2_connection.h),
  // and the connection ends with the HTTP/2 connection.
  bool OpenTunnel(Exchange& ex) {
    if (!tunnel_.Open(ex.target, ex.request.target, platform_.Https(), client_, input_, ex.failure)) return false;
    ex.stage = Stage::kAnswered;
    if (tunnel_.Http2()) {
      ServeHttp2(*client_, tunnel_.Host(), tunnel_.Port(), config_, platform_);
      ex.stage = Stage::kAnsweredClosing;
    }
    return true;
  }

  bool ServeLocalPage(Exchange& ex) {
    bool close = After(ex, true) == Next::kClose;
    if (!proxy::ServeLocalPage(ex.localPage, ex.request, close, config_, platform_.Https(), *client_, ex.failure))
      return false;
    ex.stage = Stage::kAnswered;
    return true;
  }

  // Answers Expect: 100-continue, and gathers a chunked body first (memory,
  // then a temporary file): the envelope states the length before the body.
  bool GatherBody(Exchange& ex) {
    if (ex.framing.kind != BodyKind::kNone && FindHeader(ex.request.headers, "expect")) {
      if (!client_->Send("HTTP/1.1 100 Continue\r\n\r\n"))
        return Fail(ex, Fault::kBrowserLeft, "the browser left before sending the request body");
    }
    if (ex.framing.kind != BodyKind::kChunked) return true;
    std::string error;
    ReadEnd r = input_.ReadChunked(
        *client_, [&](const char* p, size_t n) { return ex.spool.Append(p, n); }, error);
    switch (r) {
      case ReadEnd::kOk: ex.stage = Stage::kRequestRead; return true;
      case ReadEnd::kStopped:
        return Fail(ex, Fault::kBodyTooLarge,
                    "a chunked request body may hold at most 1 GB (and must fit in the temporary folder)");
      case ReadEnd::kBad: return Fail(ex, Fault::kBadRequest, error);
      case ReadEnd::kTimeout: return Fail(ex, Fault::kRequestTimeout, kBodyTooSlow);
      default: return Fail(ex, Fault::kBrowserLeft, "the browser left while sending the request body");
    }
  }

  // The envelope goes out with the body bytes at hand; the rest of the body
  // follows as the browser sends it (or from the gathered chunked body).
  bool SendToFetchServer(Exchange& ex) {
    if (!config_.fetchServerValid) {
      return Fail(
          ex, Fault::kNoFetchServer,
          "proxy.ini names no usable fetch server (section php, key fetchserver): \"" + config_.fetchServer + "\"");
    }
    bool chunked = ex.framing.kind == BodyKind::kChunked;
    uint64_t length = chunked ? ex.spool.size() : ex.framing.length;
    std::string_view atHand = !chunked              ? input_.TakeAtHand(length)
                              : ex.spool.InMemory() ? std::string_view(ex.spool.memory())
                                                    : std::string_view();
    bool sent = fetch_.Begin(ex.request.method, ex.url, FetchHeaders(ex.request), length, atHand) &&
                (fetch_.BodyLeft() == 0 || (chunked ? SendSpooledBody(ex) : StreamBody(ex)));
    // Every body byte went to the fetch client: none is left with the browser.
    if (fetch_.BodyLeft() == 0) ex.stage = Stage::kRequestRead;
    if (sent) return true;
    return ex.failure.fault == Fault::kNone ? FetchFailed(ex) : false;
  }

  bool StreamBody(Exchange& ex) {
    bool sent = true;
    ReadEnd r = input_.ReadBody(*client_, fetch_.BodyLeft(), [&](const char* p, size_t n) {
      sent = fetch_.SendBody(p, n);
      return sent;
    });
    if (!sent) return false;  // the fetch client says why
    if (r == ReadEnd::kTimeout) return Fail(ex, Fault::kRequestTimeout, kBodyTooSlow);
    if (r != ReadEnd::kOk) return Fail(ex, Fault::kBrowserLeft, "the browser left while sending the request body");
    return true;
  }

  bool SendSpooledBody(Exchange& ex) {
    if (!ex.spool.Rewind()) return Fail(ex, Fault::kInternal, "the gathered request body cannot be read");
    BufferLease buffer = platform_.Buffers().Take();
    while (fetch_.BodyLeft() > 0) {
      size_t got =
          ex.spool.Read(buffer.data(), static_cast<size_t>(std::min<uint64_t>(fetch_.BodyLeft(), buffer.size())));
      if (got == 0) return Fail(ex, Fault::kInternal, "the gathered request body cannot be read");
      if (!fetch_.SendBody(buffer.data(), got)) return false;  // the fetch client says why
      buffer.GrowIfFilled(got);
    }
    return true;
  }

  bool RelayAnswer(Exchange& ex) {
    FetchAnswer answer;
    if (!fetch_.ReceiveAnswer(answer)) return FetchFailed(ex);
    switch (answer.kind) {
      case AnswerKind::kEnvelope: return RelayEnvelope(ex);
      case AnswerKind::kForeign:
        return Fail(ex, DescribeForeignAnswer(answer.status, answer.contentType, config_.fetchUrl.host));
      default: break;
    }
    // The fetch server said no (wrong password, replay, forbidden target)
    // or could not fetch: its short text explains why.
    if (answer.status == 504) return Fail(ex, Fault::kTargetTimeout, answer.reason);
    if (answer.kind == AnswerKind::kRefused) return Fail(ex, DescribeRefusal(answer.status, answer.reason));
    return Fail(ex, Fault::kTargetFailed, answer.reason);
  }

  bool RelayEnvelope(Exchange& ex) {
    ResponseWriter writer(*client_, ex.request, ex.wantsClose);
    for (;;) {
      FetchClient::Step step = fetch_.StreamAnswer(writer);
      if (step == FetchClient::Step::kBroke) {
        if (writer.BrowserLeft()) return Fail(ex, Fault::kBrowserLeft, "the browser left while the answer streamed");
        return AnswerBroke(ex, writer, writer.error().empty() ? fetch_.Error() : writer.error());
      }
      bool last = step == FetchClient::Step::kLast;
      if (fetch_.Decoder().HeadSeen() && !writer.Flush(last))
        return Fail(ex, Fault::kBrowserLeft, "the browser left while the answer streamed");
      if (last) break;
    }
    fetch_.Finish(true);
    ex.stage = writer.Complete() && !writer.plan().close ? Stage::kAnswered : Stage::kAnsweredClosing;
    return true;
  }

  // An answer under way can only be cut off; before its head went out the
  // browser gets a page.
  bool AnswerBroke(Exchange& ex, const ResponseWriter& writer, std::string why) {
    const EnvelopeDecoder& decoder = fetch_.Decoder();
    if (writer.HeadSent()) return Fail(ex, Fault::kCutOff, std::move(why));
    if (decoder.Done() && !decoder.EndOk()) return Fail(ex, Fault::kTargetFailed, decoder.EndError());
    return Fail(ex, fetch_.TimedOut() ? Fault::kFetchTimeout : Fault::kFetchFailed, std::move(why));
  }

  // What the fetch client's failure means for the browser.
  bool FetchFailed(Exchange& ex) {
    const std::string& why = fetch_.Error();
    switch (fetch_.Fault()) {
      case FetchFault::kInternal: return Fail(ex, Fault::kInternal, why);
      case FetchFault::kUnreachable: return Fail(ex, Fault::kFetchUnreachable, why);
      case FetchFault::kLost: return Fail(ex, Fault::kFetchLost, why);
      case FetchFault::kTimeout: return Fail(ex, Fault::kFetchTimeout, why);
      case FetchFault::kNotSealed:
        return Fail(ex, Failure{Fault::kNotFetchServer, why,
                                Utf8(u8"频道没有按取回服务器应答：频道地址中的密钥不对，或者这个地址上不是取回服务器。"
                                     u8"请换一个频道，或请频道管理员核对地址和密钥。")});
      default: return Fail(ex, Fault::kFetchFailed, why);
    }
  }

  // ---- the one way out ----

  Next Conclude(Exchange& ex) {
    if (ex.stage == Stage::kParked) return Next::kPark;
    if (ex.failure.fault == Fault::kNone) return After(ex, ex.stage == Stage::kAnswered);
    fetch_.Finish(false);
    const FaultPage& page = PageFor(ex.failure.fault);
    if (ex.failure.fault != Fault::kBrowserLeft || !ex.failure.detail.empty()) {
      std::string line = LogTarget(ex, tunnel_.Host()) + ": ";
      line += page.status ? std::to_string(page.status) + " " + page.englishTitle
                          : std::string(ex.failure.fault == Fault::kCutOff ? "answer cut off" : "dropped");
      if (!ex.failure.detail.empty()) line += ": " + ex.failure.detail;
      platform_.Log().Write(config_.logHosts ? line : HideSites(std::move(line), SiteNames(ex, tunnel_.Host())));
    }
    if (page.status == 0) return Next::kClose;
    Next next = After(ex, !page.closes);
    if (!client_->Send(ProxyPage(ex.failure, next == Next::kClose, ex.headOnly))) return Next::kClose;
    return next;
  }

  std::unique_ptr<ClientStream> client_;
  const ProxyConfig& config_;
  SessionPlatform& platform_;
  ClientInput input_;
  uint32_t parkAfterMs_;
  FetchClient fetch_;   // the leg to the fetch server lasts as long as the connection
  HttpsTunnel tunnel_;  // open once CONNECT has brought up TLS
};

BrowserSession::BrowserSession(std::unique_ptr<ClientStream> client, const ProxyConfig& config,
                               SessionPlatform& platform, uint32_t parkAfterMs)
    : session_(std::make_unique<Session>(std::move(client), config, platform, parkAfterMs)) {}

BrowserSession::~BrowserSession() = default;

BrowserSession::Stop BrowserSession::Run() { return session_->Run(); }

uint64_t BrowserSession::HeadDeadline() const { return session_->HeadDeadline(); }

}  // namespace proxy
