#include "app/update/update_check_win.h"

#include <windows.h>

#include "app/channels/content_server.h"
#include "app/http/web_request.h"
#include "app/service/tunnel_service.h"
#include "app/shell/request_gate.h"
#include "app/update/md5_win.h"
#include "app/update/updater_image.h"
#include "common/log_win.h"
#include "common/platform.h"

namespace {

Text Quoted(const Text& path) { return ConcatText("\"", path, "\""); }

// Digest of the executable file on disk; the image is released on return.
Text DigestOfFile(const Text& path, CryptoCalls& crypt) { return Md5Text(ReadWholeFile(path), true, false, crypt); }

Text OwnPath(const AppContext& app) { return ConcatText(app.programDir, "\\", app.exeName); }

// What the check does with the digests, on the window's thread.
void OfferUpdate(AppContext& app, const UpdateDigests& digests, const Text& updateExeUrl, UpdateHandOver& handOver) {
  // Two empty texts (no digest computed, nothing fetched) prove nothing: only a
  // digest that was computed can find the program up to date.
  if (!digests.local.empty() && CompareText(digests.local, digests.remote) == 0) {
    app.view.ShowMessageBox(kLatestVersionMessage, kBoxFlagsOk);
    return;
  }
  if (app.view.ShowMessageBox(kOfferUpdateMessage, kBoxFlagsYesNo, kOfferUpdateCaption) != kBoxYes) return;

  // The program ends only once the Updater is on its way: an unwritten image
  // or a failed start leaves it running (and never starts an older update.date).
  const Text updaterPath = ConcatText(app.programDir, "\\", kUpdaterFileName);
  const Bytes image = LoadUpdaterImage();
  if (image.empty() || !WriteWholeFile(updaterPath, image)) return;
  if (!handOver.StartUpdater(UpdaterCommandLine(updaterPath, updateExeUrl, OwnPath(app)))) return;
  handOver.EndOwnProcess();
}

class UpdateCheck final : public BackgroundWork {
 public:
  UpdateCheck(AppContext& app, Text digestUrl, Text updateExeUrl, UpdateHandOver& handOver, CryptoCalls& crypt)
      : app_(app),
        ownPath_(OwnPath(app)),
        digestUrl_(std::move(digestUrl)),
        updateExeUrl_(std::move(updateExeUrl)),
        handOver_(handOver),
        crypt_(crypt) {}
  void Run() override { digests_ = FindUpdateDigests(ownPath_, digestUrl_, crypt_); }
  void Finish() override {
    EndRequest(app_);
    OfferUpdate(app_, digests_, updateExeUrl_, handOver_);
  }

 private:
  AppContext& app_;  // only in Finish, on the window's thread
  const Text ownPath_, digestUrl_, updateExeUrl_;
  UpdateHandOver& handOver_;  // only in Finish
  CryptoCalls& crypt_;        // only in Run
  UpdateDigests digests_;
};

}  // namespace

UpdateHandOver& PlatformHandOver() {
  class PlatformUpdateHandOver final : public UpdateHandOver {
   public:
    bool StartUpdater(const Text& commandLine) override { return RunCommand(commandLine, false, kShowNormal); }
    // The own process, not the first one found under the image name: a
    // second copy of the program must not be ended in our place.
    void EndOwnProcess() override { ::EndOwnProcess(0); }
  };
  static PlatformUpdateHandOver handOver;
  return handOver;
}

Text UpdaterCommandLine(const Text& updaterPath, const Text& updateExeUrl, const Text& ownPath) {
  return ConcatText(Quoted(updaterPath), " ", updateExeUrl, " ", Quoted(ownPath));
}

UpdateDigests FindUpdateDigests(const Text& ownPath, const Text& digestUrl, CryptoCalls& crypt) {
  UpdateDigests digests;
  digests.local = DigestOfFile(ownPath, crypt);
  digests.remote = BytesToText(WebRequest(digestUrl));
  if (digests.remote.empty()) LogLine("Corvalen", "no published digest: md5.txt did not arrive in time or was empty");
  return digests;
}

void CheckForUpdateAt(AppContext& app, const Text& digestUrl, const Text& updateExeUrl, UpdateHandOver& handOver,
                      CryptoCalls& crypt) {
  // The status line is empty afterwards: whatever it said of the tunnel no
  // longer holds once the service is stopped.
  if (!BeginRequest(app, kCheckingUpdateText, {})) return;
  CleanUpTunnelService(app);  // the service stops and its folder goes, whatever follows
  if (!app.runner.Start(std::make_unique<UpdateCheck>(app, digestUrl, updateExeUrl, handOver, crypt))) EndRequest(app);
}

void CheckForUpdate(AppContext& app) { CheckForUpdateAt(app, kDigestUrl, kUpdateExeUrl, PlatformHandOver()); }
