// The channel list is shown only when the release key's signature file
// (list.txt.sig) names its exact bytes and is still fresh: nobody between the
// content server and the user can hand out fetch servers of their own, nor keep
// serving a list the maker has retired or replaced.
#pragma once

#include "app/shell/app_context.h"
#include "common/freshness_record.h"
#include "common/release_signature.h"

inline constexpr const char* kListSignatureMissingText = "通道列表缺少签名";
inline constexpr const char* kListSignatureInvalidText = "通道列表签名无效";
inline constexpr const char* kListExpiredText = "通道列表已过期";
inline constexpr const char* kListOlderSerialText = "通道列表比已接受过的旧";

// What the status line says of a list refused for check; empty for a verified one.
Text ListRefusalText(ListCheck check);

// Fills the (emptied) table from list when signatureFile verifies it under key
// and meets record's bar; its serial is then recorded as accepted. Otherwise
// the table stays empty and the status line's list part says why, until a list
// that verifies clears it again. Returns the check's result.
ListCheck ShowSignedChannelList(AppContext& app, const Bytes& list, const Bytes& signatureFile, const ReleaseKey& key,
                                FreshnessRecord& record);
