// The Updater's worker against a misbehaving content server and against
// downloads that are not what the release key signed: what is replaced, what is
// started, which message is shown, that no newexe.dat stays behind.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "common/hex.h"
#include "scripted_updater_view.h"
#include "test_env.h"
#include "tests/support/release_signer.h"
#include "updater/download.h"
#include "updater/update_worker.h"
#include "updater/verified_release_win.h"
#include "updater/verify_download_win.h"

namespace {

const Bytes kOldProgram = "MZ old program";
// The made-up payload and the old program carry no version resource: release 0.0.0.0.
const ReleaseNumber kUnversioned{};

class UpdateWorkerTest : public testing::Test {
 protected:
  void SetUp() override {
    work_ = FreshFolder("corvalen update worker");
    ASSERT_TRUE(SetCurrentDirectoryA(work_.c_str()));
    // A target folder with a blank and double-byte characters (GBK 程序).
    const Text folder = work_ + "\\My \xB3\xCC\xD0\xF2";
    CreateDirectoryA(folder.c_str(), nullptr);
    target_ = folder + "\\Corvalen Proxy.exe";
    ASSERT_TRUE(WriteWholeFile(target_, kOldProgram));
    server_ = "http://" + TestSetting("CORVALEN_TEST_SERVER");
    root_ = TestSetting("CORVALEN_TEST_ROOT");
    payload_ = ReadWholeFile(root_ + "\\payload\\new.exe");
    ASSERT_GT(payload_.size(), 3u * kDownloadBlockSize);
    ASSERT_TRUE(WriteWholeFile(root_ + "\\payload\\new.exe.sig", maker_.ReleaseSignatureFile(payload_, kUnversioned)));
  }

  void Run(const TextArray& args) { RunUpdate(args, view_, starter_, maker_.PublicKey()); }

  // Records the program the Updater starts at the end.
  class RecordingStarter final : public ProgramStarter {
   public:
    explicit RecordingStarter(TextArray& started) : started_(started) {}
    bool Start(const Text& path) override {
      started_.push_back(path);
      return true;
    }

   private:
    TextArray& started_;
  };

