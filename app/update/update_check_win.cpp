#include "app/update/update_check_win.h"

#include <windows.h>

#include "app/channels/content_server.h"
#include "app/http/web_request.h"
#include "app/service/tunnel_service.h"
#include "app/shell/request_gate.h"
#include "app/update/md5_win.h"
#include "app/update/updater_image.h"
#include "common/file_version_win.h"
#include "common/freshness_record_win.h"
#include "common/log_win.h"
#include "common/platform.h"
#include "common/release_key.h"
#include "common/system_error_win.h"

namespace {

Text Quoted(const Text& path) { return ConcatText("\"", path, "\""); }

// Digest of the executable file on disk; the image is released on return.
Text DigestOfFile(const Text& path, CryptoCalls& crypt) { return Md5Text(ReadWholeFile(path), true, false, crypt); }

Text OwnPath(const AppContext& app) { return ConcatText(app.programDir, "\\", app.exeName); }

void Log(const Text& what) { LogLine("Corvalen", what); }

// Whether update.exe.sig allows an offer; otherwise the box that says why
// has been shown.
bool ReleaseOffered(AppContext& app, const UpdateFindings& found, const ReleaseKey& key, FreshnessRecord& record) {
  ReleaseManifest manifest;
  const ReleaseCheck check =
      CheckReleaseOffer(found.signatureFile, key, record.Bar(SignedKind::kRelease), found.running, &manifest);
  if (check == ReleaseCheck::kVerified || check == ReleaseCheck::kSameRelease)
    record.Accept(SignedKind::kRelease, manifest.freshness.serial);
  if (check == ReleaseCheck::kVerified) return true;
  Log(ConcatText("no update offered: ", ReleaseCheckName(check), " (running release ", ReleaseNumberText(found.running),
                 ")"));
  const Text refused = OfferRefusedMessage(check);
  // Nothing newer is signed: as far as the maker says, this is the latest.
  app.view.ShowMessageBox(refused.empty() ? Text(kLatestVersionMessage) : refused, kBoxFlagsOk);
  return false;
}

// "是": writes the Updater and starts it, then ends the own process. The
// program ends only once the Updater is on its way: an unwritten image or a
// failed start leaves it running (and never starts an older update.date), with
// a box that says why.
void HandOverToUpdater(AppContext& app, const Text& updateExeUrl, UpdateHandOver& handOver) {
  const Text updaterPath = ConcatText(app.programDir, "\\", kUpdaterFileName);
  const Bytes image = LoadUpdaterImage();
  if (image.empty()) {
    Log("update.date not written: the program carries no Updater");
    app.view.ShowMessageBox(ConcatText(kUpdaterNotWrittenMessage, "程序中没有更新程序"), kBoxFlagsOk);
    return;
  }
  if (!WriteWholeFile(updaterPath, image)) {
    const DWORD error = GetLastError();
    Log(ConcatText("update.date not written (error ", std::to_string(error), ")"));
    app.view.ShowMessageBox(ConcatText(kUpdaterNotWrittenMessage, SystemErrorText(error)), kBoxFlagsOk);
    return;
  }
  if (!handOver.StartUpdater(UpdaterCommandLine(updaterPath, updateExeUrl, OwnPath(app)))) {
    const DWORD error = GetLastError();
    Log(ConcatText("update.date not started (error ", std::to_string(error), ")"));
    app.view.ShowMessageBox(ConcatText(kUpdaterNotStartedMessage, SystemErrorText(error)), kBoxFlagsOk);
    return;
  }
  handOver.EndOwnProcess();
}

// What the check does with its findings, on the window's thread.
void OfferUpdate(AppContext& app, const UpdateFindings& found, const UpdateSource& source, UpdateHandOver& handOver) {
  // Two empty texts (no digest computed, nothing fetched) prove nothing: only a
  // digest that was computed can find the program up to date.
  if (!found.local.empty() && CompareText(found.local, found.remote) == 0) {
    app.view.ShowMessageBox(kLatestVersionMessage, kBoxFlagsOk);
    return;
  }
  // md5.txt proves nothing: only a release the Updater would install is offered.
  if (!ReleaseOffered(app, found, source.key, source.record)) return;
  if (app.view.ShowMessageBox(kOfferUpdateMessage, kBoxFlagsYesNo, kOfferUpdateCaption) != kBoxYes) return;
  HandOverToUpdater(app, source.updateExeUrl, handOver);
}

class UpdateCheck final : public BackgroundWork {
 public:
  UpdateCheck(AppContext& app, const UpdateSource& source, UpdateHandOver& handOver, CryptoCalls& crypt)
      : app_(app), ownPath_(OwnPath(app)), source_(source), handOver_(handOver), crypt_(crypt) {}
  void Run() override {
    found_ = FindUpdate(ownPath_, source_.digestUrl, SignatureUrlOf(source_.updateExeUrl), crypt_);
  }
  void Finish() override {
    EndRequest(app_);
    OfferUpdate(app_, found_, source_, handOver_);
  }

 private:
  AppContext& app_;  // only in Finish, on the window's thread
  const Text ownPath_;
  const UpdateSource source_;  // its record only in Finish
  UpdateHandOver& handOver_;   // only in Finish
  CryptoCalls& crypt_;         // only in Run
  UpdateFindings found_;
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

UpdateFindings FindUpdate(const Text& ownPath, const Text& digestUrl, const Text& signatureUrl, CryptoCalls& crypt) {
  UpdateFindings found;
  found.local = DigestOfFile(ownPath, crypt);
  found.running = FileReleaseNumber(ownPath).value_or(ReleaseNumber{});
  found.remote = BytesToText(WebRequest(digestUrl));
  if (found.remote.empty()) Log("no published digest: md5.txt did not arrive in time or was empty");
  // Only needed when the digests differ; small, and fetched here so that the
  // window's thread never waits on the network.
  if (found.local.empty() || CompareText(found.local, found.remote) != 0)
    found.signatureFile = FetchSuccessBody(signatureUrl);
  return found;
}

Text OfferRefusedMessage(ReleaseCheck check) {
  switch (check) {
    case ReleaseCheck::kMissingSignature: return kUpdateSignatureMissingMessage;
    case ReleaseCheck::kExpired: return kUpdateExpiredMessage;
    case ReleaseCheck::kOlderSerial: return kUpdateOlderSerialMessage;
    case ReleaseCheck::kVerified:
    case ReleaseCheck::kSameRelease:
    case ReleaseCheck::kOlderRelease: return {};
    case ReleaseCheck::kInvalidSignature:
    case ReleaseCheck::kWrongLength:
    case ReleaseCheck::kWrongDigest:
    case ReleaseCheck::kReleaseMismatch: break;
  }
  return kUpdateSignatureInvalidMessage;
}

void CheckForUpdateAt(AppContext& app, const UpdateSource& source, UpdateHandOver& handOver, CryptoCalls& crypt) {
  if (!BeginRequest(app, kCheckingUpdateText)) return;
  CleanUpTunnelService(app);  // the service stops and its folder goes, whatever follows
  app.status.tunnel.clear();  // what the status line said of the tunnel no longer holds
  if (!app.runner.Start(std::make_unique<UpdateCheck>(app, source, handOver, crypt))) EndRequest(app);
}

void CheckForUpdate(AppContext& app) {
  const UpdateSource source{kDigestUrl, kUpdateExeUrl, kReleasePublicKey, UserFreshnessRecord()};
  CheckForUpdateAt(app, source, PlatformHandOver());
}
