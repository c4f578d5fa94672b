// Sends the target's answer to the browser as the envelope decoder hands it
// over: the head once, then the body pieces of one upstream read in one
// gathered send (chunked towards the browser when the target gave no
// length). Portable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "package/proxy/fetch/envelope.h"
#include "package/proxy/http/relay.h"
#include "package/proxy/session/client_stream.h"

namespace proxy {

class ResponseWriter final : public EnvelopeSink {
 public:
  ResponseWriter(ClientStream& client, const RequestHead& request, bool wantsClose)
      : client_(client), request_(request), wantsClose_(wantsClose) {}

  bool OnHead(const ResponseHead& head) override;
  bool OnData(const char* p, size_t n) override;
  // Sends what is pending; `last` adds the end of a chunked body.
  bool Flush(bool last);

  bool HeadSent() const { return !plan_.head.empty() && !headPending_; }
  // The whole answer went out as framed: the connection can carry the next one.
  bool Complete() const { return plan_.framing != BodyKind::kLength || sent_ == plan_.length; }
  const ClientResponsePlan& plan() const { return plan_; }
  const std::string& error() const { return error_; }
  bool BrowserLeft() const { return browserLeft_; }

 private:
  static constexpr size_t kMaxPieces = 60;
  ClientStream& client_;
  const RequestHead& request_;
  bool wantsClose_;
  ClientResponsePlan plan_;
  bool headPending_ = false;
  std::vector<ConstPiece> pieces_;
  uint64_t pendingBytes_ = 0;
  uint64_t sent_ = 0;
  bool browserLeft_ = false;
  std::string error_;
};

}  // namespace proxy
