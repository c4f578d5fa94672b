/*
 * Runs one WinINet request through an injected WinInetCalls. CrackHttpUrl splits the address. Open
 * makes the session, connection and request handles and sets the certificate and time-out options.
 * Send or GetSuccess sends the request, and ReadAnswer pulls the body in blocks through an
 * AnswerBound into an AnswerSink. Open must succeed before Send, Status, the queries or ReadAnswer
 * are called, because they all use request_. Close releases the handles request first.
 */
#include "common/bounded_request_win.h"

#include <array>

#include "common/request_bounds.h"

namespace {

// A WinINet option number paired with the DWORD value that SetOption gives it.
struct OptionValue {
  DWORD option;
  DWORD value;
};

// Connecting, sending and every wait for data.
constexpr std::array<OptionValue, 5> kTimeouts{{
    {INTERNET_OPTION_CONNECT_TIMEOUT, kConnectTimeoutMs},
    {INTERNET_OPTION_SEND_TIMEOUT, kSendTimeoutMs},
    {INTERNET_OPTION_DATA_SEND_TIMEOUT, kSendTimeoutMs},
    {INTERNET_OPTION_RECEIVE_TIMEOUT, kReceiveTimeoutMs},
    {INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, kReceiveTimeoutMs},
}};

// Every certificate fault the main program's routine lets pass.
constexpr DWORD kAnyCertificate = SECURITY_FLAG_IGNORE_REVOCATION | SECURITY_FLAG_IGNORE_UNKNOWN_CA |
                                  SECURITY_FLAG_IGNORE_WRONG_USAGE | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                                  SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_REDIRECT_TO_HTTPS |
                                  SECURITY_FLAG_IGNORE_REDIRECT_TO_HTTP | SECURITY_FLAG_IGNORE_WEAK_SIGNATURE;

// The value after the switch is returned only for an AccessKind outside the enumerators.
DWORD AccessType(AccessKind kind) {
  switch (kind) {
    case AccessKind::kDirect: return INTERNET_OPEN_TYPE_DIRECT;
    case AccessKind::kNamedProxy: return INTERNET_OPEN_TYPE_PROXY;
    case AccessKind::kPreconfigured: return INTERNET_OPEN_TYPE_PRECONFIG;
    case AccessKind::kPreconfiguredNoAutoProxy: return INTERNET_OPEN_TYPE_PRECONFIG_WITH_NO_AUTOPROXY;
  }
  return INTERNET_OPEN_TYPE_DIRECT;
}

DWORD CacheFlags(CacheRule rule) {
  if (rule == CacheRule::kReloadKeepCopy) return INTERNET_FLAG_RELOAD | INTERNET_FLAG_NEED_FILE;
  return INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_PRAGMA_NOCACHE;
}

// Adds one flag for each option that departs from WinINet's default. The main program's HTTPS
// request with its own cookies, following redirects, gives RELOAD|NEED_FILE|NO_COOKIES|SECURE.
DWORD RequestFlagWord(const RequestOptions& options) {
  DWORD flags = CacheFlags(options.cache);
  if (!options.platformCookies) flags |= INTERNET_FLAG_NO_COOKIES;
  if (!options.followRedirects) flags |= INTERNET_FLAG_NO_AUTO_REDIRECT;
  if (options.secure) flags |= INTERNET_FLAG_SECURE;
  if (options.quietRedirectToHttps) flags |= INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS;
  return flags;
}

}  // namespace

std::optional<RequestTarget> CrackHttpUrl(const Text& url) {
  // The host buffer holds the longest host name WinINet allows. The path and extra buffers are
  // each as long as the whole URL plus one, so neither part can overrun its buffer.
  char host[INTERNET_MAX_HOST_NAME_LENGTH + 1] = {};
  Text path(url.size() + 1, '\0');
  Text extra(url.size() + 1, '\0');
  URL_COMPONENTSA components{};
  components.dwStructSize = sizeof(components);
  components.lpszHostName = host;
  components.dwHostNameLength = sizeof(host);
  components.lpszUrlPath = path.data();
  components.dwUrlPathLength = static_cast<DWORD>(path.size());
  components.lpszExtraInfo = extra.data();
  components.dwExtraInfoLength = static_cast<DWORD>(extra.size());
  // A crack failure or any scheme other than HTTP or HTTPS gives none.
  if (!InternetCrackUrlA(url.c_str(), static_cast<DWORD>(url.size()), 0, &components)) return std::nullopt;
  if (components.nScheme != INTERNET_SCHEME_HTTP && components.nScheme != INTERNET_SCHEME_HTTPS) return std::nullopt;
  RequestTarget target;
  // After the call, the length fields hold the lengths actually copied rather than the buffer
  // sizes.
  target.host.assign(host, components.dwHostNameLength);
  target.port = components.nPort;
  target.objectPath.assign(path.data(), components.dwUrlPathLength);
  target.objectPath.append(extra.data(), components.dwExtraInfoLength);
  if (target.objectPath.empty()) target.objectPath = "/";
  target.https = components.nScheme == INTERNET_SCHEME_HTTPS;
  return target;
}

RequestPlan DownloadPlan(const InternetAccess& access, const Text& url) {
  RequestPlan plan;
  plan.access = access;
  plan.target = CrackHttpUrl(url);
  // With no target the options are those for plain HTTP; Open then stops with kUnusableUrl.
  plan.options = DownloadOptions(plan.target && plan.target->https);
  return plan;
}

