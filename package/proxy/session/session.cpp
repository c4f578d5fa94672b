// The request path of one browser connection as named steps: read the
// request, check it, gather its body, send it to the fetch server, relay the
// answer. A step that fails records why and returns false; Conclude is the
// one way out, where the failure is logged and the browser gets its page.
#include "package/proxy/session/session.h"

#include <algorithm>
#include <optional>

#include "common/hex.h"
#include "package/proxy/fetch/channel_policy.h"
#include "package/proxy/fetch/envelope.h"
#include "package/proxy/fetch/hmac.h"
#include "package/proxy/http/relay.h"
#include "package/proxy/session/client_input.h"
#include "package/proxy/session/https_requests.h"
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

// One request and what became of it.
struct Exchange {
  explicit Exchange(SpillFiles& files) : spool(files) {}

  RequestHead request;
  BodyFraming framing;
  Route route = Route::kFetch;
  LocalPage localPage = LocalPage::kNone;
  std::string url;  // the target as the fetch server gets it
  bool wantsClose = false;
  bool headOnly = false;
  bool requestRead = false;   // the head and the whole body are taken from the browser
  bool upstreamBusy = false;  // an exchange with the fetch server is open
  bool keepOpen = false;      // after success: the connection can carry the next request
  bool parked = false;        // the browser paused within the head: its bytes wait in the input
  BodySpool spool;            // a chunked body, gathered
  Failure failure;
};

bool Fail(Exchange& ex, Failure failure) {
  ex.failure = std::move(failure);
  return false;
}

bool Fail(Exchange& ex, Fault fault, std::string detail) { return Fail(ex, Failure{fault, std::move(detail), {}}); }

