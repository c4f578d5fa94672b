// Platform operations on real files, folders, INI files and processes (under Wine).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>

#include "common/gbk.h"
#include "common/platform.h"
#include "common/process_kill.h"

namespace {

// The probe is looked for in the test program's own folder, so it has to be built or copied next
// to the tests.
Text ProbeExe() { return GetProgramDir() + "\\platform_probe.exe"; }

// Each test gets its own temporary folder, named from the process id and the test name, so
// concurrent runs and successive tests never share files. TearDown removes it with RemoveDirTree,
// the function under test.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    // GetTempPathA returns the folder with a trailing backslash, which is why the name is appended
    // without a separator.
    GetTempPathA(MAX_PATH, temp);
    dir_ = Text(temp) + "corvalen-platform-" + std::to_string(GetCurrentProcessId()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    CreateDirectoryA(dir_.c_str(), nullptr);
  }
  void TearDown() override { RemoveDirTree(dir_); }
  Text Path(const Text& name) const { return dir_ + "\\" + name; }
  // Any readable attributes count, so this is true for folders as well as files.
  static bool Exists(const Text& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

  Text dir_;
};

TEST_F(PlatformTest, WholeFilesRoundTripBytesAndTruncate) {
  // The length argument is needed: built from the pointer alone, the string would stop at the
  // embedded zero and hold one byte instead of five.
  const Bytes withZero("a\0b\xD6\xD0", 5);
  // The pieces are written in order and the empty one adds nothing, so the file holds 5 + 4 = 9
  // bytes.
  EXPECT_TRUE(WriteWholeFile(Path("f.bin"), {withZero, Bytes(), "tail"}));
  EXPECT_EQ(ReadWholeFile(Path("f.bin")), withZero + "tail");
  // A second write replaces the content instead of appending to it, leaving 1 byte.
  EXPECT_TRUE(WriteWholeFile(Path("f.bin"), "x"));
  EXPECT_EQ(ReadWholeFile(Path("f.bin")), "x");
  // Writing nothing still creates the file.
  EXPECT_TRUE(WriteWholeFile(Path("empty"), Bytes()));
  EXPECT_TRUE(Exists(Path("empty")));
  EXPECT_EQ(ReadWholeFile(Path("empty")), "");
  // A missing file and an empty path also read as "", so the result alone cannot tell a missing
  // file from an empty one.
  EXPECT_EQ(ReadWholeFile(Path("missing")), "");
  EXPECT_EQ(ReadWholeFile(""), "");
  // An empty path fails, and so does a path whose folder does not exist: writing creates no
  // folders.
  EXPECT_FALSE(WriteWholeFile("", "x"));
  EXPECT_FALSE(WriteWholeFile(Path("no-such-folder\\f"), "x"));
}

TEST_F(PlatformTest, SharingRules) {
  ASSERT_TRUE(WriteWholeFile(Path("held"), "content"));
  // Someone writing the file: reading is refused (others may not write while we read).
  HANDLE writer = CreateFileA(Path("held").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  // The writer shares both reading and writing, yet the read returns "". This shows ReadWholeFile
  // opens the file without allowing other writers, and that opening fails while a writer holds it.
  EXPECT_EQ(ReadWholeFile(Path("held")), "");
  // Writing needs exclusive access.
  EXPECT_FALSE(WriteWholeFile(Path("held"), "other"));
  CloseHandle(writer);
  // After the writer closes, the original content is back unchanged, so the refused write left the
  // file untouched.
  EXPECT_EQ(ReadWholeFile(Path("held")), "content");
}

TEST_F(PlatformTest, RemoveFile) {
  ASSERT_TRUE(WriteWholeFile(Path("f"), "x"));
  EXPECT_TRUE(RemoveFile(Path("f")));
  EXPECT_FALSE(Exists(Path("f")));
  // Removing a file that is already gone counts as a failure.
  EXPECT_FALSE(RemoveFile(Path("f")));
}

TEST_F(PlatformTest, RemoveDirTreeRefusesDriveRootsAndEmptyPaths) {
  // Drive roots in several spellings (lower case, no backslash, leading blanks), the empty path
  // and a blank-only path must all be refused. The streamed path labels whichever case fails.
  for (const char* path : {"C:\\", "C:", "  C:\\", "c:", "", "   "}) EXPECT_FALSE(RemoveDirTree(path)) << path;
  // The Windows folder is checked afterwards, in case a refusal was only reported and not
  // honoured.
  EXPECT_TRUE(Exists("C:\\windows"));
}

TEST_F(PlatformTest, RemoveDirTreeRemovesNestedFoldersWithTrailingBackslash) {
  const Text root = Path("service");
  CreateDirectoryA(root.c_str(), nullptr);
  CreateDirectoryA((root + "\\certs").c_str(), nullptr);
  CreateDirectoryA((root + "\\certs\\deep").c_str(), nullptr);
  ASSERT_TRUE(WriteWholeFile(root + "\\proxy.ini", "x"));
  ASSERT_TRUE(WriteWholeFile(root + "\\certs\\deep\\a.crt", "x"));
  // A trailing backslash is accepted, and files two levels deep go before the folders that hold
  // them.
  EXPECT_TRUE(RemoveDirTree(root + "\\"));
  EXPECT_FALSE(Exists(root));
}

TEST_F(PlatformTest, RemoveDirTreeSkipsDotNamesAndKeepsWhatFails) {
  const Text root = Path("tree");
  CreateDirectoryA(root.c_str(), nullptr);
  ASSERT_TRUE(WriteWholeFile(root + "\\.hidden", "x"));
  ASSERT_TRUE(WriteWholeFile(root + "\\plain.txt", "x"));
  // The result is false because ".hidden" is skipped and so the folder cannot go. Yet "plain.txt"
  // is removed, which shows removal carries on past what it skips and only reports failure at the
  // end.
  EXPECT_FALSE(RemoveDirTree(root));
  EXPECT_TRUE(Exists(root + "\\.hidden"));
  EXPECT_FALSE(Exists(root + "\\plain.txt"));

  const Text locked = Path("locked");
  CreateDirectoryA(locked.c_str(), nullptr);
  ASSERT_TRUE(WriteWholeFile(locked + "\\ro.txt", "x"));
  // A read-only file cannot be deleted, so the tree stays and the call returns false.
  SetFileAttributesA((locked + "\\ro.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(RemoveDirTree(locked));
  EXPECT_TRUE(Exists(locked + "\\ro.txt"));
  // Clearing the read-only mark lets this file be deleted later.
  SetFileAttributesA((locked + "\\ro.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A directory link at `link` to the folder `target`: a symbolic link made the
// Windows way, or, where that makes none (Wine), a Unix symbolic link made
// with ln, which Wine shows as a folder with FILE_ATTRIBUTE_REPARSE_POINT.
bool MakeDirectoryLink(const Text& link, const Text& target) {
  // The wide forms carry names with non-ASCII bytes to the wide-character API.
  const std::wstring wideLink = GbkToWide(link), wideTarget = GbkToWide(target);
  // The result is ignored; whether a link now exists is judged afterwards from the attributes.
  CreateSymbolicLinkW(wideLink.c_str(), wideTarget.c_str(),
                      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  // No attributes means the Windows call made no link.
  if (GetFileAttributesA(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
    using UnixName = char*(CDECL*)(LPCWSTR);
    // wine_get_unix_file_name is looked up at run time from kernel32. Where it is absent, as on
    // Windows, no fallback exists and the function returns false.
    auto unixName = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (!unixName) return false;
    // Each returned name is a process-heap string, which is why it is released with HeapFree once
    // copied into the command.
    char* unixLink = unixName(wideLink.c_str());
    char* unixTarget = unixName(wideTarget.c_str());
    if (!unixLink || !unixTarget) return false;
    // The arguments follow ln -s order, target then link, each quoted so that names with blanks
    // stay whole. Z:\bin\ln is the Unix ln as seen through Wine's Z: drive.
    std::string command = std::string("Z:\\bin\\ln -s \"") + unixTarget + "\" \"" + unixLink + "\"";
    HeapFree(GetProcessHeap(), 0, unixLink);
    HeapFree(GetProcessHeap(), 0, unixTarget);
    STARTUPINFOA start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION started{};
    if (!CreateProcessA("Z:\\bin\\ln", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &start, &started))
      return false;
    // Both handles are closed at once; the process is never waited on through them.
    CloseHandle(started.hProcess);
    CloseHandle(started.hThread);
    // Wine hands back no handle that waits for a Unix program: watch for the link.
    for (int i = 0; i < 100 && GetFileAttributesA(link.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(50);
  }
  // The final check needs both the reparse-point and the directory bits, so a plain folder or a
  // file at that path does not count as a link.
  DWORD attributes = GetFileAttributesA(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A link planted in service\ (or service\ itself a link) must not take the
// folder it points to with it.
TEST_F(PlatformTest, RemoveDirTreeDeletesLinksWithoutFollowingThem) {
  const Text target = Path("elsewhere");
  CreateDirectoryA(target.c_str(), nullptr);
  CreateDirectoryA((target + "\\inner").c_str(), nullptr);
  ASSERT_TRUE(WriteWholeFile(target + "\\precious.txt", "keep me"));
  ASSERT_TRUE(WriteWholeFile(target + "\\inner\\deep.txt", "keep me too"));
  // Both files, at two depths of the target, must keep their exact content after every removal.
  auto targetIntact = [&] {
    EXPECT_EQ(ReadWholeFile(target + "\\precious.txt"), "keep me");
    EXPECT_EQ(ReadWholeFile(target + "\\inner\\deep.txt"), "keep me too");
  };

  const Text service = Path("service");
  CreateDirectoryA(service.c_str(), nullptr);
  ASSERT_TRUE(WriteWholeFile(service + "\\proxy.ini", "x"));
  // The link sits inside service, next to an ordinary file.
  ASSERT_TRUE(MakeDirectoryLink(service + "\\certs", target));
  bool removed = RemoveDirTree(service + "\\");
  targetIntact();
  // The ordinary file goes on every platform, whatever happens to the link.
  EXPECT_FALSE(Exists(service + "\\proxy.ini"));
  // Where links can be deleted as links, the folder goes whole; where the
  // system only opens their targets (Wine), the link stays, and so does the folder.
  EXPECT_EQ(removed, !Exists(service + "\\certs"));

  // The blank in this name also tests quoting in the ln command.
  const Text linkedService = Path("linked service");
  // This time service itself is the link.
  ASSERT_TRUE(MakeDirectoryLink(linkedService, target));
  // The result is ignored here; only the target's survival matters.
  RemoveDirTree(linkedService + "\\");
  targetIntact();
  // The inner folder still existing shows the removal did not recurse into the target through the
  // link.
  EXPECT_TRUE(Exists(target + "\\inner"));
}

// Reads through the Windows profile API, independently of WriteIniValue. The "<missing>" default
// tells an absent key from an empty one, and values are cut to 511 characters.
Text IniValue(const Text& file, const Text& section, const Text& key) {
  char value[512];
  GetPrivateProfileStringA(section.c_str(), key.c_str(), "<missing>", value, sizeof(value), file.c_str());
  return value;
}

TEST_F(PlatformTest, WriteIniValueCreatesAndKeepsOtherKeys) {
  const Text ini = Path("proxy.ini");
  // The file does not exist yet, so this write has to create both the file and the section.
  EXPECT_TRUE(WriteIniValue(ini, "php", "fetchserver", "http://a/"));
  EXPECT_NE(ReadWholeFile(ini).find("[php]"), Bytes::npos);
  EXPECT_EQ(IniValue(ini, "php", "fetchserver"), "http://a/");

  // This is a hand-written file with a comment line, CRLF line ends and blanks around "=", to
  // check that an update keeps what it does not touch.
  ASSERT_TRUE(WriteWholeFile(ini,
                             "; comment\r\n[php]\r\nenable = 1\r\nlisten = 127.0.0.1:8088\r\n"
                             "fetchserver = old\r\n[other]\r\nk = v\r\n"));
  // The new value holds non-ASCII text, which must read back byte for byte.
  EXPECT_TRUE(WriteIniValue(ini, "php", "fetchserver", "http://新/"));
  EXPECT_EQ(IniValue(ini, "php", "fetchserver"), "http://新/");
  EXPECT_EQ(IniValue(ini, "php", "enable"), "1");
  EXPECT_EQ(IniValue(ini, "php", "listen"), "127.0.0.1:8088");
  EXPECT_EQ(IniValue(ini, "other", "k"), "v");
  // The comment line survives the rewrite.
  EXPECT_NE(ReadWholeFile(ini).find("; comment"), Bytes::npos);
}

TEST_F(PlatformTest, RunCommandWaitsOrReturnsWithinASecond) {
  const Text out = Path("where.txt");
  // With waiting, the call returns only after the probe has written its file, so the file can be
  // read at once.
  EXPECT_TRUE(RunCommand(ProbeExe() + " where " + out, true));
  EXPECT_FALSE(ReadWholeFile(out).empty());

  // A program that never reads input: without waiting, the call returns after about one second.
  auto start = std::chrono::steady_clock::now();
  // The probe sleeps 8 seconds. The 4-second bound leaves slack over the expected second and still
  // proves the call did not wait for the probe to exit.
  EXPECT_TRUE(RunCommand(ProbeExe() + " sleep 8000", false));
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 4.0);
  // The sleeping probe is still running and must be found and ended by name.
  EXPECT_TRUE(TerminateProcessByName("platform_probe.exe"));

  // A program that does not exist makes RunCommand return false.
  EXPECT_FALSE(RunCommand(Path("no-such-program.exe")));
}

TEST_F(PlatformTest, RunCommandShowModesAreClampedAndMapped) {
  // Modes are clamped to 1..6 and then mapped in order to the six shown show values. For example,
  // -3 clamps to 1 and becomes SW_HIDE, while 99 clamps to 6 and becomes SW_SHOWMINNOACTIVE.
  const std::pair<int, int> cases[] = {
      {-3, SW_HIDE},         {1, SW_HIDE},           {2, SW_SHOWNORMAL},      {3, SW_SHOWMINIMIZED},
      {4, SW_SHOWMAXIMIZED}, {5, SW_SHOWNOACTIVATE}, {6, SW_SHOWMINNOACTIVE}, {99, SW_SHOWMINNOACTIVE},
  };
  for (const auto& [mode, expected] : cases) {
    // Every case reuses one output file; each write truncates it, so only this run's number is
    // read.
    const Text out = Path("show.txt");
    ASSERT_TRUE(RunCommand(ProbeExe() + " startup " + out, true, mode));
    EXPECT_EQ(TextToInt(ReadWholeFile(out)), expected) << "show mode " << mode;
  }
}

TEST_F(PlatformTest, ProgramDirWithTrailByte5CInItsName) {
  // 乗 is 81 5C in GBK: its second byte is a backslash.
  const Text folder = Path("乗dir");
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
  // A copy under another name also checks that GetExeName reports the running copy's name.
  ASSERT_TRUE(CopyFileA(ProbeExe().c_str(), (folder + "\\probe.exe").c_str(), FALSE));
  const Text out = Path("where.txt");
  ASSERT_TRUE(RunCommand(folder + "\\probe.exe where " + out, true));
  // The expected text has the folder with no trailing backslash, then LF, then the name. A
  // byte-by-byte search for the last backslash would cut the folder inside the character.
  EXPECT_EQ(ReadWholeFile(out), folder + "\nprobe.exe");
}

}  // namespace
