/*
 * Parses HTTP/1.1 request and response heads and answers questions about their header fields.
 * SplitHead cuts the buffer into CRLF-ended lines up to the empty line and enforces the size and
 * count limits. Only once a head is complete does ParseHead pass its first line to the
 * request-line or status-line parser and the rest to ParseFieldLines. The header helpers read the
 * resulting HeaderList without regard to case, and EndToEndHeaders combines HeaderTokens with
 * IsHopByHop to strip the fields that belong to one connection.
 */
#include "package/proxy/http/message_head.h"

#include "common/ascii_case.h"
#include "common/decimal.h"

namespace proxy {
namespace {

// `c | 0x20` folds ASCII capitals onto lower case, so one range check covers both; no other byte,
// including any above 0x7F, lands in a..z this way.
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
  // Tab and bytes from 0x80 up pass; every other control byte and DEL fails, so no CR, LF or NUL
  // can sit inside a value.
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
    // The start line has its own smaller limit; header lines are checked against the whole head's
    // limit.
    size_t limit = lines.empty() ? limits.maxStartLine : limits.maxHead;
    if (lf == std::string_view::npos) {
      // A lone CR anywhere but at the very end is already a fault.
      size_t cr = buf.find('\r', pos);
      // With no LF yet, a CR as the very last byte may be half of a CRLF still to come ("GET /
      // HTTP/1.1\r" stays kIncomplete); a CR anywhere earlier can never become one.
      if (cr != std::string_view::npos && cr + 1 < buf.size()) {
        error = "bare CR in message head";
        return ParseStatus::kBad;
      }
      // Refusing now rather than waiting: once the unfinished line or the buffer is over its
      // limit, more bytes cannot help.
      if (buf.size() - pos > limit || buf.size() > limits.maxHead) {
        error = lines.empty() ? "start line too long" : "message head too large";
        return ParseStatus::kBad;
      }
      return ParseStatus::kIncomplete;
    }
    // Testing `lf == pos` first keeps `buf[lf - 1]` from reading before the line (or before the
    // buffer when lf is 0).
    if (lf == pos || buf[lf - 1] != '\r') {
      error = "line not ended by CRLF";
      return ParseStatus::kBad;
    }
    std::string_view line = buf.substr(pos, lf - 1 - pos);
    if (line.find('\r') != std::string_view::npos) {
      error = "bare CR in message head";
      return ParseStatus::kBad;
    }
    // `lf + 1` is the head's length so far, CRLF included.
    if (line.size() > limit || lf + 1 > limits.maxHead) {
      error = lines.empty() ? "start line too long" : "message head too large";
      return ParseStatus::kBad;
    }
    pos = lf + 1;
    if (line.empty()) {
      if (lines.empty()) {
        error = "empty start line";
        return ParseStatus::kBad;
      }
      // `consumed` counts the empty line too, so the body starts right after it.
      consumed = pos;
      return ParseStatus::kDone;
    }
    // `lines` holds the start line plus the fields so far, so with maxHeaderCount 2 the third
    // field is refused.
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
    // Never empty here: SplitHead pushes only non-empty lines, so `line[0]` exists.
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
    // Space is not a token character, so "Host : x" fails here; duplicate names are kept in order.
    if (!IsToken(name)) {
      error = "invalid header name";
      return false;
    }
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
  // Only these exact strings pass; "http/1.1" or "HTTP/2" are refused.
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

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace {

// "METHOD target HTTP/1.x", single spaces.
bool ParseRequestLine(std::string_view start, RequestHead& out, std::string& error) {
  size_t sp1 = start.find(' ');
  // When the first space is missing, npos carries into sp2 and the test below refuses the line.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : start.find(' ', sp1 + 1);
  // Exactly two single spaces; a third anywhere, e.g. inside the target, is refused.
  if (sp2 == std::string_view::npos || start.find(' ', sp2 + 1) != std::string_view::npos) {
    error = "malformed request line";
    return false;
  }
  std::string_view method = start.substr(0, sp1);
  std::string_view target = start.substr(sp1 + 1, sp2 - sp1 - 1);
  // A leading space gives an empty method, which fails IsToken.
  if (!IsToken(method) || target.empty()) {
    error = "malformed request line";
    return false;
  }
  for (unsigned char c : target)
    if (c <= 0x20 || c >= 0x7F) {
      error = "invalid character in request target";
      return false;
    }
  if (!ParseVersion(start.substr(sp2 + 1), out.version)) {
    error = "unsupported HTTP version";
    return false;
  }
  out.method = std::string(method);
  out.target = std::string(target);
  return true;
}

// "HTTP/1.1 200 OK" (the reason may be empty, with or without its space).
bool ParseStatusLine(std::string_view start, ResponseHead& out, std::string& error) {
  // Fixed layout: an 8-byte version, a space, three digits at 9..11, then either the end or a
  // space at 12 with the reason from 13.
  if (start.size() < 12 || !ParseVersion(start.substr(0, 8), out.version) || start[8] != ' ') {
    error = "malformed status line";
    return false;
  }
  uint64_t code = 0;
  if (!ParseDecimal(start.substr(9, 3), 999, code) || code < 100 || (start.size() > 12 && start[12] != ' ')) {
    error = "malformed status code";
    return false;
  }
  out.status = static_cast<int>(code);
  // "HTTP/1.1 204" (12 bytes) and "HTTP/1.1 204 " (13 bytes) both give an empty reason; "HTTP/1.1
  // 200 OK" gives "OK".
  out.reason = start.size() > 13 ? std::string(start.substr(13)) : std::string();
  if (!IsFieldValue(out.reason)) {
    error = "invalid character in reason phrase";
    return false;
  }
  return true;
}

// The head's lines, its start line by `parseStartLine`, then its fields.
template <typename Head, typename StartLineParser>
ParseStatus ParseHead(std::string_view buf, const HeadLimits& limits, Head& out, size_t& consumed, std::string& error,
                      StartLineParser parseStartLine) {
  // The lines are views into `buf`, which must outlive this call only.
  std::vector<std::string_view> lines;
  ParseStatus st = SplitHead(buf, limits, lines, consumed, error);
  if (st != ParseStatus::kDone) return st;
  // On kBad `out` may already hold the start line's values.
  if (!parseStartLine(lines[0], out, error) || !ParseFieldLines(lines, out.headers, error)) return ParseStatus::kBad;
  return ParseStatus::kDone;
}

}  // namespace

ParseStatus ParseRequestHead(std::string_view buf, const HeadLimits& limits, RequestHead& out, size_t& consumed,
                             std::string& error) {
  return ParseHead(buf, limits, out, consumed, error, ParseRequestLine);
}

ParseStatus ParseResponseHead(std::string_view buf, const HeadLimits& limits, ResponseHead& out, size_t& consumed,
                              std::string& error) {
  return ParseHead(buf, limits, out, consumed, error, ParseStatusLine);
}

// Only the first field with the name counts; later duplicates are ignored here.
const std::string* FindHeader(const HeaderList& headers, std::string_view name) {
  for (const HeaderField& f : headers)
    if (EqualsNoCase(f.name, name)) return &f.value;
  return nullptr;
}

// "keep-alive, , Upgrade" yields {"keep-alive", "upgrade"}; fields with the same name add their
// elements in order.
std::vector<std::string> HeaderTokens(const HeaderList& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const HeaderField& f : headers) {
    if (!EqualsNoCase(f.name, name)) continue;
    std::string_view v = f.value;
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = TrimOws(v.substr(0, comma));
      if (!item.empty()) out.push_back(AsciiLowered(item));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool HasToken(const HeaderList& headers, std::string_view name, std::string_view token) {
  // The stored tokens are lower case, but the comparison still ignores case, so `token` may be
  // written in any case.
  for (const std::string& t : HeaderTokens(headers, name))
    if (EqualsNoCase(t, token)) return true;
  return false;
}

bool IsHopByHop(std::string_view name, const std::vector<std::string>& connectionTokens) {
  // Compared without regard to case, so "Transfer-Encoding" matches "transfer-encoding".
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
  // Proxy-Connection names hop fields just as Connection does, so both lists are joined.
  std::vector<std::string> tokens = HeaderTokens(headers, "connection");
  std::vector<std::string> more = HeaderTokens(headers, "proxy-connection");
  tokens.insert(tokens.end(), more.begin(), more.end());
  HeaderList out;
  for (const HeaderField& f : headers) {
    // With "Connection: close, X-Trace" both Connection and X-Trace go; "Connection:
    // content-length" leaves Content-Length in place.
    if (IsHopByHop(f.name, tokens)) continue;
    bool drop = false;
    // Extra names also match without regard to case; kept fields stay in their order, duplicates
    // included.
    for (std::string_view d : alsoDrop) drop = drop || EqualsNoCase(f.name, d);
    if (!drop) out.push_back(f);
  }
  return out;
}

}  // namespace proxy
