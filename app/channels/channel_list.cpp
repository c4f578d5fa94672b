#include "app/channels/channel_list.h"

#include "app/channels/content_server.h"
#include "app/channels/list_signature.h"
#include "app/http/web_request.h"
#include "app/shell/request_gate.h"
#include "common/log_win.h"
#include "common/release_key.h"

namespace {

class ChannelRefresh final : public BackgroundWork {
 public:
  ChannelRefresh(AppContext& app, Text url, Text signatureUrl, const ReleaseKey& key)
      : app_(app), url_(std::move(url)), signatureUrl_(std::move(signatureUrl)), key_(key) {}
  void Run() override { download_ = FetchChannelList(url_, signatureUrl_); }
  void Finish() override {
    EndRequest(app_);
    ShowChannelList(app_, download_, key_);
  }

 private:
  AppContext& app_;  // only in Finish, on the window's thread
  const Text url_, signatureUrl_;
  const ReleaseKey key_;
  ChannelListDownload download_;
};

}  // namespace

ChannelListDownload FetchChannelList(const Text& url, const Text& signatureUrl) {
  ChannelListDownload download;
  // An error page (or no response at all) is not a channel list.
  download.list = FetchSuccessBody(url);
  if (download.list.empty()) {
    LogLine("Corvalen",
            "no channel list: the content server did not answer in time, answered an error or sent nothing");
    return download;
  }
  download.signatureFile = FetchSuccessBody(signatureUrl);
  return download;
}

void ShowChannelList(AppContext& app, const ChannelListDownload& download, const ReleaseKey& key) {
  if (download.list.empty()) return;
  ShowSignedChannelList(app, download.list, download.signatureFile, key);
}

void RefreshChannelList(AppContext& app) {
  RefreshChannelListFrom(app, kChannelListUrl, kChannelListSignatureUrl, kReleasePublicKey);
}

void RefreshChannelListFrom(AppContext& app, const Text& url, const Text& signatureUrl, const ReleaseKey& key) {
  // The status line keeps what it said (a deployed tunnel) once the list is in.
  if (!BeginRequest(app, kLoadingChannelsText, app.view.GetLabelText())) return;
  // The old rows go first, so a failed download leaves the table empty.
  app.view.ClearRows();
  if (!app.runner.Start(std::make_unique<ChannelRefresh>(app, url, signatureUrl, key))) EndRequest(app);
}
