/*
 * Parses HTTP/1.x message heads and the header, host, URL and listen-address text the proxy
 * handles, refusing anything not strictly well formed. SplitHead cuts a buffer into CRLF lines up
 * to the blank line and enforces the size and count limits; ParseRequestHead and ParseResponseHead
 * check the start line and hand the rest to ParseFieldLines. FindHeader, HeaderTokens and
 * EndToEndHeaders work on the parsed list, matching names case-insensitively in ASCII, and the
 * body framing and chunked decoding here read Content-Length and Transfer-Encoding from it.
 * ParseAbsoluteUrl and ParseListenAddress check hosts and ports on their own.
 */
#include "package/proxy/http/http_parse.h"

#include <algorithm>

namespace proxy {
namespace {

// ASCII only: every byte outside A-Z, UTF-8 included, passes unchanged.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// The token characters of HTTP: digits, letters and these 15 marks; OR-ing 0x20 folds A-Z onto
// a-z, so one range test covers both cases.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

// Field values: visible characters, obs-text, spaces and tabs.
bool IsFieldValue(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Splits the head (up to its empty line) into CRLF-terminated lines. Returns
// kIncomplete when the empty line has not arrived yet.
ParseStatus SplitHead(std::string_view buf, const HeadLimits& limits, std::vector<std::string_view>& lines,
                      size_t& consumed, std::string& error) {
  size_t pos = 0;
  lines.clear();
  for (;;) {
    size_t lf = buf.find('\n', pos);
    // The first line is held to maxStartLine, every later one only to maxHead, which also bounds
    // the whole head.
    size_t limit = lines.empty() ? limits.maxStartLine : limits.maxHead;
    if (lf == std::string_view::npos) {
      // A lone CR anywhere but at the very end is already a fault.
      size_t cr = buf.find('\r', pos);
      if (cr != std::string_view::npos && cr + 1 < buf.size()) {
        error = "bare CR in message head";
        return ParseStatus::kBad;
      }
      // Refused before the head is complete, so a peer that never sends the blank line cannot make
      // the caller buffer more than maxHead bytes.
      if (buf.size() - pos > limit || buf.size() > limits.maxHead) {
        error = lines.empty() ? "start line too long" : "message head too large";
        return ParseStatus::kBad;
      }
      return ParseStatus::kIncomplete;
    }
    // lf == pos is an LF with nothing before it on its line, so it cannot close a CRLF.
    if (lf == pos || buf[lf - 1] != '\r') {
      error = "line not ended by CRLF";
      return ParseStatus::kBad;
    }
    std::string_view line = buf.substr(pos, lf - 1 - pos);
    if (line.find('\r') != std::string_view::npos) {
      error = "bare CR in message head";
      return ParseStatus::kBad;
    }
    // lf + 1 is the length of the head so far, through this line's LF.
    if (line.size() > limit || lf + 1 > limits.maxHead) {
      error = lines.empty() ? "start line too long" : "message head too large";
      return ParseStatus::kBad;
    }
    pos = lf + 1;
    // The blank line ends the head; `consumed` counts the bytes through it, so whatever follows in
    // `buf` belongs to the body or the next message.
    if (line.empty()) {
      if (lines.empty()) {
        error = "empty start line";
        return ParseStatus::kBad;
      }
      consumed = pos;
      return ParseStatus::kDone;
    }
    // `lines` holds the start line too, so at most maxHeaderCount field lines pass: with a limit
    // of 100, the 101st is refused.
    if (lines.size() > limits.maxHeaderCount) {
      error = "too many header fields";
      return ParseStatus::kBad;
    }
    lines.push_back(line);
  }
}

bool ParseFieldLines(const std::vector<std::string_view>& lines, HeaderList& out, std::string& error) {
  out.clear();
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // A line here is never empty, since an empty one ended the head, so line[0] exists; a leading
    // space or tab would continue the previous field.
    if (line[0] == ' ' || line[0] == '\t') {
      error = "folded header line";
      return false;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      error = "header line without colon";
      return false;
    }
    std::string_view name = line.substr(0, colon);
    // A space before the colon makes the name no token, so "Host : x" is refused.
    if (!IsToken(name)) {
      error = "invalid header name";
      return false;
    }
    // Spaces and tabs around the value go; those inside it stay.
    std::string_view value = TrimOws(line.substr(colon + 1));
    if (!IsFieldValue(value)) {
      error = "invalid character in header value";
      return false;
    }
    out.push_back({std::string(name), std::string(value)});
  }
  return true;
}

bool ParseVersion(std::string_view v, int& out) {
  // Only these two exact, case-sensitive texts; the version is stored as 11 or 10.
  if (v == "HTTP/1.1") {
    out = 11;
    return true;
  }
  if (v == "HTTP/1.0") {
    out = 10;
    return true;
  }
  return false;
}

}  // namespace

// Only spaces and tabs are trimmed; CR, LF and every other byte stay.
std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ParseDecimal(std::string_view s, uint64_t& out) {
  // At most 18 digits: the largest, 999,999,999,999,999,999, stays below 2^64, so v cannot
  // overflow. No sign is accepted; leading zeros are.
  if (s.empty() || s.size() > 18) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

// Case is folded for ASCII letters only.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

ParseStatus ParseRequestHead(std::string_view buf, const HeadLimits& limits, RequestHead& out, size_t& consumed,
                             std::string& error) {
  std::vector<std::string_view> lines;
  ParseStatus st = SplitHead(buf, limits, lines, consumed, error);
  if (st != ParseStatus::kDone) return st;
  std::string_view start = lines[0];
  // Exactly two spaces: "GET / HTTP/1.1" gives sp1 3 and sp2 5. A third space anywhere is refused,
  // and two in a row leave an empty method or target.
  size_t sp1 = start.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : start.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || start.find(' ', sp2 + 1) != std::string_view::npos) {
    error = "malformed request line";
    return ParseStatus::kBad;
  }
  std::string_view method = start.substr(0, sp1);
  std::string_view target = start.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!IsToken(method) || target.empty()) {
    error = "malformed request line";
    return ParseStatus::kBad;
  }
  // The target must be visible ASCII: space, control bytes, DEL and bytes from 0x80 up are
  // refused.
  for (unsigned char c : target)
    if (c <= 0x20 || c >= 0x7F) {
      error = "invalid character in request target";
      return ParseStatus::kBad;
    }
  if (!ParseVersion(start.substr(sp2 + 1), out.version)) {
    error = "unsupported HTTP version";
    return ParseStatus::kBad;
  }
  out.method = std::string(method);
  out.target = std::string(target);
  if (!ParseFieldLines(lines, out.headers, error)) return ParseStatus::kBad;
  return ParseStatus::kDone;
}

