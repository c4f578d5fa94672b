/*
 * Checks a fetched channel list against its signature file and the record's bar, and puts the
 * refusal reason (or nothing) into the status line. Only for a verified list does it record the
 * serial and append the list's rows.
 */
#include "app/channels/list_signature.h"

#include "app/channels/channel_parse.h"

Text ListRefusalText(ListCheck check) {
  switch (check) {
    case ListCheck::kVerified: return {};
    case ListCheck::kMissingSignature: return kListSignatureMissingText;
    case ListCheck::kInvalidSignature: return kListSignatureInvalidText;
    case ListCheck::kExpired: return kListExpiredText;
    case ListCheck::kOlderSerial: return kListOlderSerialText;
  }
  // A value outside the listed cases reads as an invalid signature.
  return kListSignatureInvalidText;
}

ListCheck ShowSignedChannelList(AppContext& app, const Bytes& list, const Bytes& signatureFile, const ReleaseKey& key,
                                FreshnessRecord& record) {
  ListManifest manifest;
  const ListCheck check = CheckChannelList(list, signatureFile, key, record.Bar(SignedKind::kChannelList), &manifest);
  app.status.listRefusal = ListRefusalText(check);
  ShowStatusLine(app.view, app.status);
  if (check != ListCheck::kVerified) return check;
  record.Accept(SignedKind::kChannelList, manifest.freshness.serial);
  AppendChannelRows(app.view, BytesToText(list));
  return check;
}
