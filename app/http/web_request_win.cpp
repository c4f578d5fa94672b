#include "app/http/web_request.h"

#include "app/http/cookies.h"
#include "app/http/headers.h"
#include "app/http/url.h"
#include "app/http/wininet_calls_win.h"
#include "common/bounded_request_win.h"
#include "common/log_win.h"

namespace {

const char* const kVerbs[] = {"GET", "POST", "HEAD", "PUT", "OPTIONS", "DELETE", "TRACE", "CONNECT"};

constexpr DWORD kReadChunk = 1024;
constexpr DWORD kHeaderBuffer = 5000;

// What one call of the routine gives back besides the body.
struct WebAnswer {
  Bytes body;
  Text rawHeaders = BlankText(kHeaderBuffer);  // 5000 spaces while no header text arrived
  int status = 0;
  RequestFault fault = RequestFault::kNone;
};

RequestPlan WebRequestPlan(const Text& url, int method, const Text& headers, const Text& proxy, bool socksProxy,
                           bool callerCookies, bool noRedirect) {
  const bool https = IsHttpsUrl(url);
  RequestPlan plan;
  plan.access = WebRequestAccess(AgentFromHeaders(headers), proxy, socksProxy, https);
  plan.target = RequestTarget{UrlHost(url), UrlPort(url), UrlObjectPath(url), https};
  plan.verb = kVerbs[method];
  plan.options = WebRequestOptions(https, callerCookies, noRedirect);
  return plan;
}

// The answer of a sent request: its body within maxBody, then its header
// text and, when asked for, its status. An answer past the bound is no answer.
void ReadWebAnswer(BoundedRequest& request, uint64_t maxBody, bool wantStatus, WebAnswer& answer) {
  BytesSink body;
  answer.fault = request.ReadAnswer(kReadChunk, maxBody, body, FailedRead::kCountOnly);
  if (answer.fault == RequestFault::kTooLarge) return;
  answer.body = std::move(body.bytes);
  if (const std::optional<Text> headers = request.QueryText(HTTP_QUERY_RAW_HEADERS_CRLF, kHeaderBuffer))
    answer.rawHeaders = BytesToText(*headers);
  // Asked of the platform, not read from the header text: that text stops
  // at its buffer's 5000 bytes.
  if (wantStatus) answer.status = request.Status();
}

}  // namespace

Bytes WebRequestThrough(WinInetCalls& calls, const Text& url, int method, const Text& postText, Text* cookies,
                        Text* returnedCookies, const Text& extraHeaders, Text* responseHeaders, bool noRedirect,
                        Bytes* postBytes, const Text& proxy, bool mergeCookies, bool completeHeaders,
                        bool normalizeHeaderNames, bool socksProxy, int* statusCode, uint64_t maxBody) {
  Text headers = extraHeaders;
  if (normalizeHeaderNames) headers = NormalizeHeaderNames(headers);
  if (method < 0 || method > 7) method = kGet;
  if (statusCode) *statusCode = 0;

  BoundedRequest request(calls);
  RequestFault fault =
      request.Open(WebRequestPlan(url, method, headers, proxy, socksProxy, cookies != nullptr, noRedirect));
  if (fault != RequestFault::kNone) return {};

  if (completeHeaders) headers = CompleteDefaultHeaders(headers, url, method);
  if (cookies && !cookies->empty()) headers = AppendCookieHeader(headers, *cookies);
  // GET hands no body over; every other method its bytes, the text's when none were given.
  Bytes ownBody;
  Bytes& body = postBytes ? *postBytes : ownBody;
  if (method != kGet && body.empty()) body = TextToBytes(postText);
  fault = request.Send(headers, method == kGet ? nullptr : &body);

  // A request that could not be sent has no response: no body, and the header
  // buffer keeps its 5000 spaces. (Some WinINet builds answer the header query
  // of such a request with a bare CR LF instead of failing.)
  WebAnswer answer;
  if (fault == RequestFault::kNone) ReadWebAnswer(request, maxBody, statusCode != nullptr, answer);
  request.Close();
  if (answer.fault == RequestFault::kTooLarge)
    LogLine("Corvalen", ConcatText("answer refused: ", RequestFaultName(answer.fault)));

  Text setCookies = CollectSetCookies(SplitText(answer.rawHeaders, "\r\n"));
  if (mergeCookies && cookies) setCookies = MergeCookies(*cookies, setCookies);
  if (returnedCookies) *returnedCookies = setCookies;
  if (responseHeaders) *responseHeaders = answer.rawHeaders;
  if (statusCode) *statusCode = answer.status;
  return answer.body;
}

Bytes WebRequest(const Text& url, int method, const Text& postText, Text* cookies, Text* returnedCookies,
                 const Text& extraHeaders, Text* responseHeaders, bool noRedirect, Bytes* postBytes, const Text& proxy,
                 bool mergeCookies, bool completeHeaders, bool normalizeHeaderNames, bool socksProxy, int* statusCode) {
  return WebRequestThrough(SystemWinInet(), url, method, postText, cookies, returnedCookies, extraHeaders,
                           responseHeaders, noRedirect, postBytes, proxy, mergeCookies, completeHeaders,
                           normalizeHeaderNames, socksProxy, statusCode);
}

Bytes FetchSuccessBodyThrough(WinInetCalls& calls, const Text& url) {
  int status = 0;
  Bytes body = WebRequestThrough(calls, url, kGet, {}, nullptr, nullptr, {}, nullptr, false, nullptr, {}, true, true,
                                 true, false, &status, kMaxListBytes);
  if (!IsSuccessStatus(status)) return {};
  return body;
}

Bytes FetchSuccessBody(const Text& url) { return FetchSuccessBodyThrough(SystemWinInet(), url); }