ParseStatus ParseResponseHead(std::string_view buf, const HeadLimits& limits, ResponseHead& out, size_t& consumed,
                              std::string& error) {
  std::vector<std::string_view> lines;
  ParseStatus st = SplitHead(buf, limits, lines, consumed, error);
  if (st != ParseStatus::kDone) return st;
  std::string_view start = lines[0];
  // "HTTP/1.1 200 OK" (the reason may be empty, with or without its space)
  if (start.size() < 12 || !ParseVersion(start.substr(0, 8), out.version) || start[8] != ' ') {
    error = "malformed status line";
    return ParseStatus::kBad;
  }
  uint64_t code = 0;
  // substr(9, 3) holds the three digits; a byte 12, when present, must be the space before the
  // reason.
  if (!ParseDecimal(start.substr(9, 3), code) || code < 100 || code > 999 || (start.size() > 12 && start[12] != ' ')) {
    error = "malformed status code";
    return ParseStatus::kBad;
  }
  out.status = static_cast<int>(code);
  // "HTTP/1.1 200 " (13 bytes) also gives an empty reason.
  out.reason = start.size() > 13 ? std::string(start.substr(13)) : std::string();
  if (!IsFieldValue(out.reason)) {
    error = "invalid character in reason phrase";
    return ParseStatus::kBad;
  }
  if (!ParseFieldLines(lines, out.headers, error)) return ParseStatus::kBad;
  return ParseStatus::kDone;
}

// Returns the first field of that name only.
const std::string* FindHeader(const HeaderList& headers, std::string_view name) {
  for (const HeaderField& f : headers)
    if (EqualsNoCase(f.name, name)) return &f.value;
  return nullptr;
}

