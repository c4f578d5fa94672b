// Decisions of the relay between a browser and the fetch server that need no
// socket: which fields travel and how a response is framed towards the
// browser. Portable.
#pragma once

#include <string>
#include <string_view>

#include "package/proxy/http/body_framing.h"
#include "package/proxy/http/message_head.h"

namespace proxy {

// The browser request's fields that go to the target: hop-by-hop fields,
// Host (the fetch server sets it from the URL), Content-Length (the envelope
// carries the length) and Expect (answered here) are left out.
HeaderList FetchHeaders(const RequestHead& request);

// Methods whose request may reach the target twice without harm: a leg to
// the fetch server may send such a request again on a new connection.
bool IsIdempotentMethod(std::string_view method);

// True when the client asked to close after this request (or speaks HTTP/1.0
// without asking to keep the connection).
bool ClientWantsClose(const RequestHead& request);

struct ClientResponsePlan {
  std::string head;                    // status line and fields, with the empty line
  BodyKind framing = BodyKind::kNone;  // kLength, kChunked or kUntilClose towards the browser
  uint64_t length = 0;                 // for kLength
  bool close = false;                  // close the browser connection after the response
};

// How the target's response is passed on: its end-to-end fields unchanged,
// its own Content-Length kept when it had one, otherwise chunked to an
// HTTP/1.1 browser or delimited by closing for HTTP/1.0. False for a status
// that cannot be relayed (1xx).
bool PlanClientResponse(const ResponseHead& target, std::string_view requestMethod, int clientVersion,
                        bool clientWantsClose, ClientResponsePlan& out);

}  // namespace proxy
