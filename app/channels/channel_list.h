// The channel list: list.txt from the content server into ChannelTable. The
// download runs on a worker thread; the table is filled back on the window's.
#pragma once

#include "app/shell/app_context.h"

// What the status line says while the list is fetched.
inline constexpr const char* kLoadingChannelsText = "正在获取通道列表…";

// What the fetch step brings back: the body and the raw response headers.
struct ChannelListDownload {
  Bytes body;
  Text headers;
};

// The fetch step, on a worker thread: the list at url and nothing else.
ChannelListDownload FetchChannelList(const Text& url);
// The filling step, on the window's thread: the rows of a download that is a
// channel list; nothing for an error page or no response at all.
void ShowChannelList(MainView& view, const ChannelListDownload& download);

// Empties the table, then fills it from the content server's list.txt. Does
// nothing while another request of the window runs.
void RefreshChannelList(AppContext& app);
// The same from the list at url.
void RefreshChannelListFrom(AppContext& app, const Text& url);
