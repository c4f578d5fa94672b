// The update check behind "更新" and the hand-over to the Updater.
#pragma once

#include "app/shell/app_context.h"
#include "app/update/crypto_calls_win.h"
#include "common/freshness_record.h"
#include "common/release_signature.h"

inline constexpr const char* kUpdaterFileName = "update.date";
inline constexpr const char* kLatestVersionMessage = "当前版本已经最新！";
inline constexpr const char* kOfferUpdateMessage = "程序有更新，是否更新主程序？";
inline constexpr const char* kOfferUpdateCaption = "提示";
// What the status line says while the digests are compared.
inline constexpr const char* kCheckingUpdateText = "正在检查更新…";
// No offer: update.exe.sig does not show a release the Updater would install.
inline constexpr const char* kUpdateSignatureMissingMessage = "没有取得更新文件的签名，不提供更新。";
inline constexpr const char* kUpdateSignatureInvalidMessage = "服务器上的更新签名无效，不提供更新。";
inline constexpr const char* kUpdateExpiredMessage = "服务器上的更新签名已过期，不提供更新。";
inline constexpr const char* kUpdateOlderSerialMessage = "服务器上的更新签名比已接受过的旧，不提供更新。";
// "是" but the Updater is not on its way; the reason follows.
inline constexpr const char* kUpdaterNotWrittenMessage = "无法写入更新程序update.date，程序没有更新：";
inline constexpr const char* kUpdaterNotStartedMessage = "无法启动更新程序update.date，程序没有更新：";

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

// What the check compares: the two digests, and the release the program runs
// against the one update.exe.sig names.
struct UpdateFindings {
  Text local;             // digest of the executable file on disk; empty when it could not be computed
  Text remote;            // md5.txt as text; empty when nothing arrived
  ReleaseNumber running;  // the running program's file version (0.0.0.0 without one)
  Bytes signatureFile;    // update.exe.sig; empty when nothing arrived
};
// The slow steps, on a worker thread: reading and hashing the own file with
// crypt and reading its version, then fetching the published digest and the
// release's signature file.
UpdateFindings FindUpdate(const Text& ownPath, const Text& digestUrl, const Text& signatureUrl, CryptoCalls& crypt);

// The message for an update whose signature file does not allow an offer;
// empty when it does (kVerified) or names no newer release.
Text OfferRefusedMessage(ReleaseCheck check);

// Where the check looks and what it trusts: md5.txt, update.exe (its
// signature file beside it, update.exe.sig), the release key and the record of
// accepted serials.
struct UpdateSource {
  Text digestUrl;
  Text updateExeUrl;
  ReleaseKey key;
  FreshnessRecord& record;
};

// The check against source; crypt computes the program's own digest. The
// service is stopped and its folder removed, the findings are gathered on a
// worker thread, and back on the window's thread the boxes and the hand-over
// follow: the update is offered only when the digests differ and
// update.exe.sig is the key's, fresh and names a newer release than the
// running one. handOver, crypt and source.record must outlive the check. Does
// nothing while another request of the window runs.
void CheckForUpdateAt(AppContext& app, const UpdateSource& source, UpdateHandOver& handOver,
                      CryptoCalls& crypt = SystemCrypto());

// The click handler of 按钮_更新: the content server's addresses, the platform hand-over.
void CheckForUpdate(AppContext& app);
