// The update check behind "更新" and the hand-over to the Updater.
#pragma once

#include "app/shell/app_context.h"
#include "app/update/crypto_calls_win.h"

inline constexpr const char* kUpdaterFileName = "update.date";
inline constexpr const char* kLatestVersionMessage = "当前版本已经最新！";
inline constexpr const char* kOfferUpdateMessage = "程序有更新，是否更新主程序？";
inline constexpr const char* kOfferUpdateCaption = "提示";
// What the status line says while the digests are compared.
inline constexpr const char* kCheckingUpdateText = "正在检查更新…";

// What the check does once the user has accepted: start the Updater's command
// line, then end the own process. Tests put recorders in their place.
class UpdateHandOver {
 public:
  virtual ~UpdateHandOver() = default;
  virtual bool StartUpdater(const Text& commandLine) = 0;
  virtual void EndOwnProcess() = 0;
};
// Starts with RunCommand (normal window, no wait) and ends this process.
UpdateHandOver& PlatformHandOver();

// The Updater's command line: its path and the program's path in quotes, the
// download address between them, single blanks in between.
Text UpdaterCommandLine(const Text& updaterPath, const Text& updateExeUrl, const Text& ownPath);

// The two digests the check compares.
struct UpdateDigests {
  Text local;   // of the executable file on disk; empty when it could not be computed
  Text remote;  // md5.txt as text; empty when nothing arrived
};
// The slow steps, on a worker thread: reading and hashing the own file with
// crypt, then fetching the published digest.
UpdateDigests FindUpdateDigests(const Text& ownPath, const Text& digestUrl, CryptoCalls& crypt);

// The check against the given md5.txt and update.exe addresses; crypt computes
// the program's own digest. The service is stopped and its folder removed, the
// digests are found on a worker thread, and back on the window's thread the
// boxes and the hand-over follow. handOver and crypt must outlive the check.
// Does nothing while another request of the window runs.
void CheckForUpdateAt(AppContext& app, const Text& digestUrl, const Text& updateExeUrl, UpdateHandOver& handOver,
                      CryptoCalls& crypt = SystemCrypto());

// The click handler of 按钮_更新: the content server's addresses, the platform hand-over.
void CheckForUpdate(AppContext& app);
