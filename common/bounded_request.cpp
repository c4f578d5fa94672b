/*
 * Turns the programs' request choices into portable values: a log name for each fault, the
 * Internet access mode from the proxy settings, the option sets of the main program and the
 * Updater, the 2xx test, and the running byte count an answer may reach.
 */
#include "common/bounded_request.h"

const char* RequestFaultName(RequestFault fault) {
  switch (fault) {
    case RequestFault::kNone: return "none";
    case RequestFault::kOpenSession: return "no Internet handle";
    case RequestFault::kUnusableUrl: return "the address names no reachable HTTP server";
    case RequestFault::kConnect: return "no connection";
    case RequestFault::kOpenRequest: return "no request";
    case RequestFault::kSend: return "the request could not be sent";
    case RequestFault::kStatus: return "the server answered with an error status";
    case RequestFault::kRead: return "the answer broke off";
    case RequestFault::kTooLarge: return "the answer was larger than its bound";
    case RequestFault::kStore: return "the answer could not be stored";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

InternetAccess WebRequestAccess(const Text& agent, const Text& proxy, bool socksProxy, bool https) {
  // An empty proxy makes the access direct whatever socksProxy and https say. Proxy "h:8080" with
  // both flags false gives "http=h:8080".
  if (proxy.empty()) return {agent, AccessKind::kDirect, {}};
  if (socksProxy) return {agent, AccessKind::kNamedProxy, "SOCKS=" + proxy};
  if (https) return {agent, AccessKind::kNamedProxy, proxy};
  return {agent, AccessKind::kNamedProxy, "http=" + proxy};
}

InternetAccess DownloadAccess(const Text& agent, bool systemUsesProxy) {
  return {agent, systemUsesProxy ? AccessKind::kPreconfigured : AccessKind::kPreconfiguredNoAutoProxy, {}};
}

bool IsConnectablePort(int port) { return port >= 0 && port <= 0xFFFF; }

RequestOptions WebRequestOptions(bool https, bool callerCookies, bool noRedirect) {
  RequestOptions options;
  options.cache = CacheRule::kReloadKeepCopy;
  options.secure = https;
  options.followRedirects = !noRedirect;
  options.platformCookies = !callerCookies;
  options.quietRedirectToHttps = !https;
  options.tolerateAnyCertificate = true;
  return options;
}

RequestOptions DownloadOptions(bool https) {
  RequestOptions options;
  options.cache = CacheRule::kBypass;
  options.secure = https;
  return options;
}

bool IsSuccessStatus(int status) { return status >= 200 && status <= 299; }

bool AnswerBound::Take(uint64_t count) {
  // The test uses max_ - received_, which cannot wrap because received_ never passes max_. With
  // max 100, received 90 and count 20, the block is refused and received stays 90.
  if (count > max_ - received_) return false;
  received_ += count;
  return true;
}
