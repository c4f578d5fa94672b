#include "app/channels/channel_list.h"

#include "app/channels/content_server.h"
#include "app/channels/list_signature.h"
#include "app/http/web_request.h"
#include "common/release_key.h"

void RefreshChannelList(AppContext& app) {
  RefreshChannelListFrom(app, kChannelListUrl, kChannelListSignatureUrl, kReleasePublicKey);
}

void RefreshChannelListFrom(AppContext& app, const Text& url, const Text& signatureUrl, const ReleaseKey& key) {
  // The old rows go first, so a failed download leaves the table empty.
  app.view.ClearRows();
  // An error page (or no response at all) is not a channel list.
  const Bytes list = FetchSuccessBody(url);
  if (list.empty()) return;
  ShowSignedChannelList(app, list, FetchSuccessBody(signatureUrl), key);
}
