// The update check with a scripted view, against a content server that
// publishes the digest of the program under test in several forms and
// release signatures this test writes: an update is offered only under a
// valid, fresh signature of a newer release, and a "是" that cannot hand over
// says why.
#include <gtest/gtest.h>

#include "app/update/crypto_calls_win.h"
#include "app/update/update_check_win.h"
#include "common/file_version_win.h"
#include "common/process_start_win.h"
#include "common/system_error_win.h"
#include "test_env.h"
#include "tests/support/memory_freshness_record.h"
#include "tests/support/release_signer.h"
#include "tests/support/scripted_runner.h"
#include "tests/support/scripted_view.h"

namespace {

const TestReleaseSigner kMaker{31};

// One build above, and one year below, a release number.
ReleaseNumber Newer(ReleaseNumber number) {
  ++number.parts[3];
  return number;
}
ReleaseNumber Older(ReleaseNumber number) {
  --number.parts[0];
  return number;
}

class UpdateCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    const Text program = TestSetting("CORVALEN_TEST_PROGRAM");  // in a folder with a blank
    const size_t slash = program.rfind('\\');
    programDir_ = program.substr(0, slash);
    exeName_ = program.substr(slash + 1);
    server_ = "http://" + TestSetting("CORVALEN_TEST_SERVER");
    root_ = TestSetting("CORVALEN_TEST_ROOT");
    running_ = FileReleaseNumber(program).value_or(ReleaseNumber{});
    // A newer release, properly signed, beside update.exe.
    updateUrl_ = PublishSignature("newer", kMaker.ReleaseSignatureFile("MZ new", Newer(running_)));
    updaterPath_ = programDir_ + "\\update.date";
    RemoveFile(updaterPath_);
    // An unpacked service with a subfolder.
    const Text service = programDir_ + "\\service";
    CreateDirectoryA(service.c_str(), nullptr);
    CreateDirectoryA((service + "\\lib").c_str(), nullptr);
    ASSERT_TRUE(WriteWholeFile(service + "\\proxy.ini", "[php]\r\n"));
    ASSERT_TRUE(WriteWholeFile(service + "\\lib\\a.py", "x"));
  }

  // Writes update.exe.sig of the release at <root>/<name>/update.exe; returns
  // the address of that update.exe.
  Text PublishSignature(const Text& name, const Bytes& signatureFile) {
    const Text folder = root_ + "\\" + name;
    CreateDirectoryA(folder.c_str(), nullptr);
    EXPECT_TRUE(WriteWholeFile(folder + "\\update.exe.sig", signatureFile));
    return server_ + "/" + name + "/update.exe";
  }

  void Check(const Text& digestUrl) {
    AppContext app{view_, runner_, programDir_, exeName_};
    RecordingHandOver handOver(*this);
    CheckForUpdateAt(app, {digestUrl, updateUrl_, kMaker.PublicKey(), record_}, handOver, *crypto_);
  }

  class RecordingHandOver final : public UpdateHandOver {
   public:
    explicit RecordingHandOver(UpdateCheckTest& test) : test_(test) {}
    bool StartUpdater(const Text& line) override {
      test_.started_.push_back(line);
      // As CreateProcess leaves it for a program that is not there.
      if (!test_.startSucceeds_) SetLastError(ERROR_FILE_NOT_FOUND);
      return test_.startSucceeds_;
    }
    void EndOwnProcess() override { ++test_.ended_; }

   private:
    UpdateCheckTest& test_;
  };

  Text programDir_, exeName_, server_, root_, updateUrl_, updaterPath_;
  ReleaseNumber running_;
  MemoryFreshnessRecord record_;
  ScriptedView view_;
  InlineRunner runner_;
  CryptoCalls* crypto_ = &SystemCrypto();
  TextArray started_;
  bool startSucceeds_ = true;
  int ended_ = 0;
};

TEST_F(UpdateCheckTest, PublishedDigestEqualShowsOnlyTheLatestVersionBox) {
  Check(server_ + "/equal/corvalen/md5.txt");
  ASSERT_EQ(view_.boxes.size(), 1u);
  EXPECT_EQ(view_.boxes[0].text, "当前版本已经最新！");
  EXPECT_EQ(view_.boxes[0].flags, kBoxFlagsOk);
  EXPECT_EQ(view_.boxes[0].caption, "信息：");
  EXPECT_FALSE(FileExists(programDir_ + "\\service"));
  EXPECT_FALSE(FileExists(updaterPath_));
  EXPECT_EQ(started_, TextArray{});
  EXPECT_EQ(ended_, 0);
}

