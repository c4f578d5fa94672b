#include "app/channels/channel_list.h"

#include "app/channels/channel_parse.h"
#include "app/channels/content_server.h"
#include "app/http/status_line.h"
#include "app/http/web_request.h"
#include "app/shell/request_gate.h"

namespace {

class ChannelRefresh final : public BackgroundWork {
 public:
  ChannelRefresh(AppContext& app, Text url) : app_(app), url_(std::move(url)) {}
  void Run() override { download_ = FetchChannelList(url_); }
  void Finish() override {
    EndRequest(app_);
    ShowChannelList(app_.view, download_);
  }

 private:
  AppContext& app_;  // only in Finish, on the window's thread
  const Text url_;
  ChannelListDownload download_;
};

}  // namespace

ChannelListDownload FetchChannelList(const Text& url) {
  ChannelListDownload download;
  download.body = WebRequest(url, kGet, {}, nullptr, nullptr, {}, &download.headers);
  return download;
}

void ShowChannelList(MainView& view, const ChannelListDownload& download) {
  // An error page (or no response at all) is not a channel list.
  if (!IsSuccessStatus(download.headers)) return;
  AppendChannelRows(view, BytesToText(download.body));
}

void RefreshChannelList(AppContext& app) { RefreshChannelListFrom(app, kChannelListUrl); }

void RefreshChannelListFrom(AppContext& app, const Text& url) {
  // The status line keeps what it said (a deployed tunnel) once the list is in.
  if (!BeginRequest(app, kLoadingChannelsText, app.view.GetLabelText())) return;
  // The old rows go first, so a failed download leaves the table empty.
  app.view.ClearRows();
  if (!app.runner.Start(std::make_unique<ChannelRefresh>(app, url))) EndRequest(app);
}
