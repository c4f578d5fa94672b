/*
 * Decides, without sockets, how the relay treats one exchange: which browser fields go to the
 * target, which methods may be resent, whether the browser connection closes, and how the target's
 * response head is rebuilt for the browser. PlanClientResponse keeps the target's own
 * Content-Length only when the response had no Transfer-Encoding and its framing parses as a
 * length. Otherwise it drops every Content-Length field and frames the body again: chunked for an
 * HTTP/1.1 browser, or closed at its end for HTTP/1.0.
 */
#include "package/proxy/http/relay.h"

#include "common/ascii_case.h"

namespace proxy {

HeaderList FetchHeaders(const RequestHead& request) {
  // Host, Content-Length and Expect are dropped on top of the hop-by-hop fields that
  // EndToEndHeaders removes.
  return EndToEndHeaders(request.headers, {"host", "content-length", "expect"});
}

bool IsIdempotentMethod(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
    if (method == m) return true;
  return false;
}

bool ClientWantsClose(const RequestHead& request) {
  // An explicit close wins at any version; HTTP/1.0 closes by default unless Connection or
  // Proxy-Connection says keep-alive.
  if (HasToken(request.headers, "connection", "close")) return true;
  if (request.version == 10) {
    return !HasToken(request.headers, "connection", "keep-alive") &&
           !HasToken(request.headers, "proxy-connection", "keep-alive");
  }
  return false;
}

bool PlanClientResponse(const ResponseHead& target, std::string_view requestMethod, int clientVersion,
                        bool clientWantsClose, ClientResponsePlan& out) {
  // Refuses 1xx and anything above three digits, so callers never plan an interim response.
  if (target.status < 200 || target.status > 999) return false;
  out = ClientResponsePlan();
  out.close = clientWantsClose;
  HeaderList fields = EndToEndHeaders(target.headers);
  // HEAD answers, 204 and 304 carry no body whatever their fields say, so no framing field is
  // added.
  bool bodiless = EqualsNoCase(requestMethod, "HEAD") || target.status == 204 || target.status == 304;
  bool hadTe = FindHeader(target.headers, "transfer-encoding") != nullptr;
  if (bodiless) {
    out.framing = BodyKind::kNone;
  } else {
    BodyFraming framing;
    std::string err;
    ResponseHead copy;
    copy.status = target.status;
    copy.headers = target.headers;
    // A 200 with "Content-Length: 5" and no Transfer-Encoding becomes kLength 5; a chunked 200
    // fails the first test and is framed again below.
    if (!hadTe && ResponseBodyFraming(copy, requestMethod, framing, err) &&
        (framing.kind == BodyKind::kLength || framing.kind == BodyKind::kNone) &&
        FindHeader(target.headers, "content-length") != nullptr) {
      out.framing = BodyKind::kLength;
      out.length = framing.length;
    } else {
      HeaderList kept;
      for (HeaderField& f : fields)
        if (!EqualsNoCase(f.name, "content-length")) kept.push_back(std::move(f));
      fields = std::move(kept);
      if (clientVersion >= 11) {
        out.framing = BodyKind::kChunked;
        fields.push_back({"Transfer-Encoding", "chunked"});
      } else {
        // An HTTP/1.0 browser cannot read chunked, so closing the connection marks the body's end,
        // and close is forced.
        out.framing = BodyKind::kUntilClose;
        out.close = true;
      }
    }
  }
  if (out.close) fields.push_back({"Connection", "close"});
  std::string& h = out.head;
  h.reserve(256 + fields.size() * 48);
  // The status line always says HTTP/1.1, whatever version the target spoke.
  h.append("HTTP/1.1 ").append(std::to_string(target.status)).append(" ").append(target.reason).append("\r\n");
  for (const HeaderField& f : fields) h.append(f.name).append(": ").append(f.value).append("\r\n");
  h.append("\r\n");
  return true;
}

}  // namespace proxy
