// HTTP/1.1 message heads for the local proxy: request heads from browsers,
// response heads from the fetch server, the lookup of their fields and the
// hop-by-hop rules. Portable: no Windows header.
//
// The parser is strict on purpose. Anything that two HTTP implementations
// could read differently (bare CR or LF, folded header lines, white space
// before a colon) is refused, so that no request can be smuggled past the
// proxy.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "package/proxy/fetch/fetch_protocol.h"

namespace proxy {

struct HeaderField {
  std::string name;
  std::string value;
};
using HeaderList = std::vector<HeaderField>;

struct HeadLimits {
  size_t maxStartLine = 8 * 1024;  // request line or status line
  size_t maxHead = kMaxHead;       // start line plus all header lines
  size_t maxHeaderCount = kMaxHeaderFields;
};

enum class ParseStatus { kIncomplete, kDone, kBad };

struct RequestHead {
  std::string method;
  std::string target;
  int version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  HeaderList headers;
};

struct ResponseHead {
  int version = 11;
  int status = 0;
  std::string reason;
  HeaderList headers;
};

// Parses a request head at the start of `buf`. kDone: `consumed` is the
// length of the head including its empty line. kIncomplete: more bytes are
// needed (and allowed by the limits). kBad: `error` says why.
ParseStatus ParseRequestHead(std::string_view buf, const HeadLimits& limits, RequestHead& out, size_t& consumed,
                             std::string& error);
ParseStatus ParseResponseHead(std::string_view buf, const HeadLimits& limits, ResponseHead& out, size_t& consumed,
                              std::string& error);

// ---- header lookup ----
// The value of the first field with this name, or nullptr.
const std::string* FindHeader(const HeaderList& headers, std::string_view name);
// The comma-separated elements of every field with this name, trimmed,
// lower-cased, empty elements dropped.
std::vector<std::string> HeaderTokens(const HeaderList& headers, std::string_view name);
bool HasToken(const HeaderList& headers, std::string_view name, std::string_view token);
// Connection, Keep-Alive, Proxy-Connection, Proxy-Authenticate,
// Proxy-Authorization, TE, Trailer, Transfer-Encoding, Upgrade, and every
// field named in a Connection header of the same message except
// Content-Length (a framing field stays with its message).
bool IsHopByHop(std::string_view name, const std::vector<std::string>& connectionTokens);
// `headers` without hop-by-hop fields and without the named extra fields.
HeaderList EndToEndHeaders(const HeaderList& headers, std::initializer_list<std::string_view> alsoDrop = {});

// Trims spaces and tabs at both ends.
std::string_view TrimOws(std::string_view s);

}  // namespace proxy
