/*
 * HTTPS passes only with a valid fetch server plus a channel key or an https URL.
 */
#include "package/proxy/channel_policy.h"

namespace tunnel {

bool ChannelCarriesHttps(const ProxyConfig& config) {
  return config.fetchServerValid && (!config.channelKey.empty() || config.fetchUrl.scheme == "https");
}

}  // namespace tunnel