TEST_F(UpdateCheckTest, AnyOtherDigestOffersASignedNewerReleaseAndNoChangesNothing) {
  struct Case {
    const char* name;
    Text url;
  };
  const Case cases[] = {
      {"digest and CR LF", server_ + "/crlf/corvalen/md5.txt"},
      {"digest in lower case", server_ + "/lower/corvalen/md5.txt"},
      {"no md5.txt (404 page)", server_ + "/missing/corvalen/md5.txt"},
      {"server unreachable", "http://" + TestSetting("CORVALEN_TEST_DOWN") + "/corvalen/md5.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    view_ = {};
    view_.answers = {kBoxNo};
    Check(c.url);
    ASSERT_EQ(view_.boxes.size(), 1u);
    EXPECT_EQ(view_.boxes[0].text, "程序有更新，是否更新主程序？");
    EXPECT_EQ(view_.boxes[0].flags, kBoxFlagsYesNo);
    EXPECT_EQ(view_.boxes[0].caption, "提示");
    EXPECT_FALSE(FileExists(programDir_ + "\\service"));  // stopped and removed whatever the answer
    EXPECT_FALSE(FileExists(updaterPath_));
    EXPECT_EQ(started_, TextArray{});
    EXPECT_EQ(ended_, 0);
  }
}

TEST_F(UpdateCheckTest, YesWritesTheUpdaterStartsItWithQuotedPathsAndEnds) {
  view_.answers = {kBoxYes};
  Check(server_ + "/lower/corvalen/md5.txt");
  const Bytes updater = ReadWholeFile(TestSetting("CORVALEN_TEST_UPDATER_IMAGE"));
  ASSERT_GT(updater.size(), 2u);
  EXPECT_EQ(ReadWholeFile(updaterPath_), updater);  // byte for byte
  const Text expected =
      "\"" + programDir_ + "\\update.date\" " + updateUrl_ + " \"" + programDir_ + "\\" + exeName_ + "\"";
  EXPECT_EQ(started_, TextArray{expected});
  EXPECT_EQ(ended_, 1);
  EXPECT_NE(programDir_.find(' '), Text::npos) << "the folder should contain a blank";
}

// Only what the Updater would install is offered: otherwise one box says why
// (or that nothing newer is signed), and nothing is written or started.
TEST_F(UpdateCheckTest, NoOfferWithoutAValidFreshSignatureOfANewerRelease) {
  const int64_t now = record_.now;
  constexpr uint64_t kAccepted = 1765000000;
  const TestReleaseSigner stranger{32};
  struct Case {
    const char* name;
    Text updateUrl;
    Text message;
    bool serialAccepted;  // a valid, fresh signature that is not refused
  };
  const Case cases[] = {
      {"no update.exe.sig", server_ + "/nosig/update.exe", kUpdateSignatureMissingMessage, false},
      {"signed by another key", PublishSignature("stranger", stranger.ReleaseSignatureFile("MZ", Newer(running_))),
       kUpdateSignatureInvalidMessage, false},
      {"an error page as signature", PublishSignature("page", "<html>not found</html>"), kUpdateSignatureInvalidMessage,
       false},
      {"an older release", PublishSignature("older", kMaker.ReleaseSignatureFile("MZ", Older(running_))),
       kLatestVersionMessage, false},
      {"the running release", PublishSignature("same", kMaker.ReleaseSignatureFile("MZ", running_)),
       kLatestVersionMessage, true},
      {"expired", PublishSignature("expired", kMaker.ReleaseSignatureFile("MZ", Newer(running_), {kAccepted, now})),
       kUpdateExpiredMessage, false},
      {"a serial below the highest accepted",
       PublishSignature("replayed", kMaker.ReleaseSignatureFile("MZ", Newer(running_), {kAccepted - 1, now + 60})),
       kUpdateOlderSerialMessage, false},
  };
  ASSERT_GT(running_.parts[0], 0) << "the program carries no release number";
  ASSERT_LT(running_.parts[3], 0xFFFF);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    view_ = {};
    view_.answers = {kBoxYes};  // should an offer come all the same
    record_.highest = {{SignedKind::kRelease, kAccepted}};
    updateUrl_ = c.updateUrl;
    Check(server_ + "/crlf/corvalen/md5.txt");
    ASSERT_EQ(view_.boxes.size(), 1u);
    EXPECT_EQ(view_.boxes[0].text, c.message);
    EXPECT_EQ(view_.boxes[0].flags, kBoxFlagsOk);
    EXPECT_FALSE(FileExists(updaterPath_));
    EXPECT_EQ(started_, TextArray{});
    EXPECT_EQ(ended_, 0);
    EXPECT_EQ(record_.highest[SignedKind::kRelease] > kAccepted, c.serialAccepted);
  }
}

