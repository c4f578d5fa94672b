#include "app/channels/channel_list.h"

#include "app/channels/content_server.h"
#include "app/channels/list_signature.h"
#include "app/http/web_request.h"
#include "app/shell/request_gate.h"
#include "common/freshness_record_win.h"
#include "common/log_win.h"
#include "common/release_key.h"

namespace {

class ChannelRefresh final : public BackgroundWork {
 public:
  ChannelRefresh(AppContext& app, Text url, Text signatureUrl, const ReleaseKey& key, FreshnessRecord& record)
      : app_(app), url_(std::move(url)), signatureUrl_(std::move(signatureUrl)), key_(key), record_(record) {}
  void Run() override { download_ = FetchChannelList(url_, signatureUrl_); }
  // The table and the list's part of the status line first, so that the line
  // goes from the request's text straight to what it has to say after.
  void Finish() override {
    ShowChannelList(app_, download_, key_, record_);
    EndRequest(app_);
  }

 private:
  AppContext& app_;  // only in Finish, on the window's thread
  const Text url_, signatureUrl_;
  const ReleaseKey key_;
  FreshnessRecord& record_;  // only in Finish
  ChannelListDownload download_;
};

const char* RefusalName(ListCheck check) {
  switch (check) {
    case ListCheck::kVerified: return "verified";
    case ListCheck::kMissingSignature: return "no list.txt.sig";
    case ListCheck::kInvalidSignature: return "signature invalid (another key, another list or an old format)";
    case ListCheck::kExpired: return "signature expired";
    case ListCheck::kOlderSerial: return "serial below the highest accepted";
  }
  return "unknown";
}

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

void ShowChannelList(AppContext& app, const ChannelListDownload& download, const ReleaseKey& key,
                     FreshnessRecord& record) {
  if (download.list.empty()) {
    // No list, no reason to give: the table is empty as when the server is down.
    app.status.listRefusal.clear();
    ShowStatusLine(app.view, app.status);
    return;
  }
  const ListCheck check = ShowSignedChannelList(app, download.list, download.signatureFile, key, record);
  // The status line may be showing the tunnel instead: the reason stays here.
  if (check != ListCheck::kVerified) LogLine("Corvalen", ConcatText("channel list refused: ", RefusalName(check)));
}

void RefreshChannelList(AppContext& app) {
  RefreshChannelListFrom(app, kChannelListUrl, kChannelListSignatureUrl, kReleasePublicKey, UserFreshnessRecord());
}

void RefreshChannelListFrom(AppContext& app, const Text& url, const Text& signatureUrl, const ReleaseKey& key,
                            FreshnessRecord& record) {
  if (!BeginRequest(app, kLoadingChannelsText)) return;
  // The old rows go first, so a failed download leaves the table empty.
  app.view.ClearRows();
  if (!app.runner.Start(std::make_unique<ChannelRefresh>(app, url, signatureUrl, key, record))) EndRequest(app);
}
