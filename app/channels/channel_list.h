// The channel list: list.txt from the content server into ChannelTable.
#pragma once

#include "app/shell/app_context.h"
#include "common/release_signature.h"

// Empties the table, then fills it from the content server's list.txt when
// list.txt.sig verifies it under the embedded release key.
void RefreshChannelList(AppContext& app);
// The same from the list at url, its signature file at signatureUrl, under key.
void RefreshChannelListFrom(AppContext& app, const Text& url, const Text& signatureUrl, const ReleaseKey& key);
