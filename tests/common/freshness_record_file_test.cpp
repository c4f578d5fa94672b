// The freshness record in files: the highest serial per kind survives a new
// record on the same folder, never goes down, and a damaged or missing file
// counts as none accepted. The clock is the system's.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <ctime>

#include "common/freshness_record_win.h"
#include "common/platform.h"

namespace {

class FileRecord : public testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    folder_ = Text(temp) + "corvalen freshness " + std::to_string(GetCurrentProcessId());
    RemoveDirTree(folder_);
    ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), nullptr));
  }
  void TearDown() override { RemoveDirTree(folder_); }

  Text folder_;
};

TEST_F(FileRecord, TheHighestSerialIsKeptPerKindAndNeverLowered) {
  {
    FileFreshnessRecord record(folder_);
    EXPECT_EQ(record.Bar(SignedKind::kChannelList).lowestSerial, 0u) << "nothing accepted yet";
    record.Accept(SignedKind::kChannelList, 1765000000);
    record.Accept(SignedKind::kChannelList, 1764000000);  // lower: ignored
    record.Accept(SignedKind::kRelease, 7);
  }
  FileFreshnessRecord again(folder_);  // as the next start of the program
  EXPECT_EQ(again.Bar(SignedKind::kChannelList).lowestSerial, 1765000000u);
  EXPECT_EQ(again.Bar(SignedKind::kRelease).lowestSerial, 7u);
  EXPECT_EQ(ReadWholeFile(folder_ + "\\list.serial"), "1765000000\n");
  EXPECT_EQ(ReadWholeFile(folder_ + "\\release.serial"), "7\n");
  again.Accept(SignedKind::kChannelList, 1765000001);
  EXPECT_EQ(again.Bar(SignedKind::kChannelList).lowestSerial, 1765000001u);

  // Only the two serial files: no half-written file left beside them.
  WIN32_FIND_DATAA entry;
  int files = 0;
  HANDLE find = FindFirstFileA((folder_ + "\\*").c_str(), &entry);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  do {
    if (entry.cFileName[0] != '.') ++files;
  } while (FindNextFileA(find, &entry));
  FindClose(find);
  EXPECT_EQ(files, 2);
}

TEST_F(FileRecord, ADamagedFileCountsAsNoneAcceptedAndIsReplaced) {
  ASSERT_TRUE(WriteWholeFile(folder_ + "\\list.serial", "12x\n"));
  FileFreshnessRecord record(folder_);
  EXPECT_EQ(record.Bar(SignedKind::kChannelList).lowestSerial, 0u);
  record.Accept(SignedKind::kChannelList, 5);
  EXPECT_EQ(ReadWholeFile(folder_ + "\\list.serial"), "5\n");
}

TEST_F(FileRecord, TheBarCarriesTheSystemClock) {
  FileFreshnessRecord record(folder_);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  EXPECT_LE(std::abs(record.Bar(SignedKind::kRelease).now - now), 5);
}

TEST(NoFolder, NothingIsKeptAndNothingIsRefusedForIt) {
  FileFreshnessRecord record("");
  record.Accept(SignedKind::kChannelList, 99);
  EXPECT_EQ(record.Bar(SignedKind::kChannelList).lowestSerial, 0u);
}

}  // namespace