  TestReleaseSigner maker_{31};
  Text work_, target_, server_, root_;
  Bytes payload_;
  ScriptedUpdaterView view_;
  TextArray started_;
  RecordingStarter starter_{started_};
};

TEST_F(UpdateWorkerTest, CompleteDownloadReplacesTheProgramAndStartsIt) {
  struct Case {
    const char* path;
    bool announced;
  };
  for (const Case& c : {Case{"/payload/new.exe", true}, Case{"/nolength/payload/new.exe", false}}) {
    SCOPED_TRACE(c.path);
    view_ = {};
    started_.clear();
    ASSERT_TRUE(WriteWholeFile(target_, kOldProgram));
    Run({server_ + c.path, target_});
    EXPECT_EQ(view_.messages, TextArray{});
    EXPECT_EQ(ReadWholeFile(target_), payload_);
    EXPECT_FALSE(FileExists(work_ + "\\newexe.dat"));
    EXPECT_EQ(started_, TextArray{target_});
    ASSERT_GE(view_.positions.size(), payload_.size() / kDownloadBlockSize);
    for (size_t i = 1; i < view_.positions.size(); ++i) EXPECT_LE(view_.positions[i - 1], view_.positions[i]);
    EXPECT_EQ(view_.positions.back(), c.announced ? 100 : 0);
  }
}

TEST_F(UpdateWorkerTest, FailedDownloadKeepsTheOldProgramAndStartsItAgain) {
  struct Case {
    const char* name;
    Text url;
    const char* message;
  };
  const Case cases[] = {
      {"404", server_ + "/404/payload/new.exe", kOpenUrlError},
      {"connection closed half-way", server_ + "/half/payload/new.exe", kReadError},
      // Half the body, then silence on an open connection: the receive bound ends the wait.
      {"transfer stalled half-way", server_ + "/stall/payload/new.exe", kReadError},
      {"gzip body", server_ + "/gzip/payload/new.exe", kReadError},
      {"an HTML page, no program", server_ + "/payload/page.html", kReadError},
      {"server down", "http://" + TestSetting("CORVALEN_TEST_DOWN") + "/corvalen/update.exe", kOpenUrlError},
      {"no such host", "http://no-such-host.invalid/corvalen/update.exe", kOpenUrlError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view_ = {};
    started_.clear();
    ASSERT_TRUE(WriteWholeFile(work_ + "\\newexe.dat", "MZ earlier download"));
    Run({c.url, target_});
    EXPECT_EQ(view_.messages, TextArray{c.message});
    EXPECT_EQ(ReadWholeFile(target_), kOldProgram);
    EXPECT_FALSE(FileExists(work_ + "\\newexe.dat")) << "nothing of a failed download stays";
    EXPECT_EQ(started_, TextArray{target_});
  }
}

TEST_F(UpdateWorkerTest, ADownloadTheReleaseKeyDidNotSignReplacesNothing) {
  // Each case publishes a program under its own name, with or without a
  // signature file beside it.
  Bytes changed = payload_;
  changed[payload_.size() / 2] ^= 0x01;
  const TestReleaseSigner stranger{32};
  // The installed program's release is 2023.10.24.0 or so: above the payload's 0.0.0.0.
  const Text versionedTarget = work_ + "\\My \xB3\xCC\xD0\xF2\\Versioned.exe";
  ASSERT_TRUE(CopyFileA(TestSetting("CORVALEN_TEST_PROGRAM").c_str(), versionedTarget.c_str(), FALSE));
  struct Case {
    const char* name;
    Bytes program;
    Bytes signatureFile;  // empty: none published
    Text target;
    const char* message;
  };
  const Case cases[] = {
      {"one byte changed", changed, maker_.ReleaseSignatureFile(payload_, kUnversioned), target_, kVerifyFailedMessage},
      {"signed by another key", payload_, stranger.ReleaseSignatureFile(payload_, kUnversioned), target_,
       kVerifyFailedMessage},
      {"no signature file", payload_, "", target_, kVerifyFailedMessage},
      {"a signature file that is an error page", payload_, "<html>oops</html>", target_, kVerifyFailedMessage},
      // A manifest that claims a release the file is not: the file's own version counts.
      {"signed as a release number the file does not carry", payload_,
       maker_.ReleaseSignatureFile(payload_, ReleaseNumber{{9, 9, 9, 9}}), target_, kVerifyFailedMessage},
      {"a release older than the installed program", payload_, maker_.ReleaseSignatureFile(payload_, kUnversioned),
       versionedTarget, kOlderReleaseMessage},
      // Fetched again by the Updater: what the offer refused is refused here too.
      {"an expired signature", payload_,
       maker_.ReleaseSignatureFile(payload_, kUnversioned, {1, static_cast<int64_t>(std::time(nullptr)) - 1}), target_,
       kVerifyFailedMessage},
      {"the old format, without serial or expiry", payload_,
       maker_.Signed(
           ConcatText("Corvalen update.exe v1\nlength ", std::to_string(payload_.size()), "\nsha256 ",
                      HexEncode(std::string_view(reinterpret_cast<const char*>(Sha256Of(payload_).data()), 32)),
                      "\nrelease 0.0.0.0\n")),
       target_, kVerifyFailedMessage},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Text name = "case" + std::to_string(++n) + ".exe";
    ASSERT_TRUE(WriteWholeFile(root_ + "\\payload\\" + name, c.program));
    if (!c.signatureFile.empty()) {
      ASSERT_TRUE(WriteWholeFile(root_ + "\\payload\\" + name + ".sig", c.signatureFile));
    }
    const Bytes before = ReadWholeFile(c.target);
    view_ = {};
    started_.clear();
    Run({server_ + "/payload/" + name, c.target});
    EXPECT_EQ(view_.messages, TextArray{c.message});
    EXPECT_EQ(ReadWholeFile(c.target), before);
    EXPECT_FALSE(FileExists(work_ + "\\newexe.dat"));
    EXPECT_EQ(started_, TextArray{c.target});
  }
}

TEST_F(UpdateWorkerTest, OneArgumentFetchesReplacesAndStartsNothing) {
  ASSERT_TRUE(WriteWholeFile(work_ + "\\newexe.dat", "MZ earlier download"));
  Run({server_ + "/payload/new.exe"});
  EXPECT_EQ(view_.messages, TextArray{kMissingTargetMessage});
  EXPECT_EQ(ReadWholeFile(work_ + "\\newexe.dat"), "MZ earlier download");
  EXPECT_EQ(ReadWholeFile(target_), kOldProgram);
  EXPECT_EQ(started_, TextArray{});
}

TEST_F(UpdateWorkerTest, ReplacementWaitsForTheOldProgramToLetGoOfItsFile) {
  // The old program still holds its file (as a running image does) for a moment.
  HANDLE held = CreateFileA(target_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::thread release([held] {
    Sleep(700);
    CloseHandle(held);
  });
  Run({server_ + "/payload/new.exe", target_});
  release.join();
  EXPECT_EQ(view_.messages, TextArray{});
  EXPECT_EQ(ReadWholeFile(target_), payload_);
  EXPECT_EQ(started_, TextArray{target_});
}

// Between the check of newexe.dat and its installation another program on
// the computer tries every way to put a file of its own in its place: write
// over it, rename one over it, delete it and write a new one. None succeeds,
// and what is installed (and started) are the bytes that were checked.
TEST_F(UpdateWorkerTest, ADownloadSwappedAfterItsCheckIsNeverInstalled) {
  const Text url = server_ + "/payload/new.exe";
  const Text newExe = work_ + "\\newexe.dat", swapped = work_ + "\\swapped.dat";
  const Bytes foreign = "MZ a program nobody signed";
  ASSERT_EQ(DownloadToFile(url, kNewExeFile, view_), 0);
  ReleaseCheck check = ReleaseCheck::kInvalidSignature;
  std::optional<VerifiedRelease> release =
      VerifyHeldDownload(kNewExeFile, SignatureUrlOf(url), target_, maker_.PublicKey(), check);
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(check, ReleaseCheck::kVerified);

  ASSERT_TRUE(WriteWholeFile(swapped, foreign));
  HANDLE writer = CreateFileA(newExe.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << "written over";
  if (writer != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(writer, foreign.data(), static_cast<DWORD>(foreign.size()), &written, nullptr);
    CloseHandle(writer);
  }
  EXPECT_FALSE(MoveFileExA(swapped.c_str(), newExe.c_str(), MOVEFILE_REPLACE_EXISTING)) << "replaced by a rename";
  if (DeleteFileA(newExe.c_str())) {
    ADD_FAILURE() << "deleted";
    WriteWholeFile(newExe, foreign);
  }

  EXPECT_TRUE(InstallRelease(release->image, target_));
  release.reset();
  EXPECT_EQ(ReadWholeFile(target_), payload_);
  EXPECT_FALSE(FileExists(target_ + ".new")) << "nothing of the installation stays beside the program";
}

TEST(MoveOrCopyFile, ReplacesInOneStepOrLeavesTheDestination) {
  const Text dir = FreshFolder("corvalen move");
  const Text source = dir + "\\newexe.dat", destination = dir + "\\P.exe";
  ASSERT_TRUE(WriteWholeFile(source, "new"));
  ASSERT_TRUE(WriteWholeFile(destination, "old"));
  EXPECT_TRUE(MoveOrCopyFile(source, destination));
  EXPECT_EQ(ReadWholeFile(destination), "new");
  EXPECT_FALSE(FileExists(source));

  EXPECT_FALSE(MoveOrCopyFile(dir + "\\missing.dat", destination));
  EXPECT_EQ(ReadWholeFile(destination), "new");

  // Into a folder that does not exist: nothing happens to the source.
  ASSERT_TRUE(WriteWholeFile(source, "new2"));
  EXPECT_FALSE(MoveOrCopyFile(source, dir + "\\no folder\\P.exe"));
  EXPECT_EQ(ReadWholeFile(source), "new2");
}

}  // namespace
