/*
 * Same rule: a valid fetch server, sealed by a key or reached over https.
 */
#include "package/proxy/fetch/channel_policy.h"

namespace proxy {

bool ChannelCarriesHttps(const ProxyConfig& config) {
  return config.fetchServerValid && (!config.channelKey.empty() || config.fetchUrl.scheme == "https");
}

}  // namespace proxy
