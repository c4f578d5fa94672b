// Where the CA lives on Windows (under Wine): it is made once, by one of
// however many starting at once, and then reused; its key is on disk only
// sealed with the user's data protection, in a file that is the user's
// alone; a store or files of an earlier version that cannot be used are
// replaced with a log line; a CA of an earlier version is kept.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <wincrypt.h>
// clang-format on
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "package/proxy/tls/ca_store.h"
#include "package/proxy/tls/tls_files_win.h"

namespace proxy::tls {
namespace {

class RecordingLog final : public LogSink {
 public:
  void Write(std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

class TlsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    dir_ = std::string(temp) + "corvalen-tls-" + std::to_string(GetCurrentProcessId()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr));
  }
  void TearDown() override {
    EmptyFolder();
    RemoveDirectoryA(dir_.c_str());
  }
  void EmptyFolder() {
    for (const std::string& name : Names()) DeleteFileA((dir_ + "\\" + name).c_str());
  }
  std::string Path(const char* name) const { return dir_ + "\\" + name; }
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

// The store's sealed key, opened as the proxy opens it.
std::string OpenStoredKey(const std::string& storeText) {
  std::string cert, sealed, key, error;
  EXPECT_TRUE(ParseCaStore(storeText, cert, sealed, error)) << error;
  EXPECT_TRUE(UnsealForUser(sealed, key, error)) << error;
  return key;
}

// The base64 lines of a PEM block, without its BEGIN and END lines.
std::vector<std::string> PemBodyLines(const std::string& pem) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < pem.size()) {
    size_t end = pem.find('\n', at);
    if (end == std::string::npos) end = pem.size();
    std::string line = pem.substr(at, end - at);
    if (line.compare(0, 5, "-----") != 0 && line.size() >= 16) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

TEST_F(TlsFilesTest, CaIsMadeOnceThenReusedWithItsKeySealed) {
  bool created = false;
  std::string error;
  auto first = LoadOrCreateCa(dir_, log_, created, error);
  ASSERT_TRUE(first) << error;
  EXPECT_TRUE(created);
  std::string store, cert;
  ASSERT_TRUE(ReadSmallFile(Path(kCaStoreFile), store));
  ASSERT_TRUE(ReadSmallFile(Path(kCaCertFile), cert));
  EXPECT_EQ(cert, first->CertPem());
  EXPECT_EQ(store.compare(0, cert.size(), cert), 0);
  // The key is on disk only sealed: no PEM key, and no line of the key's PEM.
  std::string key = OpenStoredKey(store);
  ASSERT_NE(key.find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);
  EXPECT_TRUE(CertAuthority::Load({key, cert}, error)) << "the sealed key is the CA's: " << error;
  EXPECT_EQ(store.find("PRIVATE KEY"), std::string::npos);
  for (const std::string& line : PemBodyLines(key)) EXPECT_EQ(store.find(line), std::string::npos) << line;
  ExpectOwnerOnly(Path(kCaStoreFile));
  if (UnderWine()) std::printf("Wine keeps no file DACLs: the DACL read-back is left to real Windows\n");
  // No temporary files, no plain key beside them.
  std::vector<std::string> names = Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{kCaStoreFile, kCaCertFile}));
  ASSERT_EQ(log_.lines.size(), 1u);
  EXPECT_EQ(log_.lines[0], "local CA created in " + dir_ + ", SHA-256 fingerprint " + first->Fingerprint());

  auto second = LoadOrCreateCa(dir_, log_, created, error);
  ASSERT_TRUE(second) << error;
  EXPECT_FALSE(created);
  EXPECT_EQ(second->CertPem(), first->CertPem());
  EXPECT_EQ(second->Fingerprint(), first->Fingerprint());
  std::string storeAgain;
  ASSERT_TRUE(ReadSmallFile(Path(kCaStoreFile), storeAgain));
  EXPECT_EQ(storeAgain, store);
  EXPECT_EQ(log_.lines.size(), 1u);  // a CA that loads is not news
}

