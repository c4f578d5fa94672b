/*
 * Holds, reads, checks and installs a downloaded program. VerifyHeldDownload opens the file
 * sharing only reads and reads it whole through ReadHeld. It hands those bytes to VerifyDownload,
 * and the open handle travels on in the returned VerifiedRelease. InstallRelease writes the
 * checked bytes to a staging file beside the target, flushes it, and renames it over the target
 * through its handle. It retries while the old file is busy, and on any failure marks the staging
 * file for deletion on close.
 */
#include "updater/verified_release_win.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "common/file_write_win.h"
#include "common/gbk.h"
#include "common/request_bounds.h"
#include "updater/verify_download_win.h"

namespace {

// Twenty attempts with a pause between each pair: 19 pauses of 250 ms, so about 4.75 seconds at
// most before giving up.
constexpr int kReplaceAttempts = 20;
constexpr DWORD kReplacePauseMs = 250;

bool ReadHeld(HANDLE file, Bytes& image) {
  LARGE_INTEGER size{};
  // Empty files, files above kMaxReleaseBytes and size failures are refused before resizing, so
  // the allocation stays bounded.
  if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0 || static_cast<uint64_t>(size.QuadPart) > kMaxReleaseBytes)
    return false;
  image.resize(static_cast<size_t>(size.QuadPart));
  DWORD got = 0;
  // ReadFile may return fewer bytes than asked, so the loop advances by `got`. A zero-byte read
  // before the end means the file shrank, which fails.
  for (size_t at = 0; at < image.size(); at += got) {
    if (!ReadFile(file, image.data() + at, static_cast<DWORD>(image.size() - at), &got, nullptr) || got == 0)
      return false;
  }
  // Nothing beyond the size read: a file that grew meanwhile is refused.
  char more = 0;
  // At end of file ReadFile succeeds with 0 bytes, which is the only success here.
  return ReadFile(file, &more, 1, &got, nullptr) && got == 0;
}

// Renames the open file `file` to `destination`, replacing it.
bool RenameByHandle(HANDLE file, const Text& destination) {
  const std::wstring wide = GbkToWide(destination);
  wchar_t full[MAX_PATH * 2];
  // A rename with no root directory needs a full path. A result at or above the buffer size is the
  // size it would need, so it did not fit.
  DWORD length = GetFullPathNameW(wide.c_str(), MAX_PATH * 2, full, nullptr);
  if (length == 0 || length >= MAX_PATH * 2) return false;
  // FILE_RENAME_INFO already holds one wchar_t of FileName, so the zero-filled buffer leaves room
  // for a terminator.
  std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + length * sizeof(wchar_t), 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  // The name length is given in bytes, without the terminator.
  info->FileNameLength = length * sizeof(wchar_t);
  std::memcpy(info->FileName, full, info->FileNameLength);
  return SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != 0;
}

void DeleteOnClose(HANDLE file) {
  // The file is removed when its last handle, here the FileHandle, is closed.
  FILE_DISPOSITION_INFO dispose{TRUE};
  SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose);
}

}  // namespace

std::optional<VerifiedRelease> VerifyHeldDownload(const Text& path, const Text& signatureUrl, const Text& targetPath,
                                                  const ReleaseKey& key, ReleaseCheck& check) {
  // Sharing only reads keeps any writer or deleter from opening the file while it is held.
  VerifiedRelease release{FileHandle(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                 FILE_ATTRIBUTE_NORMAL, nullptr)),
                          {}};
  // A file that cannot be opened or read is reported as kInvalidSignature.
  if (!release.held || !ReadHeld(release.held.Get(), release.image)) {
    check = ReleaseCheck::kInvalidSignature;
    return std::nullopt;
  }
  check = VerifyDownload(release.image, path, signatureUrl, targetPath, key);
  if (check != ReleaseCheck::kVerified) return std::nullopt;
  return release;
}

bool InstallRelease(const Bytes& image, const Text& targetPath) {
  // Beside the program, so the rename stays on its volume.
  const Text staging = targetPath + ".new";
  // DELETE access is what the rename and the deletion by handle need. Share mode 0 keeps others
  // out, and CREATE_ALWAYS truncates a leftover staging file.
  FileHandle file(
      CreateFileA(staging.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  // Flushed so the bytes are on disk before they take the program's name.
  if (!WriteAllBytes(file.Get(), image.data(), image.size()) || !FlushFileBuffers(file.Get())) {
    DeleteOnClose(file.Get());
    return false;
  }
  // The old program may take a moment to let go of its file after it ended itself.
  for (int attempt = 1;; ++attempt) {
    if (RenameByHandle(file.Get(), targetPath)) return true;
    const DWORD error = GetLastError();
    // Only sharing and access errors are retried. Any other error, or the twentieth failure, stops
    // at once.
    if (attempt == kReplaceAttempts || (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED)) break;
    Sleep(kReplacePauseMs);
  }
  DeleteOnClose(file.Get());
  return false;
}
