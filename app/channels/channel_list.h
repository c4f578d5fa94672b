// The channel list: list.txt from the content server into ChannelTable. The
// download runs on a worker thread; the table is filled back on the window's.
#pragma once

#include "app/shell/app_context.h"
#include "common/freshness_record.h"
#include "common/release_signature.h"

// What the status line says while the list is fetched.
inline constexpr const char* kLoadingChannelsText = "正在获取通道列表…";

// What the fetch step brings back: bodies of 2xx responses only.
struct ChannelListDownload {
  Bytes list;           // empty: no list (unreachable, error status or empty)
  Bytes signatureFile;  // list.txt.sig; fetched only when a list came
};

// The fetch step, on a worker thread: the list at url, then its signature file.
ChannelListDownload FetchChannelList(const Text& url, const Text& signatureUrl);
// The filling step, on the window's thread: the rows of a list that the
// signature file verifies under key and that meets record's bar; nothing when
// no list came.
void ShowChannelList(AppContext& app, const ChannelListDownload& download, const ReleaseKey& key,
                     FreshnessRecord& record);

// Empties the table, then fills it from the content server's list.txt when
// list.txt.sig verifies it under the embedded release key and is fresh for the
// user's record. Does nothing while another request of the window runs.
void RefreshChannelList(AppContext& app);
// The same from the list at url, its signature file at signatureUrl, under key
// and record; record must outlive the refresh.
void RefreshChannelListFrom(AppContext& app, const Text& url, const Text& signatureUrl, const ReleaseKey& key,
                            FreshnessRecord& record);