TEST_F(TlsFilesTest, SealedBytesNeverOpenAlteredAndOnlyForTheirPurpose) {
  std::string sealed, open, error;
  ASSERT_TRUE(SealForUser("the key", sealed, error)) << error;
  EXPECT_EQ(sealed.find("the key"), std::string::npos);
  ASSERT_TRUE(UnsealForUser(sealed, open, error)) << error;
  EXPECT_EQ(open, "the key");
  // Every byte flipped in turn: refused, or (a field the format does not
  // protect, as Wine's has some) opened to the same bytes, never to others.
  size_t refused = 0;
  for (size_t at = 0; at < sealed.size(); ++at) {
    std::string flipped = sealed;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    open.clear();
    if (!UnsealForUser(flipped, open, error))
      ++refused;
    else
      EXPECT_EQ(open, "the key") << "flipped at " << at;
  }
  std::printf("%zu of %zu flipped bytes refused\n", refused, sealed.size());
  EXPECT_GT(refused, sealed.size() / 2);
  EXPECT_FALSE(UnsealForUser(sealed.substr(0, sealed.size() - 8), open, error));
  // Data this user sealed for another purpose (no entropy, as most programs do).
  DATA_BLOB in{7, reinterpret_cast<BYTE*>(const_cast<char*>("the key"))}, out{};
  ASSERT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  std::string other(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  EXPECT_FALSE(UnsealForUser(other, open, error)) << "opened data sealed for another purpose";
}

TEST_F(TlsFilesTest, ProxiesStartingTogetherShareOneCa) {
  constexpr int kStarts = 8;
  std::vector<std::string> fingerprints(kStarts);
  std::vector<int> made(kStarts);
  std::vector<std::thread> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.emplace_back([&, i] {
      bool created = false;
      std::string error;
      NullLog quiet;
      auto ca = LoadOrCreateCa(dir_, quiet, created, error);
      fingerprints[i] = ca ? ca->Fingerprint() : "failed: " + error;
      made[i] = created;
    });
  }
  for (std::thread& t : starts) t.join();
  for (int i = 1; i < kStarts; ++i) EXPECT_EQ(fingerprints[i], fingerprints[0]) << i;
  EXPECT_EQ(std::count(made.begin(), made.end(), 1), 1);
  bool created = true;
  std::string error;
  auto onDisk = LoadOrCreateCa(dir_, log_, created, error);
  ASSERT_TRUE(onDisk) << error;
  EXPECT_FALSE(created);
  EXPECT_EQ(onDisk->Fingerprint(), fingerprints[0]);
}

TEST_F(TlsFilesTest, UnusableStoreIsSetAsideAndReplacedWithALogLine) {
  bool created = false;
  std::string error;
  auto original = LoadOrCreateCa(dir_, log_, created, error);
  ASSERT_TRUE(original);
  std::string store;
  ASSERT_TRUE(ReadSmallFile(Path(kCaStoreFile), store));
  std::string cert = original->CertPem(), sealedBlock = store.substr(cert.size());
  PemPair other;
  ASSERT_TRUE(GenerateCa(std::time(nullptr), other, error));
  std::string otherSealed, otherStore, plainStore = cert + other.keyPem;
  ASSERT_TRUE(SealForUser(other.keyPem, otherSealed, error));
  ASSERT_TRUE(ComposeCaStore(cert, otherSealed, otherStore, error));
  std::string flipped = store;
  flipped[cert.size() + 60] = flipped[cert.size() + 60] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string content;
    const char* reason;  // as the log line gives it
  } cases[] = {
      {"certificate with the sealed key of another CA", otherStore, "the CA key does not belong to the CA certificate"},
      {"certificate with another CA's key in plain PEM", plainStore, "the CA store holds no sealed key"},
      {"sealed key altered", flipped, "the CA key does not open with this user's data protection"},
      {"store cut short", store.substr(0, store.size() - 100), "reading the sealed CA key failed"},
      {"sealed key alone", sealedBlock, "the CA store does not begin with the CA certificate"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFileAtomically(Path(kCaStoreFile), c.content, true, error));
    log_.lines.clear();
    auto ca = LoadOrCreateCa(dir_, log_, created, error);
    ASSERT_TRUE(ca) << c.what << ": " << error;
    EXPECT_TRUE(created) << c.what;
    EXPECT_NE(ca->Fingerprint(), original->Fingerprint()) << c.what;
    EXPECT_NE(ca->Fingerprint(), CertAuthority::Load(other, error)->Fingerprint()) << c.what;
    std::string kept, now, copy;
    ASSERT_TRUE(ReadSmallFile(Path("ca-store.pem.unusable"), kept));
    EXPECT_EQ(kept, c.content) << c.what << ": the unusable store is kept, not overwritten";
    ASSERT_TRUE(ReadSmallFile(Path(kCaStoreFile), now));
    EXPECT_EQ(now.compare(0, ca->CertPem().size(), ca->CertPem()), 0) << c.what;
    ASSERT_TRUE(ReadSmallFile(Path(kCaCertFile), copy));
    EXPECT_EQ(copy, ca->CertPem()) << c.what;
    ASSERT_EQ(log_.lines.size(), 2u) << c.what;
    EXPECT_EQ(log_.lines[0].find("the local CA in " + dir_ + " cannot be used (" + c.reason), 0u) << log_.lines[0];
    EXPECT_NE(log_.lines[0].find("a new CA replaces it"), std::string::npos) << log_.lines[0];
    EXPECT_EQ(log_.lines[1].find("local CA created in " + dir_), 0u) << log_.lines[1];
  }
}

