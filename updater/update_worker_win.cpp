#include "updater/update_worker.h"

#include <windows.h>

#include "common/platform.h"
#include "updater/download.h"
#include "updater/verify_download_win.h"

namespace {

constexpr int kReplaceAttempts = 20;
constexpr DWORD kReplacePauseMs = 250;

// The old program may take a moment to let go of its file after it ended itself.
bool ReplaceProgram(const Text& source, const Text& destination) {
  for (int attempt = 1;; ++attempt) {
    if (MoveOrCopyFile(source, destination)) return true;
    const DWORD error = GetLastError();
    if (attempt == kReplaceAttempts || (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED)) return false;
    Sleep(kReplacePauseMs);
  }
}

// newexe.dat downloaded and verified; false after the failure's message.
bool FetchVerifiedRelease(const Text& downloadUrl, const Text& targetPath, const ReleaseKey& key, UpdaterView& view) {
  if (DownloadToFile(downloadUrl, kNewExeFile, view) != 0) return false;
  const ReleaseCheck check = VerifyDownload(kNewExeFile, SignatureUrlOf(downloadUrl), targetPath, key);
  if (check == ReleaseCheck::kVerified) return true;
  view.ShowMessage(VerifyFailureMessage(check));
  return false;
}

}  // namespace

bool MoveOrCopyFile(const Text& source, const Text& destination) {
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
  if (args.size() < 2) {
    view.ShowMessage(kMissingTargetMessage);
    return;
  }
  const Text& downloadUrl = args[0];
  const Text& targetPath = args[1];
  // Whatever went wrong, no unverified or left-over download stays behind.
  if (!FetchVerifiedRelease(downloadUrl, targetPath, key, view) || !ReplaceProgram(kNewExeFile, targetPath))
    RemoveFile(kNewExeFile);
  starter.Start(targetPath);
}
