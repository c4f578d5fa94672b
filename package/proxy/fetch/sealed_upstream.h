// The leg to a sealed channel's fetch server: wraps the plain leg and seals
// every request envelope on its way in and opens every answer on its way
// out, so the fetch client above sees the same envelope and answer as on an
// unsealed channel. Any answer that is not sealed for this very request,
// or is altered, reordered or cut, ends as a failure, never as content.
#pragma once

#include <memory>
#include <string>

#include "package/proxy/fetch/upstream.h"

namespace proxy {

// `channelKey`: the fetch server's 32-byte public key. The inner leg must
// send its POST with the sealed content type (UpstreamSettings). Each
// exchange's key pair comes from `random`, which outlives the leg.
std::unique_ptr<Upstream> MakeSealedUpstream(std::unique_ptr<Upstream> inner, std::string channelKey,
                                             RandomSource& random);

}  // namespace proxy