// A CA of an earlier version: ca.key (plain PEM) beside ca.crt.
class OldCaFilesTest : public TlsFilesTest {
 protected:
  void Plant(const std::string& key, const std::string& cert) {
    std::string error;
    ASSERT_TRUE(WriteFileAtomically(Path(kOldCaKeyFile), key, true, error));
    ASSERT_TRUE(WriteFileAtomically(Path(kCaCertFile), cert, false, error));
  }
};

TEST_F(OldCaFilesTest, IsKeptAndItsKeySealedOnce) {
  PemPair old;
  std::string error;
  ASSERT_TRUE(GenerateCa(std::time(nullptr), old, error));
  Plant(old.keyPem, old.certPem);
  bool created = true;
  auto ca = LoadOrCreateCa(dir_, log_, created, error);
  ASSERT_TRUE(ca) << error;
  EXPECT_FALSE(created);
  EXPECT_EQ(ca->CertPem(), old.certPem) << "browsers that trust it keep trusting it";
  std::vector<std::string> names = Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{kCaStoreFile, kCaCertFile})) << "ca.key is gone";
  std::string store;
  ASSERT_TRUE(ReadSmallFile(Path(kCaStoreFile), store));
  EXPECT_EQ(OpenStoredKey(store), old.keyPem);
  EXPECT_EQ(store.find("PRIVATE KEY"), std::string::npos);
  ASSERT_EQ(log_.lines.size(), 1u);
  EXPECT_NE(log_.lines[0].find("now sealed"), std::string::npos) << log_.lines[0];

  auto again = LoadOrCreateCa(dir_, log_, created, error);
  ASSERT_TRUE(again) << error;
  EXPECT_FALSE(created);
  EXPECT_EQ(again->CertPem(), old.certPem);
  EXPECT_EQ(log_.lines.size(), 1u);
}

TEST_F(OldCaFilesTest, ThatDoNotBelongTogetherAreRefusedWithALogLine) {
  PemPair a, b;
  std::string error;
  ASSERT_TRUE(GenerateCa(std::time(nullptr), a, error));
  ASSERT_TRUE(GenerateCa(std::time(nullptr), b, error));
  struct Case {
    const char* what;
    std::string key, cert;  // empty: not there
    const char* reason;
  } cases[] = {
      {"key of one CA, certificate of another", a.keyPem, b.certPem,
       "the CA key does not belong to the CA certificate"},
      {"certificate cut short", a.keyPem, a.certPem.substr(0, 100), "reading the CA certificate failed"},
      {"key cut short", a.keyPem.substr(0, 60), a.certPem, "reading the private key failed"},
      {"certificate alone", "", a.certPem, "ca.key is missing or unreadable"},
      {"key alone", a.keyPem, "", "ca.crt is missing or unreadable"},
  };
  for (const Case& c : cases) {
    EmptyFolder();
    if (!c.key.empty()) ASSERT_TRUE(WriteFileAtomically(Path(kOldCaKeyFile), c.key, true, error));
    if (!c.cert.empty()) ASSERT_TRUE(WriteFileAtomically(Path(kCaCertFile), c.cert, false, error));
    log_.lines.clear();
    bool created = false;
    auto ca = LoadOrCreateCa(dir_, log_, created, error);
    ASSERT_TRUE(ca) << c.what << ": " << error;
    EXPECT_TRUE(created) << c.what;
    EXPECT_NE(ca->CertPem(), a.certPem) << c.what;
    EXPECT_NE(ca->CertPem(), b.certPem) << c.what;
    EXPECT_EQ(GetFileAttributesA(Path(kOldCaKeyFile).c_str()), INVALID_FILE_ATTRIBUTES) << c.what;
    ASSERT_EQ(log_.lines.size(), 2u) << c.what;
    EXPECT_EQ(log_.lines[0].find("the local CA in " + dir_ + " cannot be used (" + c.reason), 0u) << log_.lines[0];
    EXPECT_EQ(log_.lines[1].find("local CA created in " + dir_), 0u) << log_.lines[1];
  }
}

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
}  // namespace proxy::tls