bool BytesSink::Take(std::string_view block) {
  bytes.append(block);
  return true;
}

RequestFault BoundedRequest::Open(const RequestPlan& plan) {
  const InternetAccess& access = plan.access;
  // Only a named proxy passes its proxy text and an empty bypass list; every other kind passes
  // null for both.
  const bool named = access.kind == AccessKind::kNamedProxy;
  session_ = InternetHandle(calls_, calls_.Open(access.agent.c_str(), AccessType(access.kind),
                                                named ? access.proxy.c_str() : nullptr, named ? "" : nullptr, 0));
  if (!session_) return RequestFault::kOpenSession;
  // The session is opened before the target is checked, so a bad URL reports kUnusableUrl while
  // session_ is still held until Close.
  if (!plan.target || !IsConnectablePort(plan.target->port)) return RequestFault::kUnusableUrl;

  const RequestTarget& target = *plan.target;
  // The port is narrowed to INTERNET_PORT only after the range check, so 65536 is refused instead
  // of becoming 0.
  connection_ = InternetHandle(
      calls_, calls_.Connect(session_.Get(), target.host.c_str(), static_cast<INTERNET_PORT>(target.port), nullptr,
                             nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  if (!connection_) return RequestFault::kConnect;
  request_ = InternetHandle(calls_, calls_.OpenRequest(connection_.Get(), plan.verb, target.objectPath.c_str(),
                                                       "HTTP/1.1", nullptr, nullptr, RequestFlagWord(plan.options), 0));
  if (!request_) return RequestFault::kOpenRequest;

  // Whether the platform takes these is not examined: WinINet has no use for
  // a request it refused them on either way.
  if (plan.options.tolerateAnyCertificate) {
    DWORD flags = kAnyCertificate;
    calls_.SetOption(request_.Get(), INTERNET_OPTION_SECURITY_FLAGS, &flags, sizeof(flags));
  }
  // Each time-out is set on the request handle before sending, and a refused option is ignored
  // just like the certificate flags.
  for (const OptionValue& timeout : kTimeouts) {
    DWORD value = timeout.value;
    calls_.SetOption(request_.Get(), timeout.option, &value, sizeof(value));
  }
  return RequestFault::kNone;
}

RequestFault BoundedRequest::Send(const Text& headers, const Bytes* body) {
  // SendRequest takes a non-const pointer, hence the cast. A null body sends a null pointer, while
  // an empty body sends its own data pointer, both with length 0.
  LPVOID data = body ? const_cast<char*>(body->data()) : nullptr;
  const DWORD length = body ? static_cast<DWORD>(body->size()) : 0;
  if (!calls_.SendRequest(request_.Get(), headers.c_str(), static_cast<DWORD>(headers.size()), data, length))
    return RequestFault::kSend;
  return RequestFault::kNone;
}

RequestFault BoundedRequest::GetSuccess(const RequestPlan& plan, const Text& headers) {
  RequestFault fault = Open(plan);
  if (fault == RequestFault::kNone) fault = Send(headers, nullptr);
  // The status is read only after a successful send. A failed status query yields 0, which also
  // ends in kStatus.
  if (fault == RequestFault::kNone && !IsSuccessStatus(Status())) fault = RequestFault::kStatus;
  return fault;
}

int BoundedRequest::Status() {
  return static_cast<int>(QueryNumber(HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER).value_or(0));
}

std::optional<uint32_t> BoundedRequest::QueryNumber(DWORD level) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (!calls_.QueryInfo(request_.Get(), level, &value, &size, nullptr)) return std::nullopt;
  return value;
}

std::optional<Text> BoundedRequest::QueryText(DWORD level, DWORD capacity) {
  // One byte more than the capacity passed to QueryInfo is allocated, which leaves room for a
  // terminator.
  Text buffer(capacity + 1, '\0');
  DWORD size = capacity;
  if (!calls_.QueryInfo(request_.Get(), level, buffer.data(), &size, nullptr)) return std::nullopt;
  // The reported size is clamped so the returned text never holds more than capacity bytes.
  buffer.resize(std::min<DWORD>(size, capacity));
  return buffer;
}

// Each block is counted against the bound, then handed to the sink, and a read that yields zero
// bytes ends the answer with kNone.
RequestFault BoundedRequest::ReadAnswer(DWORD blockSize, uint64_t maxBytes, AnswerSink& sink, FailedRead failedRead) {
  Bytes block(blockSize, '\0');
  AnswerBound bound(maxBytes);
  for (;;) {
    DWORD count = 0;
    const bool read = calls_.ReadFile(request_.Get(), block.data(), blockSize, &count);
    // Under kCountOnly, a failed read that still reports bytes keeps them and the loop continues,
    // while one that reports 0 ends with kNone.
    if (!read && failedRead == FailedRead::kEndsTheAnswer) return RequestFault::kRead;
    if (count == 0) return RequestFault::kNone;
    // The bound is checked before the sink sees the block, so an oversized block is never stored.
    // With maxBytes 1000 and 600 already read, a 500-byte block gives kTooLarge.
    if (!bound.Take(count)) return RequestFault::kTooLarge;
    if (!sink.Take(std::string_view(block.data(), count))) return RequestFault::kStore;
  }
}

void BoundedRequest::Close() {
  // Handles close from the innermost outward, each before the handle it was opened from.
  request_.Close();
  connection_.Close();
  session_.Close();
}
