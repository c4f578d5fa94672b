// The Updater's work: download the new main program, put it in place of the
// old one, start whichever is there, end.
#pragma once

#include "common/release_signature.h"
#include "updater/updater_view.h"

inline constexpr const char* kNewExeFile = "newexe.dat";
inline constexpr const char* kMissingTargetMessage = "缺少要更新的程序路径，没有更改任何文件！";

// Puts source in place of destination in one step (rename, or copy and delete
// across volumes), replacing an existing destination. The destination is never
// removed beforehand: on failure it is unchanged.
bool MoveOrCopyFile(const Text& source, const Text& destination);

// args: 1 DownloadUrl, 2 TargetPath. Downloads into newexe.dat in the working
// directory and verifies it against the signature file beside DownloadUrl under
// key; only a verified download of no older release is put in place of
// TargetPath, waiting up to a few seconds while the old program still holds its
// file. On any failure newexe.dat is removed and a message says why. Then starts
// the program at TargetPath, replaced or not. With only a DownloadUrl nothing
// is fetched, replaced or started: a message says so. Returns after all that;
// the caller ends the process.
// Starts the program at the end of an update; tests put a recorder in its place.
class ProgramStarter {
 public:
  virtual ~ProgramStarter() = default;
  virtual bool Start(const Text& path) = 0;
};

void RunUpdate(const TextArray& args, UpdaterView& view, ProgramStarter& starter, const ReleaseKey& key);

// RunCommand of the quoted path, normal window, no wait.
ProgramStarter& PlatformProgramStarter();
