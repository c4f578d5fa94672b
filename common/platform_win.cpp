/*
 * Carries out the platform operations on Windows through the ANSI entry points, each handle held
 * by a UniqueHandle owner. Reading sizes a buffer from the file's length and loops until the
 * buffer is full or the file ends; writing creates or truncates with no sharing. RemoveDirTree
 * trims leading spaces and one trailing backslash and refuses drive roots. It then either deletes
 * the path as a link or empties it depth first through EmptyFolder and removes it. RunCommand
 * starts the process through StartProcess, then waits for its end or for input idle.
 */
#include "common/platform.h"

#include <windows.h>

#include <vector>

#include "common/file_write_win.h"
#include "common/handles_win.h"
#include "common/process_start_win.h"

namespace {

bool IsDriveRoot(const Text& path) {
  // A drive root is exactly "X:" or "X:\": the colon is checked at position 2 and the backslash at
  // position 3.
  if (CodeAt(path, 2) != ':') return false;
  return TextLength(path) == 2 || (TextLength(path) == 3 && CodeAt(path, 3) == '\\');
}

// Deletes a link (a junction or symbolic link) itself, never what it points
// to: only through a handle that is the link's own. A system that opens the
// target instead (Wine does) leaves the link where it is.
bool RemoveLink(const Text& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself rather than its target, backup semantics
  // lets a directory be opened at all, and DELETE access is needed for the disposition set below.
  FileHandle link(CreateFileA(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  FILE_ATTRIBUTE_TAG_INFO opened{};
  // If the opened object is not a reparse point, the handle reached the target, so nothing is
  // deleted.
  if (!link || !GetFileInformationByHandleEx(link.Get(), FileAttributeTagInfo, &opened, sizeof opened) ||
      (opened.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return false;
  // Delete-on-close disposition: the link goes when the handle closes, as this function returns.
  FILE_DISPOSITION_INFO dispose{TRUE};
  return SetFileInformationByHandle(link.Get(), FileDispositionInfo, &dispose, sizeof dispose) != 0;
}

// Empties a folder (path without trailing backslash); single failures are
// ignored. A link inside is removed as a link: what it points to stays.
void EmptyFolder(const Text& path) {
  WIN32_FIND_DATAA entry;
  FindHandle find(FindFirstFileA((path + "\\*.*").c_str(), &entry));
  if (!find) return;
  do {
    // This skips "." and ".." and any other name that begins with a dot; such an entry stays, so
    // removing its folder afterwards fails.
    if (entry.cFileName[0] == '.') continue;
    Text full = path + "\\" + entry.cFileName;
    // Checked before the directory bit because a directory junction carries both bits; recursing
    // into it would empty its target.
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      RemoveLink(full);
    } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      EmptyFolder(full);
      RemoveDirectoryA(full.c_str());
    } else {
      DeleteFileA(full.c_str());
    }
  } while (FindNextFileA(find.Get(), &entry));
}

WORD PlatformShowCommand(int showMode) {
  // Indexed by show mode minus one, in the order of the ShowMode enum.
  static const WORD kByMode[] = {SW_HIDE,          SW_SHOWNORMAL,     SW_SHOWMINIMIZED,
                                 SW_SHOWMAXIMIZED, SW_SHOWNOACTIVATE, SW_SHOWMINNOACTIVE};
  if (showMode < 1) showMode = 1;
  if (showMode > 6) showMode = 6;
  return kByMode[showMode - 1];
}

}  // namespace

Bytes ReadWholeFile(const Text& path) {
  if (path.empty()) return {};
  FileHandle file(
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return {};
  LARGE_INTEGER size;
  // An empty file, a failed size query and a file over 2 GiB all give empty content, the same as
  // an unreadable file.
  if (!GetFileSizeEx(file.Get(), &size) || size.QuadPart <= 0 || size.QuadPart > 0x7FFFFFFF) return {};
  Bytes content(static_cast<size_t>(size.QuadPart), '\0');
  size_t done = 0;
  while (done < content.size()) {
    DWORD got = 0;
    if (!ReadFile(file.Get(), content.data() + done, static_cast<DWORD>(content.size() - done), &got, nullptr))
      return {};
    // A zero-byte read means the file ended before its reported size; the content is cut to what
    // was read.
    if (got == 0) break;
    done += got;
  }
  content.resize(done);
  return content;
}

bool WriteWholeFile(const Text& path, std::initializer_list<Bytes> pieces) {
  if (path.empty()) return false;
  // Share mode 0: no other handle may open the file while it is being written.
  FileHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  for (const Bytes& piece : pieces)
    if (!WriteAllBytes(file.Get(), piece.data(), piece.size())) return false;
  return true;
}

bool RemoveFile(const Text& path) { return DeleteFileA(path.c_str()) != 0; }

bool RemoveDirTree(const Text& rawPath) {
  // Leading spaces are trimmed; a text of spaces only is refused.
  size_t first = rawPath.find_first_not_of(' ');
  if (first == Text::npos) return false;
  Text path = rawPath.substr(first);
  if (IsDriveRoot(path)) return false;
  // One trailing backslash is allowed; the entries are listed below path.
  Text folder = path;
  if (RightText(folder, 1) == "\\" && FindTextBackward(folder, "\\") == TextLength(folder))
    folder = LeftText(folder, TextLength(folder) - 1);
  // Cutting the backslash can leave nothing, as with "\", so the result is checked again.
  if (folder.empty() || IsDriveRoot(folder)) return false;
  const DWORD attributes = GetFileAttributesA(folder.c_str());
  // A folder that is itself a link is removed as a link before any listing, so its target is never
  // emptied.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return RemoveLink(folder);
  EmptyFolder(folder);
  // Only the final removal decides the result; a failure inside EmptyFolder shows up as a folder
  // that is not empty.
  return RemoveDirectoryA(folder.c_str()) != 0;
}

bool WriteIniValue(const Text& file, const Text& section, const Text& key, const Text& value) {
  return WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(), file.c_str()) != 0;
}

bool RunCommand(const Text& commandLine, bool wait, int showMode) {
  KernelHandle process = StartProcess({.commandLine = commandLine, .show = PlatformShowCommand(showMode)});
  if (!process) return false;
  // With wait, this blocks until the process ends; otherwise it waits at most 1000 ms for input
  // idle, and that result does not change the return value.
  if (wait)
    WaitForSingleObject(process.Get(), INFINITE);
  else
    WaitForInputIdle(process.Get(), 1000);
  return true;
}

void EndOwnProcess(int exitCode) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exitCode));
  ExitProcess(static_cast<UINT>(exitCode));  // not reached; TerminateProcess on oneself does not return
}
