// Where the CA and the site certificates live on Windows (under Wine): the CA
// is made once and then reused, its key file is the user's alone, broken
// files are replaced, and site certificates round-trip through their folder.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <vector>

#include "package/proxy/tls/tls_files_win.h"

namespace tunnel {
namespace {

// Keeps every line written, so the tests can compare the exact log text and count how many lines a
// call produced.
class RecordingLog final : public LogSink {
 public:
  void Write(std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

class TlsFilesTest : public ::testing::Test {
 protected:
  // The folder name joins the temp path, the process id and the test's name, so each test starts
  // in an empty folder of its own. The ASSERT stops the test if that folder cannot be made, for
  // example when one is left over from an earlier run.
  void SetUp() override {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    dir_ = std::string(temp) + "corvalen-tls-" + std::to_string(GetCurrentProcessId()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr));
  }
  // Deletes only the files directly inside the folder, then the folder itself. A subfolder still
  // present makes RemoveDirectoryA fail, which is why the site certificate test removes its certs
  // folder itself.
  void TearDown() override {
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir_ + "\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        DeleteFileA((dir_ + "\\" + fd.cFileName).c_str());
      } while (FindNextFileA(h, &fd));
      FindClose(h);
    }
    RemoveDirectoryA(dir_.c_str());
  }
  std::string Path(const char* name) const { return dir_ + "\\" + name; }
  // The search also returns the "." and ".." entries, which are skipped so that the count is of
  // real files only.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir_ + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
      std::string n = fd.cFileName;
      if (n != "." && n != "..") names.push_back(n);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    return names;
  }
  std::string dir_;
  RecordingLog log_;
};

// GetTokenInformation is called twice: first with no buffer to learn the size, then to fill a
// buffer of that size. The SID's bytes are copied into the returned vector so that they can still
// be compared after the token is closed.
std::vector<BYTE> CurrentUser() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  GetTokenInformation(token, TokenUser, info.data(), size, &size);
  CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  return std::vector<BYTE>(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
}

// Wine's ntdll exports wine_get_version and Windows' does not, so the lookup tells the two apart
// at run time.
bool UnderWine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

// The file's DACL, read back from the system: protected, and one entry that
// allows the current user. Wine keeps no DACLs on files (it makes one up from
// the Unix mode, which tls_connect_test.py checks instead), so there this
// check is skipped.
void ExpectOwnerOnly(const std::string& path) {
  if (UnderWine()) return;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS))
      << path;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  // SE_DACL_PROTECTED means no entries are inherited from the parent folder, so the single entry
  // checked next is the whole list.
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << path;
  ASSERT_NE(dacl, nullptr) << path << ": a null DACL lets everyone in";
  ASSERT_EQ(dacl->AceCount, 1) << path;
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  std::vector<BYTE> me = CurrentUser();
  EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), me.data())) << path;
  LocalFree(sd);
}

// The first call must create both files and log one line with the fingerprint. The second call
// must load the same certificate and key and log nothing more.
TEST_F(TlsFilesTest, CaIsMadeOnceThenReused) {
  bool created = false;
  std::string error;
  auto first = LoadOrCreateCa(dir_, log_, created, error);
  ASSERT_TRUE(first) << error;
  EXPECT_TRUE(created);
  std::string cert, key;
  ASSERT_TRUE(ReadSmallFile(Path("ca.crt"), cert));
  ASSERT_TRUE(ReadSmallFile(Path("ca.key"), key));
  EXPECT_EQ(cert, first->CertPem());
  EXPECT_NE(key.find("PRIVATE KEY"), std::string::npos);
  ExpectOwnerOnly(Path("ca.key"));
  if (UnderWine()) std::printf("Wine keeps no file DACLs: the DACL read-back is left to real Windows\n");
  // No temporary files left beside them.
  std::vector<std::string> names = Names();
  EXPECT_EQ(names.size(), 2u);
  ASSERT_EQ(log_.lines.size(), 1u);
  EXPECT_EQ(log_.lines[0], "local CA created in " + dir_ + ", SHA-256 fingerprint " + first->Fingerprint());

  auto second = LoadOrCreateCa(dir_, log_, created, error);
  ASSERT_TRUE(second) << error;
  EXPECT_FALSE(created);
  EXPECT_EQ(second->CertPem(), first->CertPem());
  EXPECT_EQ(second->Fingerprint(), first->Fingerprint());
  std::string keyAgain;
  ASSERT_TRUE(ReadSmallFile(Path("ca.key"), keyAgain));
  EXPECT_EQ(keyAgain, key);
  EXPECT_EQ(log_.lines.size(), 1u);  // a CA that loads is not news
}

