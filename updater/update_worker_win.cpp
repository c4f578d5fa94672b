/*
 * RunUpdate checks its arguments, downloads newexe.dat, verifies it into a VerifiedRelease and
 * installs that release's image over the target. It then removes newexe.dat and starts the target
 * whether or not anything was replaced.
 */
#include "updater/update_worker.h"

#include <windows.h>

#include <optional>

#include "common/platform.h"
#include "updater/download.h"
#include "updater/verified_release_win.h"
#include "updater/verify_download_win.h"

namespace {

// newexe.dat downloaded, held and verified; nullopt after the failure's message.
std::optional<VerifiedRelease> FetchVerifiedRelease(const Text& downloadUrl, const Text& targetPath,
                                                    const ReleaseKey& key, UpdaterView& view) {
  // A failed download has already shown its own message.
  if (DownloadToFile(downloadUrl, kNewExeFile, view) != 0) return std::nullopt;
  // This value is the one the failure message reports unless VerifyHeldDownload changes it.
  ReleaseCheck check = ReleaseCheck::kInvalidSignature;
  std::optional<VerifiedRelease> release =
      VerifyHeldDownload(kNewExeFile, SignatureUrlOf(downloadUrl), targetPath, key, check);
  if (!release) view.ShowMessage(VerifyFailureMessage(check));
  return release;
}

}  // namespace

bool MoveOrCopyFile(const Text& source, const Text& destination) {
  // The flags replace an existing destination, allow a copy across volumes, and return only once
  // the move has reached the disk.
  return MoveFileExA(source.c_str(), destination.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH) != 0;
}

ProgramStarter& PlatformProgramStarter() {
  class PlatformStarter final : public ProgramStarter {
   public:
    bool Start(const Text& path) override { return RunCommand(ConcatText("\"", path, "\""), false, kShowNormal); }
  };
  static PlatformStarter starter;
  return starter;
}

void RunUpdate(const TextArray& args, UpdaterView& view, ProgramStarter& starter, const ReleaseKey& key) {
  // With fewer than two arguments it returns before touching newexe.dat, so an earlier newexe.dat
  // stays and nothing is started.
  if (args.size() < 2) {
    view.ShowMessage(kMissingTargetMessage);
    return;
  }
  const Text& downloadUrl = args[0];
  const Text& targetPath = args[1];
  // What is installed are the bytes that were checked; newexe.dat goes
  // whatever happened.
  {
    // The block ends release before RemoveFile runs. While release lives, newexe.dat cannot be
    // written over, renamed over or deleted, as the swap test checks.
    std::optional<VerifiedRelease> release = FetchVerifiedRelease(downloadUrl, targetPath, key, view);
    if (release) InstallRelease(release->image, targetPath);
  }
  RemoveFile(kNewExeFile);
  // The target is started whether or not InstallRelease succeeded.
  starter.Start(targetPath);
}
