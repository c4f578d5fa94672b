// A sealed channel's address carries the fetch server's public key as a URL
// fragment: "http://host/path/index.php#key=<base64url, 43 characters>". The
// fragment stays in the proxy; only the address before it is requested.
// Portable.
#pragma once

#include <string>
#include <string_view>

namespace proxy::seal {

// Splits `address` into the URL to request and the 32-byte key (empty when
// the address has no fragment). False, with `problem`, for a fragment that
// is not exactly one usable key: such a channel is not used at all, never
// used unsealed.
bool SplitChannelKey(std::string_view address, std::string& url, std::string& key, std::string& problem);

}  // namespace proxy::seal