// Where a request went, for the log: scheme, host and port only (paths and
// queries can carry private data).
std::string LogTarget(const Exchange& ex, const std::string& tunnelHost) {
  if (ex.request.method.empty()) return "a request";
  std::string where;
  UrlParts url;
  if (ex.route == Route::kConnect) {
    where = ex.request.target;
  } else if ((!ex.url.empty() && ParseAbsoluteUrl(ex.url, url)) || ParseAbsoluteUrl(ex.request.target, url)) {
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
  UrlParts url;
  if ((!ex.url.empty() && ParseAbsoluteUrl(ex.url, url)) || ParseAbsoluteUrl(ex.request.target, url))
    names.push_back(url.host);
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
        parkAfterMs_(parkAfterMs) {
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

  // ---- the steps ----

  bool ReadRequest(Exchange& ex) {
    std::string error;
    switch (input_.ReadHead(*client_, kBrowserHeadLimits, ex.request, error, parkAfterMs_)) {
      case ReadEnd::kOk: return true;
      case ReadEnd::kIdle: return Fail(ex, Fault::kBrowserLeft, {});  // a kept-alive connection ends: nothing to say
      case ReadEnd::kQuiet: ex.parked = true; return false;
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
    ex.requestRead = ex.framing.kind == BodyKind::kNone;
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
    if (!tunnelHost_.empty()) {
      if (!TunnelRequestUrl(req.target, tunnelHost_, tunnelPort_, ex.url, error))
        return Fail(ex, Fault::kBadRequest, error);
    } else {
      const std::string* host = FindHeader(req.headers, "host");
      ex.localPage = FindLocalPage(req.target, host ? *host : std::string(), config_.listenIp, config_.listenPort);
      if (ex.localPage != LocalPage::kNone) {
        ex.route = Route::kLocalPage;
        return true;
      }
      UrlParts url;
      if (!ParseAbsoluteUrl(req.target, url)) {
        if (req.target.empty() || req.target[0] == '/')
          return Fail(ex, Fault::kNotProxyRequest,
                      "this is a proxy: set it as the browser's HTTP proxy and request full URLs");
        return Fail(ex, Fault::kBadRequest, "the request target is not an absolute http:// URL");
      }
      ex.url = req.target;
    }
    // Decrypted HTTPS goes on only where the leg to the fetch server keeps
    // it from the network: a sealed channel or an https:// fetch server.
    if (EqualsNoCase(std::string_view(ex.url).substr(0, 8), "https://") && !ChannelCarriesHttps(config_)) {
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
      case ReadEnd::kOk: ex.requestRead = true; return true;
      case ReadEnd::kStopped:
        return Fail(ex, Fault::kBodyTooLarge,
                    "a chunked request body may hold at most 1 GB (and must fit in the temporary folder)");
      case ReadEnd::kBad: return Fail(ex, Fault::kBadRequest, error);
      case ReadEnd::kTimeout: return Fail(ex, Fault::kRequestTimeout, kBodyTooSlow);
      default: return Fail(ex, Fault::kBrowserLeft, "the browser left while sending the request body");
    }
  }

  bool SendToFetchServer(Exchange& ex) {
    if (!config_.fetchServerValid) {
      return Fail(
          ex, Fault::kNoFetchServer,
          "proxy.ini names no usable fetch server (section php, key fetchserver): \"" + config_.fetchServer + "\"");
    }
    FetchRequest fr;
    fr.method = ex.request.method;
    fr.url = ex.url;
    fr.time = platform_.Now();
    unsigned char nonce[16];
    if (!platform_.Random(nonce, sizeof nonce)) return Fail(ex, Fault::kInternal, "no random numbers");
    fr.nonce = HexEncode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
    bool chunked = ex.framing.kind == BodyKind::kChunked;
    fr.bodyLength = chunked ? ex.spool.size() : ex.framing.length;
    fr.authenticated = !config_.password.empty();
    fr.headers = FetchHeaders(ex.request);
    std::string first = BuildEnvelopeHead(fr);
    uint64_t total = EnvelopeLength(first.size(), fr);

    std::optional<HmacSha256> mac;
    if (fr.authenticated) {
      mac.emplace(config_.password);
      if (!mac->Ok()) return Fail(ex, Fault::kInternal, "HMAC-SHA256 unavailable");
      mac->Update(first.data(), first.size());
    }
    auto sign = [&](const char* p, size_t n) {
      if (mac) mac->Update(p, n);
    };

    // The first send carries the envelope head and the body bytes at hand.
    uint64_t bodyLeft = fr.bodyLength;
    std::string_view atHand = chunked ? std::string_view(ex.spool.memory()) : input_.TakeAtHand(bodyLeft);
    if (!chunked || ex.spool.InMemory()) {
      sign(atHand.data(), atHand.size());
      first.append(atHand);
      bodyLeft -= atHand.size();
    }
    if (bodyLeft == 0 && !chunked) ex.requestRead = true;
    if (mac && bodyLeft == 0) first += mac->FinalHex();

    if (!upstream_) upstream_ = platform_.NewUpstream();
    ex.upstreamBusy = true;
    if (upstream_->Begin(first, total, IsIdempotentMethod(fr.method)) != UpResult::kOk)
      return Fail(ex, Fault::kFetchUnreachable, upstream_->Error());
    if (bodyLeft == 0) return true;

    bool sent = true;
    auto forward = [&](const char* p, size_t n) {
      sign(p, n);
      sent = upstream_->Write(p, n) == UpResult::kOk;
      return sent;
    };
    if (chunked) {
      if (!SendSpooledBody(ex, forward)) return false;
    } else {
      ReadEnd r = input_.ReadBody(*client_, bodyLeft, forward);
      if (!sent) return Fail(ex, Fault::kFetchLost, upstream_->Error());
      if (r == ReadEnd::kTimeout) return Fail(ex, Fault::kRequestTimeout, kBodyTooSlow);
      if (r != ReadEnd::kOk) return Fail(ex, Fault::kBrowserLeft, "the browser left while sending the request body");
      ex.requestRead = true;
    }
    if (mac) {
      std::string hex = mac->FinalHex();
      if (upstream_->Write(hex.data(), hex.size()) != UpResult::kOk)
        return Fail(ex, Fault::kFetchLost, upstream_->Error());
    }
    return true;
  }

  template <typename Forward>
  bool SendSpooledBody(Exchange& ex, Forward& forward) {
    if (!ex.spool.Rewind()) return Fail(ex, Fault::kInternal, "the gathered request body cannot be read");
    BufferLease buffer = platform_.Buffers().Take();
    for (uint64_t left = ex.spool.size(); left > 0;) {
      size_t got = ex.spool.Read(buffer.data(), static_cast<size_t>(std::min<uint64_t>(left, buffer.size())));
      if (got == 0) return Fail(ex, Fault::kInternal, "the gathered request body cannot be read");
      if (!forward(buffer.data(), got)) return Fail(ex, Fault::kFetchLost, upstream_->Error());
      left -= got;
      buffer.GrowIfFilled(got);
    }
    return true;
  }

  bool RelayAnswer(Exchange& ex) {
    OuterHead outer;
    UpResult ur = upstream_->ReceiveHead(outer);
    if (ur == UpResult::kTimeout) return Fail(ex, Fault::kFetchTimeout, upstream_->Error());
    if (ur == UpResult::kNotSealed)
      return Fail(ex, Failure{Fault::kNotFetchServer, upstream_->Error(),
                              Utf8(u8"频道没有按取回服务器应答：频道地址中的密钥不对，或者这个地址上不是取回服务器。"
                                   u8"请换一个频道，或请频道管理员核对地址和密钥。")});
    if (ur != UpResult::kOk) return Fail(ex, Fault::kFetchFailed, upstream_->Error());
    bool isEnvelope =
        outer.status == 200 && outer.contentType.compare(0, kEnvelopeContentType.size(), kEnvelopeContentType) == 0;
    if (!isEnvelope) return ExplainOtherAnswer(ex, outer);
    return RelayEnvelope(ex);
  }

  // The fetch server said no (wrong password, replay, forbidden target) or
  // could not fetch: its short text explains why. Without its marker the
  // answer came from the web server in front of it.
  bool ExplainOtherAnswer(Exchange& ex, const OuterHead& outer) {
    bool fromFetchServer = EqualsNoCase(outer.fetchMarker, "refused") || EqualsNoCase(outer.fetchMarker, "error");
    if (!fromFetchServer)
      return Fail(ex, DescribeForeignAnswer(outer.status, outer.contentType, config_.fetchUrl.host));
    std::string text;
    for (int i = 0; i < 64 && text.size() < 2048; ++i) {
      const char* p = nullptr;
      size_t n = 0;
      if (upstream_->Read(p, n) != UpResult::kOk || n == 0) break;
      text.append(p, std::min<size_t>(n, 2048 - text.size()));
    }
    std::string reason(TrimOws(text));
    for (char& c : reason)
      if (c == '\r' || c == '\n') c = ' ';
    while (!reason.empty() && reason.back() == ' ') reason.pop_back();
    if (outer.status == 504) return Fail(ex, Fault::kTargetTimeout, reason);
    if (EqualsNoCase(outer.fetchMarker, "refused")) return Fail(ex, DescribeRefusal(outer.status, reason));
    return Fail(ex, Fault::kTargetFailed, reason);
  }

  bool RelayEnvelope(Exchange& ex) {
    ResponseWriter writer(*client_, ex.request, ex.wantsClose);
    EnvelopeDecoder decoder;
    for (;;) {
      const char* p = nullptr;
      size_t n = 0;
      UpResult ur = upstream_->Read(p, n);
      if (ur != UpResult::kOk) return AnswerBroke(ex, writer, decoder, ur == UpResult::kTimeout, upstream_->Error());
      if (n == 0) {
        if (decoder.Done()) break;
        return AnswerBroke(ex, writer, decoder, false, "the fetch server's answer ended early");
      }
      if (decoder.Done())
        return AnswerBroke(ex, writer, decoder, false, "the fetch server sent data after the end of the answer");
      if (!decoder.Feed(p, n, writer)) {
        if (writer.BrowserLeft()) return Fail(ex, Fault::kBrowserLeft, "the browser left while the answer streamed");
        return AnswerBroke(ex, writer, decoder, false, writer.error().empty() ? decoder.Error() : writer.error());
      }
      if (decoder.Done() && !decoder.EndOk())
        return AnswerBroke(ex, writer, decoder, false, "the target's answer broke off: " + decoder.EndError());
      bool last = decoder.Done();
      if (decoder.HeadSeen() && !writer.Flush(last))
        return Fail(ex, Fault::kBrowserLeft, "the browser left while the answer streamed");
      if (last) break;  // the rest of the outer answer is only framing
    }
    upstream_->Finish(true);
    ex.upstreamBusy = false;
    ex.keepOpen = writer.Complete() && !writer.plan().close;
    return true;
  }

  // An answer under way can only be cut off; before its head went out the
  // browser gets a page.
  bool AnswerBroke(Exchange& ex, const ResponseWriter& writer, const EnvelopeDecoder& decoder, bool timedOut,
                   std::string why) {
    if (writer.HeadSent()) return Fail(ex, Fault::kCutOff, std::move(why));
    if (decoder.Done() && !decoder.EndOk()) return Fail(ex, Fault::kTargetFailed, decoder.EndError());
    return Fail(ex, timedOut ? Fault::kFetchTimeout : Fault::kFetchFailed, std::move(why));
  }

  // CONNECT: 200, then TLS towards the browser with a certificate for the
  // host from the local CA; the requests inside are served like plain ones,
  // with https:// URLs.
  bool OpenTunnel(Exchange& ex) {
    if (!tunnelHost_.empty()) return Fail(ex, Fault::kBadRequest, "CONNECT inside a tunnel");
    std::string host, error;
    uint16_t port = 0;
    if (!ParseConnectTarget(ex.request.target, host, port))
      return Fail(ex, Fault::kBadRequest, "CONNECT needs host:port, not \"" + ex.request.target + "\"");
    HttpsEnd* https = platform_.Https();
    if (!https || !https->Ca()) {
      return Fail(ex, Fault::kHttpsUnavailable,
                  "the proxy has no local certificate authority: " + (https ? https->Problem() : std::string("none")));
    }
    std::unique_ptr<TlsSite> site = https->Site(host, error);
    if (!site) return Fail(ex, Fault::kBadRequest, error);
    if (!client_->Send("HTTP/1.1 200 Connection established\r\n\r\n"))
      return Fail(ex, Fault::kBrowserLeft, "the browser left before TLS began");
    // Whatever the browser sent behind the CONNECT head is the start of TLS.
    switch (site->Accept(client_, input_.TakePending(), error)) {
      case TlsStart::kOk: break;
      case TlsStart::kNotTls:
        return Fail(ex, Fault::kNotTls,
                    "this proxy passes every request through a fetch server, so after CONNECT it takes only TLS "
                    "(https://); other protocols, such as plain WebSocket (ws://), cannot pass through it");
      default: return Fail(ex, Fault::kBrowserLeft, "TLS with the browser failed (certificate refused?): " + error);
    }
    tunnelHost_ = host;
    tunnelPort_ = port;
    ex.keepOpen = true;
    return true;
  }

  // The local CA's certificate and the page on trusting it.
  bool ServeLocalPage(Exchange& ex) {
    if (!ex.headOnly && !EqualsNoCase(ex.request.method, "GET"))
      return Fail(ex, Fault::kMethodNotAllowed, "only GET and HEAD");
    HttpsEnd* https = platform_.Https();
    const LocalCaView* ca = https ? https->Ca() : nullptr;
    if (!ca) return Fail(ex, Fault::kNoLocalCa, https ? https->Problem() : std::string("none"));
    bool close = ex.wantsClose || !ex.requestRead;
    std::string listen = config_.listenIp + ":" + std::to_string(config_.listenPort);
    std::string response = ex.localPage == LocalPage::kCaCert
                               ? CaCertResponse(ca->certPem, ex.headOnly, close)
                               : CaHelpResponse(listen, ca->fingerprint, ca->folder, ex.headOnly, close);
    if (!client_->Send(response)) return Fail(ex, Fault::kBrowserLeft, "the browser left");
    ex.keepOpen = !close;
    return true;
  }

  // ---- the one way out ----

  Next Conclude(Exchange& ex) {
    if (ex.parked) return Next::kPark;
    if (ex.failure.fault == Fault::kNone) return ex.keepOpen && !ex.wantsClose ? Next::kContinue : Next::kClose;
    if (ex.upstreamBusy) upstream_->Finish(false);
    const FaultPage& page = PageFor(ex.failure.fault);
    if (ex.failure.fault != Fault::kBrowserLeft || !ex.failure.detail.empty()) {
      std::string line = LogTarget(ex, tunnelHost_) + ": ";
      line += page.status ? std::to_string(page.status) + " " + page.englishTitle
                          : std::string(ex.failure.fault == Fault::kCutOff ? "answer cut off" : "dropped");
      if (!ex.failure.detail.empty()) line += ": " + ex.failure.detail;
      platform_.Log().Write(config_.logHosts ? line : HideSites(std::move(line), SiteNames(ex, tunnelHost_)));
    }
    if (page.status == 0) return Next::kClose;
    bool close = page.closes || ex.wantsClose || !ex.requestRead;
    if (!client_->Send(ProxyPage(ex.failure, close, ex.headOnly))) return Next::kClose;
    return close ? Next::kClose : Next::kContinue;
  }

  std::unique_ptr<ClientStream> client_;
  const ProxyConfig& config_;
  SessionPlatform& platform_;
  ClientInput input_;
  uint32_t parkAfterMs_;
  std::unique_ptr<Upstream> upstream_;
  std::string tunnelHost_;  // set once CONNECT has brought up TLS
  uint16_t tunnelPort_ = 0;
};

void ServeConnection(std::unique_ptr<ClientStream> client, const ProxyConfig& config, SessionPlatform& platform) {
  Session(std::move(client), config, platform, 0).Run();
}

BrowserSession::BrowserSession(std::unique_ptr<ClientStream> client, const ProxyConfig& config,
                               SessionPlatform& platform, uint32_t parkAfterMs)
    : session_(std::make_unique<Session>(std::move(client), config, platform, parkAfterMs)) {}

BrowserSession::~BrowserSession() = default;

BrowserSession::Stop BrowserSession::Run() { return session_->Run(); }

uint64_t BrowserSession::HeadDeadline() const { return session_->HeadDeadline(); }

}  // namespace proxy