// Gathers every field of that name, splits at commas, trims and lowercases each element and drops
// empty ones: "a, ,B" and a second field "c" give a, b, c.
std::vector<std::string> HeaderTokens(const HeaderList& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const HeaderField& f : headers) {
    if (!EqualsNoCase(f.name, name)) continue;
    std::string_view v = f.value;
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = TrimOws(v.substr(0, comma));
      if (!item.empty()) out.push_back(Lower(item));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool HasToken(const HeaderList& headers, std::string_view name, std::string_view token) {
  for (const std::string& t : HeaderTokens(headers, name))
    if (EqualsNoCase(t, token)) return true;
  return false;
}

// A name is hop-by-hop when it is in the fixed list or named among the message's Connection
// tokens.
bool IsHopByHop(std::string_view name, const std::vector<std::string>& connectionTokens) {
  static constexpr std::string_view kFixed[] = {
      "connection", "keep-alive",        "proxy-connection", "proxy-authenticate", "proxy-authorization", "te",
      "trailer",    "transfer-encoding", "upgrade"};
  for (std::string_view f : kFixed)
    if (EqualsNoCase(name, f)) return true;
  // Connection names fields of this hop only; the message's own length never
  // is one (a head without it could not be delimited).
  if (EqualsNoCase(name, "content-length")) return false;
  for (const std::string& t : connectionTokens)
    if (EqualsNoCase(name, t)) return true;
  return false;
}

HeaderList EndToEndHeaders(const HeaderList& headers, std::initializer_list<std::string_view> alsoDrop) {
  std::vector<std::string> tokens = HeaderTokens(headers, "connection");
  // Names listed in Proxy-Connection are removed just as those in Connection.
  std::vector<std::string> more = HeaderTokens(headers, "proxy-connection");
  tokens.insert(tokens.end(), more.begin(), more.end());
  HeaderList out;
  for (const HeaderField& f : headers) {
    if (IsHopByHop(f.name, tokens)) continue;
    bool drop = false;
    // `alsoDrop` removes further names chosen by the caller, compared without case.
    for (std::string_view d : alsoDrop) drop = drop || EqualsNoCase(f.name, d);
    if (!drop) out.push_back(f);
  }
  return out;
}

namespace {

// Content-Length fields: every element of every field must be the same
// decimal number.
bool ContentLength(const HeaderList& headers, bool& present, uint64_t& length, std::string& error) {
  // Walks all Content-Length fields in order; one element that is not a number, or differs from an
  // earlier one, fails the whole head.
  present = false;
  for (const HeaderField& f : headers) {
    if (!EqualsNoCase(f.name, "content-length")) continue;
    std::string_view v = f.value;
    for (;;) {
      size_t comma = v.find(',');
      uint64_t n = 0;
      // ParseDecimal's 18-digit limit bounds the length here.
      if (!ParseDecimal(TrimOws(v.substr(0, comma)), n)) {
        error = "malformed Content-Length";
        return false;
      }
      if (present && n != length) {
        error = "differing Content-Length values";
        return false;
      }
      present = true;
      length = n;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return true;
}

}  // namespace

bool RequestBodyFraming(const RequestHead& head, BodyFraming& out, std::string& error) {
  bool hasCl = false;
  uint64_t cl = 0;
  if (!ContentLength(head.headers, hasCl, cl, error)) return false;
  bool hasTe = FindHeader(head.headers, "transfer-encoding") != nullptr;
  if (hasTe) {
    if (hasCl) {
      error = "both Content-Length and Transfer-Encoding";
      return false;
    }
    // Version 10 is HTTP/1.0, which has no chunked coding.
    if (head.version == 10) {
      error = "Transfer-Encoding in an HTTP/1.0 request";
      return false;
    }
    std::vector<std::string> codings = HeaderTokens(head.headers, "transfer-encoding");
    if (codings.size() != 1 || codings[0] != "chunked") {
      error = "Transfer-Encoding other than chunked";
      return false;
    }
    out = {BodyKind::kChunked, 0};
    return true;
  }
  // A Content-Length of 0 means no body.
  if (hasCl && cl > 0) {
    out = {BodyKind::kLength, cl};
  } else {
    out = {BodyKind::kNone, 0};
  }
  return true;
}

bool ResponseBodyFraming(const ResponseHead& head, std::string_view requestMethod, BodyFraming& out,
                         std::string& error) {
  // No body for the answer to HEAD, any 1xx, 204 or 304.
  if (EqualsNoCase(requestMethod, "HEAD") || head.status / 100 == 1 || head.status == 204 || head.status == 304) {
    out = {BodyKind::kNone, 0};
    return true;
  }
  bool hasCl = false;
  uint64_t cl = 0;
  if (!ContentLength(head.headers, hasCl, cl, error)) return false;
  if (FindHeader(head.headers, "transfer-encoding") != nullptr) {
    std::vector<std::string> codings = HeaderTokens(head.headers, "transfer-encoding");
    if (hasCl) {
      error = "both Content-Length and Transfer-Encoding";
      return false;
    }
    // Chunked delimits only as the last and only coding; another last coding leaves the body to
    // run until close.
    if (!codings.empty() && codings.back() == "chunked") {
      if (codings.size() != 1) {
        error = "unsupported transfer coding";
        return false;
      }
      out = {BodyKind::kChunked, 0};
    } else {
      out = {BodyKind::kUntilClose, 0};
    }
    return true;
  }
  if (hasCl) {
    out = {cl ? BodyKind::kLength : BodyKind::kNone, cl};
  } else {
    out = {BodyKind::kUntilClose, 0};
  }
  return true;
}

void ChunkedDecoder::Step(char c) {
  auto hex = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  constexpr size_t kMaxLine = 4096;
  constexpr size_t kMaxTrailer = 16 * 1024;
  switch (state_) {
    case State::kSize: {
      int d = hex(c);
      if (d >= 0) {
        // Fifteen hex digits at most keep remaining_ below 2^60.
        if (++digits_ > 15) {
          state_ = State::kBad;
          return;
        }
        remaining_ = remaining_ * 16 + static_cast<uint64_t>(d);
      } else if (digits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
        state_ = State::kSizeExt;
        lineLength_ = 0;
      } else if (digits_ > 0 && c == '\r') {
        state_ = State::kSizeLf;
      } else {
        state_ = State::kBad;
      }
      return;
    }
    case State::kSizeExt:
      if (c == '\r') {
        state_ = State::kSizeLf;
      } else if (c == '\n' || ++lineLength_ > kMaxLine) {
        state_ = State::kBad;
      }
      return;
    case State::kSizeLf:
      if (c != '\n') {
        state_ = State::kBad;
      } else if (remaining_ == 0) {
        state_ = State::kTrailer;
        lineLength_ = 0;
      } else {
        state_ = State::kData;
        digits_ = 0;
      }
      return;
    case State::kDataCr: state_ = c == '\r' ? State::kDataLf : State::kBad; return;
    case State::kDataLf:
      state_ = c == '\n' ? State::kSize : State::kBad;
      remaining_ = 0;
      digits_ = 0;
      return;
    case State::kTrailer:
      // The trailer limit counts bytes over all trailer lines together.
      if (++trailerBytes_ > kMaxTrailer) {
        state_ = State::kBad;
      } else if (c == '\r') {
        state_ = State::kTrailerLf;
      } else if (c == '\n') {
        state_ = State::kBad;
      } else {
        ++lineLength_;
      }
      return;
    case State::kTrailerLf:
      if (c != '\n') {
        state_ = State::kBad;
      } else if (lineLength_ == 0) {
        state_ = State::kDone;
      } else {
        state_ = State::kTrailer;
        lineLength_ = 0;
      }
      return;
    default: return;
  }
}

namespace {

// Digits are tested first; for letters, OR-ing 0x20 maps A-F onto a-f, so "F" and "f" both give
// 15.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

bool IsIpv4(std::string_view s) {
  int parts = 0;
  for (;;) {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    uint64_t v = 0;
    if (part.empty() || part.size() > 3 || !ParseDecimal(part, v) || v > 255 || (part.size() > 1 && part[0] == '0'))
      return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// IPv6address of RFC 3986: eight groups of 1-4 hex digits, one "::" standing
// for one or more zero groups, the last two groups possibly as IPv4.
bool IsIpv6(std::string_view s) {
  int groups = 0;
  bool elided = false;
  // A leading "::" is the elision; a single leading colon is refused.
  if (s.substr(0, 2) == "::") {
    elided = true;
    s.remove_prefix(2);
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (!s.empty()) {
    size_t colon = s.find(':');
    std::string_view group = s.substr(0, colon);
    // Only the final group may be dotted; it stands for two 16-bit groups.
    if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      if (!IsIpv4(group)) return false;
      groups += 2;
      break;
    }
    if (group.empty() || group.size() > 4) return false;
    for (char c : group)
      if (HexValue(c) < 0) return false;
    ++groups;
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
    // A colon right after the separating one is the elision; a second elision fails.
    if (!s.empty() && s[0] == ':') {
      if (elided) return false;
      elided = true;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;  // a single trailing colon
    }
  }
  // With "::" at least one group is elided, so at most seven may be written: "2001:db8::1" has
  // three, and "::" alone has none and passes.
  return elided ? groups <= 7 : groups == 8;
}

}  // namespace

bool IsUriHost(std::string_view host) {
  if (host.empty()) return false;
  // Brackets mark an IPv6 literal: "[::1]" checks "::1"; "[]" is refused by the size test.
  if (host.front() == '[') return host.size() > 2 && host.back() == ']' && IsIpv6(host.substr(1, host.size() - 2));
  // reg-name (an IPv4 address is one too): unreserved, sub-delims, %HH.
  for (size_t i = 0; i < host.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    bool unreserved = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' || c == '.' ||
                      c == '_' || c == '~';
    bool subDelim = std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
    if (unreserved || subDelim) continue;
    // Both hex digits must lie inside the string: "a%41" passes, "a%4" fails.
    if (c == '%' && i + 2 < host.size() && HexValue(host[i + 1]) >= 0 && HexValue(host[i + 2]) >= 0) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

bool ParseAbsoluteUrl(std::string_view url, UrlParts& out) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme = Lower(url.substr(0, sep));
  uint16_t defaultPort = 0;
  if (scheme == "http") {
    defaultPort = 80;
  } else if (scheme == "https") {
    defaultPort = 443;
  } else {
    return false;
  }
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first slash or question mark; the rest is the path with its query.
  size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // User info (an "@") and a fragment ("#") in the path are refused.
  if (authority.empty() || authority.find('@') != std::string_view::npos || path.find('#') != std::string_view::npos)
    return false;
  std::string_view host = authority;
  std::string_view portText;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay in the host, so "[::1]:8080" gives host "[::1]" and port 8080.
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      portText = after.substr(1);
    }
  } else {
    // The last colon splits off the port; a host still holding a colon then fails IsUriHost, which
    // does not allow one.
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      portText = authority.substr(colon + 1);
    }
  }
  if (!IsUriHost(host)) return false;
  uint16_t port = defaultPort;
  if (!portText.empty()) {
    uint64_t p = 0;
    if (!ParseDecimal(portText, p) || p == 0 || p > 65535) return false;
    port = static_cast<uint16_t>(p);
  } else if (authority.back() == ':') {
    return false;
  }
  out.scheme = scheme;
  out.host = std::string(host);
  out.port = port;
  out.path.clear();
  if (path.empty() || path.front() == '?') out.path.push_back('/');
  out.path.append(path);
  return true;
}

// Accepts only "a.b.c.d:port" with a port from 1 to 65535, after trimming spaces and tabs; unlike
// IsIpv4, leading zeros such as "010" pass, and `ip` gets the text as written.
bool ParseListenAddress(std::string_view text, std::string& ip, uint16_t& port) {
  text = TrimOws(text);
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  uint64_t p = 0;
  if (!ParseDecimal(text.substr(colon + 1), p) || p == 0 || p > 65535) return false;
  // dotted quad, each part 0..255
  int parts = 0;
  std::string_view h = host;
  while (true) {
    size_t dot = h.find('.');
    uint64_t v = 0;
    std::string_view part = h.substr(0, dot);
    // An empty part fails here because ParseDecimal refuses empty text.
    if (part.size() > 3 || !ParseDecimal(part, v) || v > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    h.remove_prefix(dot + 1);
  }
  if (parts != 4) return false;
  ip = std::string(host);
  port = static_cast<uint16_t>(p);
  return true;
}

}  // namespace proxy