// The cases run in order on the same folder, each one damaging whatever the previous case left
// behind. Each load must then make a new CA whose certificate differs from the last one, write it
// out, keep the key owner-only, and log two lines: the reason first, then the creation.
TEST_F(TlsFilesTest, BrokenOrMismatchedCaFilesAreReplaced) {
  bool created = false;
  std::string error;
  auto original = LoadOrCreateCa(dir_, log_, created, error);
  ASSERT_TRUE(original);
  std::string originalKey;
  ASSERT_TRUE(ReadSmallFile(Path("ca.key"), originalKey));
  PemPair other;
  ASSERT_TRUE(GenerateCa(std::time(nullptr), other, error));
  struct Case {
    const char* what;
    const char* file;
    std::string content;  // empty: the file is deleted
    const char* reason;   // as the log line gives it
  } cases[] = {
      {"certificate cut short", "ca.crt", original->CertPem().substr(0, 100), "reading the CA certificate failed"},
      {"certificate of another CA", "ca.crt", other.certPem, "the CA key does not belong to the CA certificate"},
      {"key cut short", "ca.key", originalKey.substr(0, 60), "reading the private key failed"},
      {"key deleted", "ca.key", "", "ca.key is missing or unreadable"},
      {"certificate deleted", "ca.crt", "", "ca.crt is missing or unreadable"},
  };
  std::string previous = original->CertPem();
  for (const Case& c : cases) {
    // An empty content in a case means the file is deleted rather than rewritten.
    if (c.content.empty())
      ASSERT_TRUE(DeleteFileA(Path(c.file).c_str())) << c.what;
    else
      ASSERT_TRUE(WriteFileAtomically(Path(c.file), c.content, false, error));
    log_.lines.clear();
    auto ca = LoadOrCreateCa(dir_, log_, created, error);
    ASSERT_TRUE(ca) << c.what << ": " << error;
    EXPECT_TRUE(created) << c.what;
    EXPECT_NE(ca->CertPem(), previous) << c.what;
    std::string onDisk;
    ASSERT_TRUE(ReadSmallFile(Path("ca.crt"), onDisk));
    EXPECT_EQ(onDisk, ca->CertPem()) << c.what;
    ExpectOwnerOnly(Path("ca.key"));
    ASSERT_EQ(log_.lines.size(), 2u) << c.what;
    EXPECT_EQ(log_.lines[0].find("the local CA in " + dir_ + " cannot be used (" + c.reason), 0u) << log_.lines[0];
    EXPECT_NE(log_.lines[0].find("a new CA replaces it"), std::string::npos) << log_.lines[0];
    EXPECT_EQ(log_.lines[1].find("local CA created in " + dir_), 0u) << log_.lines[1];
    previous = ca->CertPem();
  }
}

// Get hands the file writing to the background, and WaitForFiles lets it finish before the file is
// read. A second cache asked for "FILES.test" finds the same file, site_files.test.pem, so it
// returns the same certificate.
TEST_F(TlsFilesTest, SiteCertificatesRoundTripThroughTheirFolder) {
  bool created = false;
  std::string error;
  auto ca = LoadOrCreateCa(dir_, log_, created, error);
  ASSERT_TRUE(ca);
  std::string certs = dir_ + "\\certs";
  FolderCertFiles files(certs);
  SiteCertCache cache(*ca, &files, log_);
  auto cert = cache.Get("files.test", error);
  ASSERT_TRUE(cert) << error;
  cache.WaitForFiles();
  std::string onDisk;
  ASSERT_TRUE(files.Read("site_files.test.pem", onDisk));
  EXPECT_EQ(onDisk, cert->FilePem());
  ExpectOwnerOnly(certs + "\\site_files.test.pem");

  SiteCertCache nextRun(*ca, &files, log_);
  auto again = nextRun.Get("FILES.test", error);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->CertPem(), cert->CertPem());
  // TearDown does not go into subfolders, so the certs folder and its file are removed here.
  DeleteFileA((certs + "\\site_files.test.pem").c_str());
  RemoveDirectoryA(certs.c_str());
}

// The second write replaces the first. A path inside a folder that does not exist fails and sets
// error. With a limit of 3 bytes, reading the 6 bytes of "second" fails.
TEST_F(TlsFilesTest, AtomicWriteReplacesAndReportsFailure) {
  std::string error, data;
  ASSERT_TRUE(WriteFileAtomically(Path("f.txt"), "first", false, error)) << error;
  ASSERT_TRUE(WriteFileAtomically(Path("f.txt"), "second", true, error)) << error;
  ASSERT_TRUE(ReadSmallFile(Path("f.txt"), data));
  EXPECT_EQ(data, "second");
  EXPECT_FALSE(WriteFileAtomically(Path("no-such-folder\\f.txt"), "x", true, error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(ReadSmallFile(Path("f.txt"), data, 3));  // over the limit
}

}  // namespace
}  // namespace tunnel
