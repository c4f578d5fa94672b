/*
 * Splits a channel address at its first '#' into the URL to request and an optional key. DecodeKey
 * reads the key from the fragment after "key=".
 */
#include "package/proxy/seal/channel_key.h"

#include "package/proxy/seal/sealed_stream.h"

namespace proxy::seal {

bool SplitChannelKey(std::string_view address, std::string& url, std::string& key, std::string& problem) {
  key.clear();
  size_t hash = address.find('#');
  url.assign(address.substr(0, hash));
  if (hash == std::string_view::npos) return true;
  std::string_view fragment = address.substr(hash + 1);
  constexpr std::string_view kPrefix = "key=";
  // On failure the key is cleared again, so no part of a decoded value stays behind.
  if (fragment.substr(0, kPrefix.size()) != kPrefix || !DecodeKey(fragment.substr(kPrefix.size()), key)) {
    key.clear();
    problem = "the channel address's fragment is not \"#key=\" and a 43-character base64url key";
    return false;
  }
  return true;
}

}  // namespace proxy::seal