TEST_F(UpdateCheckTest, AnOfferedReleaseRaisesTheAcceptedSerial) {
  view_.answers = {kBoxNo};
  updateUrl_ =
      PublishSignature("serial", kMaker.ReleaseSignatureFile("MZ", Newer(running_), {1765000123, record_.now + 60}));
  Check(server_ + "/crlf/corvalen/md5.txt");
  ASSERT_EQ(view_.boxes.size(), 1u);
  EXPECT_EQ(view_.boxes[0].text, kOfferUpdateMessage);
  EXPECT_EQ(record_.highest[SignedKind::kRelease], 1765000123u);
}

TEST_F(UpdateCheckTest, FailedUpdaterStartSaysWhyAndKeepsTheProgramRunning) {
  view_.answers = {kBoxYes};
  startSucceeds_ = false;
  Check(server_ + "/crlf/corvalen/md5.txt");
  EXPECT_EQ(started_.size(), 1u);
  EXPECT_EQ(ended_, 0);
  ASSERT_EQ(view_.boxes.size(), 2u);
  // The reason is the error the start left: the code and the system's words for it.
  EXPECT_EQ(view_.boxes[1].text, ConcatText(kUpdaterNotStartedMessage, SystemErrorText(ERROR_FILE_NOT_FOUND)));
  EXPECT_EQ(SystemErrorText(ERROR_FILE_NOT_FOUND).rfind("错误 2", 0), 0u);
}

TEST_F(UpdateCheckTest, AnUpdaterFileThatCannotBeWrittenSaysWhy) {
  // A folder where update.date should be: the file cannot be created.
  ASSERT_TRUE(CreateDirectoryA(updaterPath_.c_str(), nullptr));
  view_.answers = {kBoxYes};
  Check(server_ + "/crlf/corvalen/md5.txt");
  RemoveDirectoryA(updaterPath_.c_str());
  EXPECT_EQ(started_, TextArray{});
  EXPECT_EQ(ended_, 0);
  ASSERT_EQ(view_.boxes.size(), 2u);
  EXPECT_EQ(view_.boxes[1].text.rfind(kUpdaterNotWrittenMessage, 0), 0u) << view_.boxes[1].text;
  EXPECT_GT(view_.boxes[1].text.size(), Text(kUpdaterNotWrittenMessage).size() + 5) << "a reason follows";
}

// CryptoAPI that refuses every provider context, so no digest can be computed.
class RefusingCrypto final : public CryptoCalls {
 public:
  BOOL AcquireContext(HCRYPTPROV*, LPCSTR, LPCSTR, DWORD, DWORD) override { return FALSE; }
  BOOL CreateHash(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*) override { return FALSE; }
  BOOL HashData(HCRYPTHASH, const BYTE*, DWORD, DWORD) override { return FALSE; }
  BOOL GetHashParam(HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD) override { return FALSE; }
  BOOL DestroyHash(HCRYPTHASH) override { return TRUE; }
  BOOL ReleaseContext(HCRYPTPROV, DWORD) override { return TRUE; }
};

TEST_F(UpdateCheckTest, NoDigestAndNoAnswerIsNeverUpToDate) {
  // The platform computes no digest and the server gives nothing: both texts
  // are empty, and the signed newer release is offered.
  RefusingCrypto refusing;
  crypto_ = &refusing;
  view_.answers = {kBoxNo};
  Check("http://" + TestSetting("CORVALEN_TEST_DOWN") + "/corvalen/md5.txt");
  ASSERT_EQ(view_.boxes.size(), 1u);
  EXPECT_EQ(view_.boxes[0].text, "程序有更新，是否更新主程序？");
}

TEST_F(UpdateCheckTest, StopsTheTunnelServiceProcesses) {
  // A stand-in for the service's launcher, running under its image name.
  const Text standIn = FreshFolder("corvalen standin") + "\\corvalen.exe";
  ASSERT_TRUE(CopyFileA(TestSetting("CORVALEN_TEST_PROBE").c_str(), standIn.c_str(), FALSE));
  KernelHandle standInProcess = StartProcess({.commandLine = "\"" + standIn + "\" sleep 30000"});
  ASSERT_TRUE(standInProcess);
  Check(server_ + "/equal/corvalen/md5.txt");
  const DWORD ended = WaitForSingleObject(standInProcess.Get(), 5000);
  if (ended != WAIT_OBJECT_0) TerminateProcess(standInProcess.Get(), 1);
  EXPECT_EQ(ended, WAIT_OBJECT_0) << "corvalen.exe still running after the check";
}

}  // namespace
