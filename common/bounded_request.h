// What one WinINet request of either program is: how the Internet handle
// reaches the network, which request options it carries, how much of the
// answer may arrive, and the typed fault that ends it. Portable: the Windows
// half (common/bounded_request_win.h) turns these into WinINet's flags.
#pragma once

#include <cstdint>

#include "common/text.h"

// Why a request ended without a usable answer; kNone when it did not.
enum class RequestFault {
  kNone,
  kOpenSession,  // no Internet handle
  kUnusableUrl,  // no HTTP(S) server named, or a port beyond 16 bits
  kConnect,      // no connection handle
  kOpenRequest,  // no request handle
  kSend,         // not sent: unreachable, refused, unresolved, TLS, a bound ran out
  kStatus,       // answered, but not with 2xx where 2xx was required
  kRead,         // the answer broke off, or a bound ran out while reading
  kTooLarge,     // the answer went past its size bound
  kStore,        // the caller could not keep a block of it
};

// The fault's name for a log line.
const char* RequestFaultName(RequestFault fault);

// How the Internet handle reaches the network.
enum class AccessKind {
  kDirect,                    // no proxy
  kNamedProxy,                // the proxy text given, an empty bypass list
  kPreconfigured,             // the system's settings
  kPreconfiguredNoAutoProxy,  // the system's settings without proxy auto-detection
};

struct InternetAccess {
  Text agent;
  AccessKind kind = AccessKind::kDirect;
  Text proxy;  // only for kNamedProxy
};

// The main program's table: direct without a proxy; otherwise "SOCKS=" +
// proxy for a SOCKS proxy, the proxy alone for an HTTPS URL, "http=" + proxy
// for an HTTP one.
InternetAccess WebRequestAccess(const Text& agent, const Text& proxy, bool socksProxy, bool https);

// The Updater's download: the system's settings, with auto-detection only
// where the system says a proxy is in use.
InternetAccess DownloadAccess(const Text& agent, bool systemUsesProxy);

// Where the request goes: host, port (checked against 16 bits when opened),
// path and query, and whether it speaks TLS.
struct RequestTarget {
  Text host;
  int port = 0;
  Text objectPath;
  bool https = false;
};

// True when the port fits a connection's 16 bits (so it is not cut down to another).
bool IsConnectablePort(int port);

// What the platform's cache may do with the answer.
enum class CacheRule {
  kReloadKeepCopy,  // always from the server; the cache keeps a copy (the main program's routine)
  kBypass,          // always from the server, never stored, with the no-cache pragma (the Updater)
};

struct RequestOptions {
  CacheRule cache = CacheRule::kBypass;
  bool secure = false;                  // TLS to the server
  bool followRedirects = true;          // the platform follows them; false returns the redirect itself
  bool platformCookies = true;          // false: the caller's cookie text alone
  bool quietRedirectToHttps = false;    // an HTTP request may be redirected to HTTPS
  bool tolerateAnyCertificate = false;  // untrusted, mismatched, expired, revoked or weak certificates pass
};

// The main program's routine: reload keeping a copy, cookies of the platform
// unless the caller brings its own, redirects followed unless noRedirect, TLS
// for an HTTPS URL (else a redirect to HTTPS allowed), any certificate.
RequestOptions WebRequestOptions(bool https, bool callerCookies, bool noRedirect);

// Both requests of the Updater: the cache bypassed, redirects followed, the
// certificate checked, TLS for an HTTPS URL.
RequestOptions DownloadOptions(bool https);

// A 2xx HTTP status.
bool IsSuccessStatus(int status);

// Counts the answer's bytes against its bound: a block that would take it
// past maxBytes is refused, whatever came before.
class AnswerBound {
 public:
  explicit AnswerBound(uint64_t maxBytes) : max_(maxBytes) {}
  // True when count more bytes still fit; they are counted then.
  bool Take(uint64_t count);
  uint64_t received() const { return received_; }

 private:
  uint64_t max_;
  uint64_t received_ = 0;
};
