// The channel list is shown only when the release key's signature over its
// exact bytes (list.txt.sig) holds: nobody between the content server and the
// user can hand out fetch servers of their own.
#pragma once

#include "app/shell/app_context.h"
#include "common/release_signature.h"

inline constexpr const char* kListSignatureMissingText = "通道列表缺少签名";
inline constexpr const char* kListSignatureInvalidText = "通道列表签名无效";

// Fills the (emptied) table from list when signatureFile verifies it under key.
// Otherwise the table stays empty and the status line says why, until a list
// that verifies clears it again.
void ShowSignedChannelList(AppContext& app, const Bytes& list, const Bytes& signatureFile, const ReleaseKey& key);
