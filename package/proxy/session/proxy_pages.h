// Why the proxy answers a request itself (or drops the connection), and the
// page the browser gets then: Chinese first, the English line under it,
// UTF-8. Portable.
#pragma once

#include <string>
#include <string_view>

namespace proxy {

enum class Fault {
  kNone,
  kBrowserLeft,  // the browser closed or broke its connection: nobody to answer
  kCutOff,       // the answer was under way when it failed: the connection is cut
  kBadRequest,
  kNotProxyRequest,
  kNotTls,
  kMethodNotAllowed,
  kRequestTimeout,
  kBodyTooLarge,
  kExpectation,
  kInternal,
  kUpgrade,
  kNoFetchServer,
  kFetchUnreachable,
  kFetchLost,
  kFetchFailed,
  kNotFetchServer,
  kTargetFailed,
  kHttpsUnavailable,
  kHttpsNotCarried,  // the channel would carry decrypted HTTPS in the clear
  kFetchRefused,
  kNoLocalCa,
  kBusy,
  kFetchTimeout,
  kTargetTimeout,
  kClientLimit,       // the channel's limit for this client address (bytes per day, requests in flight)
  kStoreUnavailable,  // the fetch server cannot check for replays, so it fetches nothing
};

// A request that ended without the target's answer: what went wrong, in
// the words of the code that saw it (English, goes to the page and the log),
// and for some faults a Chinese sentence that replaces the fault's own.
struct Failure {
  Fault fault = Fault::kNone;
  std::string detail;
  std::string chineseDetail;  // UTF-8
};

struct FaultPage {
  int status;  // 0: no page (the connection ends)
  const char* reason;
  const char* englishTitle;
  const char8_t* chineseTitle;
  const char8_t* chineseText;
  bool closes;  // the browser connection ends after the page
};
const FaultPage& PageFor(Fault fault);

// The complete response. `close` adds "Connection: close"; `headOnly`
// leaves the body out (a HEAD request).
std::string ProxyPage(const Failure& failure, bool close, bool headOnly = false);

// Text safe to place in an HTML page (escapes & < > " and drops controls).
std::string HtmlEscape(std::string_view s);

// UTF-8 bytes of a u8 literal as a plain string.
inline std::string Utf8(std::u8string_view s) { return std::string(s.begin(), s.end()); }

// What the fetch server's web server most likely meant when it answered
// with something other than the fetch protocol (`status`, Content-Type
// `contentType`), in plain words, as a failure.
Failure DescribeForeignAnswer(int status, std::string_view contentType, std::string_view fetchServer);

// What a refusal of the fetch server means (`status`, its one-line `reason`):
// a limit of the channel (429, "refused: limit=<which> max=<n> reset=<s>;
// <words>"), its store out of use (503, "refused: store=unavailable; <words>"),
// or any other refusal, shown with its reason.
Failure DescribeRefusal(int status, std::string_view reason);

}  // namespace proxy
