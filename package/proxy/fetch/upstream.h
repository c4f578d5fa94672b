// The leg from the proxy to the fetch server: one POST per browser request,
// over a kept-alive connection where the server allows it. Portable
// interface; plain sockets and WinHTTP implement it on Windows
// (upstream_win.h), the unit tests a fake.
//
// The fetch client (fetch_client.h) sends the envelope through Begin/Write
// and reads the answer through ReceiveHead/Read, nothing else: a layer that
// seals the envelope and opens the answer wraps an Upstream and is handed to
// the client in its place (FetchServices::NewUpstream).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "package/proxy/fetch/fetch_protocol.h"
#include "package/proxy/http/message_head.h"
#include "package/proxy/http/uri.h"

namespace proxy {

// kNotSealed: a sealed channel got an answer that is not sealed at all: the
// fetch server's ordinary answer to a request it cannot open (another key,
// none), or no fetch server there.
enum class UpResult { kOk, kConnectFailed, kFailed, kTimeout, kBadResponse, kNotSealed };

struct UpstreamSettings {
  UrlParts url;                                                 // the fetch server
  std::string contentType = std::string(kEnvelopeContentType);  // of the POST: envelope or sealed envelope
  uint32_t connectTimeoutMs = 10000;
  uint32_t responseTimeoutMs = 30000;  // waiting for the response head, and between body reads
};

struct OuterHead {
  int status = 0;
  std::string contentType;
  std::string fetchMarker;  // the X-Corvalen-Fetch field, if any
};

// Random bytes for nonces and key pairs: the system's generator in the
// program, a fixed pattern where a test needs one.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // False when no random bytes can be had.
  virtual bool Random(void* p, size_t n) = 0;
};

class Upstream {
 public:
  virtual ~Upstream() = default;
  // Starts a POST of `total` bytes and sends its first bytes. `resendable`:
  // the browser's request may run twice at the target (an idempotent
  // method), so a reused connection that fails before any answer byte may be
  // replaced and the request sent again; otherwise such a failure is final.
  virtual UpResult Begin(std::string_view first, uint64_t total, bool resendable) = 0;
  virtual UpResult Write(const char* p, size_t n) = 0;
  virtual UpResult ReceiveHead(OuterHead& head) = 0;
  // The next piece of the response body; n == 0 at its end. The bytes stay
  // valid until the next call.
  virtual UpResult Read(const char*& p, size_t& n) = 0;
  // Ends the exchange; a connection is kept only when the response was read
  // to its end and `reusable` is true. Large buffers go back to their pool.
  virtual void Finish(bool reusable) = 0;
  virtual const std::string& Error() const = 0;
};

}  // namespace proxy
