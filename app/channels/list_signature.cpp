#include "app/channels/list_signature.h"

#include "app/channels/channel_parse.h"

void ShowSignedChannelList(AppContext& app, const Bytes& list, const Bytes& signatureFile, const ReleaseKey& key) {
  const ListCheck check = CheckChannelList(list, signatureFile, key);
  if (check != ListCheck::kVerified) {
    app.view.SetLabelText(check == ListCheck::kMissingSignature ? kListSignatureMissingText
                                                                : kListSignatureInvalidText);
    app.channelListRefused = true;
    return;
  }
  if (app.channelListRefused) {
    app.view.SetLabelText("");
    app.channelListRefused = false;
  }
  AppendChannelRows(app.view, BytesToText(list));
}
