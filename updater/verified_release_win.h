// The downloaded program from its check to its place. newexe.dat is opened
// before its bytes are read and stays open, without write or delete sharing,
// until they are installed, so nobody can change or replace it in between;
// and what goes in place of the old program are the very bytes that were
// checked, written from memory, never the file read again.
#pragma once

#include <optional>

#include "common/handles_win.h"
#include "common/release_signature.h"

struct VerifiedRelease {
  FileHandle held;  // newexe.dat, held against writers and deleters
  Bytes image;      // its bytes as checked
};

// Holds and reads the download at `path` and checks those bytes against the
// signature at signatureUrl (VerifyDownload). nullopt with `check` saying
// why when it fails (kInvalidSignature when the file cannot be held or read).
std::optional<VerifiedRelease> VerifyHeldDownload(const Text& path, const Text& signatureUrl, const Text& targetPath,
                                                  const ReleaseKey& key, ReleaseCheck& check);

// Writes `image` into a new file beside `targetPath` and renames that file,
// by its handle, over `targetPath` in one step, waiting a few seconds while
// the old program still holds its file. False, with the program unchanged
// and no new file left, when it cannot.
bool InstallRelease(const Bytes& image, const Text& targetPath);
