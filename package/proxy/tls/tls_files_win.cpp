#include "package/proxy/tls/tls_files_win.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on
#include <mbedtls/platform_util.h>

#include <climits>
#include <vector>

#include "common/file_write_win.h"
#include "common/handles_win.h"
#include "package/proxy/tls/ca_store.h"

namespace proxy::tls {
namespace {

std::string LastErrorText(const char* what) {
  return std::string(what) + " (error " + std::to_string(GetLastError()) + ")";
}

// The current user's SID, copied out of the process token.
bool CurrentUserSid(std::vector<BYTE>& sid) {
  KernelHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Receive())) return false;
  DWORD size = 0;
  GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  std::vector<BYTE> info(size);
  if (!GetTokenInformation(token.Get(), TokenUser, info.data(), size, &size)) return false;
  PSID user = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  DWORD length = GetLengthSid(user);
  sid.resize(length);
  return CopySid(length, sid.data(), user) != FALSE;
}

// A DACL with one entry: full access for `sid`.
bool OwnerOnlyAcl(std::vector<BYTE>& sid, std::vector<BYTE>& acl) {
  DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid.data());
  acl.assign(size, 0);
  PACL p = reinterpret_cast<PACL>(acl.data());
  return InitializeAcl(p, size, ACL_REVISION) && AddAccessAllowedAce(p, ACL_REVISION, FILE_ALL_ACCESS, sid.data());
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const std::string& data, bool ownerOnly, std::string& error) {
  std::vector<BYTE> sid, acl;
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  if (ownerOnly) {
    if (!CurrentUserSid(sid) || !OwnerOnlyAcl(sid, acl) ||
        !InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE) ||
        !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      error = LastErrorText("building an owner-only DACL");
      return false;
    }
    sa.lpSecurityDescriptor = &sd;
  }
  // A fresh temporary name: the security descriptor applies only to a file
  // that CreateFile really creates. The file keeps it when it is renamed, so
  // the key is never readable by others, not even for a moment.
  std::string temp = path + ".tmp" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(GetTickCount64());
  {
    FileHandle file(CreateFileA(temp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      error = LastErrorText(("creating " + temp).c_str());
      return false;
    }
    if (!WriteAllBytes(file.Get(), data.data(), data.size()) || !FlushFileBuffers(file.Get())) {
      error = LastErrorText(("writing " + temp).c_str());
      file.Close();
      DeleteFileA(temp.c_str());
      return false;
    }
  }
  if (!MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = LastErrorText(("replacing " + path).c_str());
    DeleteFileA(temp.c_str());
    return false;
  }
  return true;
}

bool ReadSmallFile(const std::string& path, std::string& data, size_t limit) {
  FileHandle file(
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.Get(), &size) || size.QuadPart < 0 || static_cast<unsigned long long>(size.QuadPart) > limit)
    return false;
  data.assign(static_cast<size_t>(size.QuadPart), '\0');
  DWORD got = 0;
  if (!data.empty() &&
      (!ReadFile(file.Get(), data.data(), static_cast<DWORD>(data.size()), &got, nullptr) || got != data.size()))
    return false;
  return true;
}

namespace {

// Binds sealed bytes to the CA key: data another program of this user had
// sealed cannot be passed off as the key, nor the key unsealed as theirs.
constexpr char kSealPurpose[] = "Corvalen local CA key";
constexpr wchar_t kSealDescription[] = L"Corvalen local CA";
constexpr ULONGLONG kTurnWaitMs = 60000;
constexpr DWORD kTurnPollMs = 20;
constexpr char kCaLockFile[] = "ca.lock";

struct LocalMemoryFree {
  void operator()(BYTE* p) const { LocalFree(p); }
};
using LocalBytes = std::unique_ptr<BYTE, LocalMemoryFree>;

DATA_BLOB BlobOf(const std::string& s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

// The user's data protection, taken from crypt32.dll only while the CA key is
// sealed or opened: crypt32.dll brings user32, gdi32 and bcrypt with it, about
// 8 MB resident under Wine, which the proxy has no use for afterwards.
class DataProtection {
 public:
  DataProtection() : module_(LoadLibraryW(L"crypt32.dll")) {
    if (module_) {
      protect_ = reinterpret_cast<decltype(protect_)>(
          reinterpret_cast<void*>(GetProcAddress(module_.Get(), "CryptProtectData")));
      unprotect_ = reinterpret_cast<decltype(unprotect_)>(
          reinterpret_cast<void*>(GetProcAddress(module_.Get(), "CryptUnprotectData")));
    }
  }
  bool Usable() const { return protect_ != nullptr && unprotect_ != nullptr; }
  bool Protect(DATA_BLOB* in, DATA_BLOB* entropy, DATA_BLOB* out) const {
    return protect_(in, kSealDescription, entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out) != FALSE;
  }
  bool Unprotect(DATA_BLOB* in, DATA_BLOB* entropy, DATA_BLOB* out) const {
    return unprotect_(in, nullptr, entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out) != FALSE;
  }

 private:
  ModuleHandle module_;
  decltype(&CryptProtectData) protect_ = nullptr;
  decltype(&CryptUnprotectData) unprotect_ = nullptr;
};

constexpr char kNoDataProtection[] = "the user's data protection (crypt32.dll) is not available";

void Wipe(std::string& secret) {
  mbedtls_platform_zeroize(secret.data(), secret.size());
  secret.clear();
}

// One proxy at a time loads or makes the CA: those that start together
// wait here for the first to finish, then load what it stored. The turn is
// a lock file in the CA's own folder, open without sharing: it covers every
// process of every session that uses this folder, and no other user can
// take it (a named mutex is per session, and its name anyone can hold). The
// system closes and deletes it when its holder ends, however it ends.
class CaTurn {
 public:
  CaTurn(const std::string& folder, LogSink& log) {
    std::string path = folder + "\\" + kCaLockFile;
    ULONGLONG deadline = GetTickCount64() + kTurnWaitMs;
    for (;;) {
      lock_.Reset(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
      if (lock_) return;
      DWORD why = GetLastError();
      // Held by another, or being deleted by its last holder.
      bool busy = why == ERROR_SHARING_VIOLATION || why == ERROR_ACCESS_DENIED;
      if (!busy || GetTickCount64() >= deadline) {
        log.Write("the local CA's lock file cannot be taken (error " + std::to_string(why) + "); going on without it");
        return;
      }
      Sleep(kTurnPollMs);
    }
  }

 private:
  FileHandle lock_;
};

struct CaPaths {
  explicit CaPaths(const std::string& folder)
      : folder(folder),
        store(folder + "\\" + kCaStoreFile),
        cert(folder + "\\" + kCaCertFile),
        oldKey(folder + "\\" + kOldCaKeyFile) {}
  std::string folder, store, cert, oldKey;
};

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The CA of the store; null with `why` when it is unusable, with `why` empty
// when there is no store.
std::unique_ptr<CertAuthority> LoadStore(const CaPaths& paths, std::string& why) {
  std::string text, sealed;
  PemPair pair;
  if (!ReadSmallFile(paths.store, text)) {
    if (Exists(paths.store)) why = std::string(kCaStoreFile) + " is unreadable";
    return nullptr;
  }
  if (!ParseCaStore(text, pair.certPem, sealed, why) || !UnsealForUser(sealed, pair.keyPem, why)) return nullptr;
  std::unique_ptr<CertAuthority> ca = CertAuthority::Load(pair, why);
  Wipe(pair.keyPem);
  return ca;
}

// The CA of an earlier version, key and certificate as plain PEM files; null
// with `why` when they are unusable, with `why` empty when neither exists.
std::unique_ptr<CertAuthority> LoadOldFiles(const CaPaths& paths, PemPair& pair, std::string& why) {
  bool haveKey = ReadSmallFile(paths.oldKey, pair.keyPem), haveCert = ReadSmallFile(paths.cert, pair.certPem);
  if (!haveKey && !haveCert) return nullptr;
  if (!haveKey || !haveCert) {
    why = std::string(haveKey ? kCaCertFile : kOldCaKeyFile) + " is missing or unreadable";
    return nullptr;
  }
  return CertAuthority::Load(pair, why);
}

// Writes the store: the only step that makes a CA this user's.
bool WriteStore(const CaPaths& paths, const PemPair& pair, std::string& error) {
  std::string sealed, text;
  return SealForUser(pair.keyPem, sealed, error) && ComposeCaStore(pair.certPem, sealed, text, error) &&
         WriteFileAtomically(paths.store, text, true, error);
}

// The user's copy of the certificate, and no plain key beside the store.
void TidyBesideStore(const CaPaths& paths, const std::string& certPem, LogSink& log) {
  std::string copy, error;
  if ((!ReadSmallFile(paths.cert, copy) || copy != certPem) && !WriteFileAtomically(paths.cert, certPem, false, error))
    log.Write("the copy of the local CA certificate cannot be written: " + error);
  if (Exists(paths.oldKey) && !DeleteFileA(paths.oldKey.c_str()))
    log.Write(LastErrorText(("the plain CA key " + paths.oldKey + " cannot be deleted").c_str()));
}

// The CA of an earlier version, stored sealed from now on (browsers trust
// it); null with `why` when its files are unusable, with `why` empty when
// there are none.
std::unique_ptr<CertAuthority> TakeOverOldFiles(const CaPaths& paths, LogSink& log, std::string& why) {
  PemPair old;
  std::string error;
  std::unique_ptr<CertAuthority> ca = LoadOldFiles(paths, old, why);
  if (ca && WriteStore(paths, old, error)) {
    TidyBesideStore(paths, ca->CertPem(), log);
    log.Write("the local CA in " + paths.folder + " is kept as before; its key is now sealed with the user's data " +
              "protection in " + kCaStoreFile + " (" + kOldCaKeyFile + " deleted)");
  } else if (ca) {
    log.Write("the local CA's key stays in " + paths.oldKey + " for now: " + error);
  }
  Wipe(old.keyPem);
  return ca;
}

std::unique_ptr<CertAuthority> CreateCa(const CaPaths& paths, LogSink& log, std::string& error) {
  PemPair pair;
  if (!GenerateCa(std::time(nullptr), pair, error)) return nullptr;
  std::unique_ptr<CertAuthority> ca = CertAuthority::Load(pair, error);
  bool stored = ca && WriteStore(paths, pair, error);
  Wipe(pair.keyPem);
  if (!stored) return nullptr;
  TidyBesideStore(paths, ca->CertPem(), log);
  log.Write("local CA created in " + paths.folder + ", SHA-256 fingerprint " + ca->Fingerprint());
  return ca;
}

}  // namespace

bool SealForUser(const std::string& plain, std::string& sealed, std::string& error) {
  DataProtection protection;
  if (!protection.Usable()) {
    error = kNoDataProtection;
    return false;
  }
  std::string purpose = kSealPurpose;
  DATA_BLOB in = BlobOf(plain), entropy = BlobOf(purpose), out{};
  if (!protection.Protect(&in, &entropy, &out)) {
    error = LastErrorText("sealing the CA key with the user's data protection");
    return false;
  }
  LocalBytes owned(out.pbData);
  sealed.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  return true;
}

bool UnsealForUser(const std::string& sealed, std::string& plain, std::string& error) {
  DataProtection protection;
  if (!protection.Usable()) {
    error = kNoDataProtection;
    return false;
  }
  std::string purpose = kSealPurpose;
  DATA_BLOB in = BlobOf(sealed), entropy = BlobOf(purpose), out{};
  if (!protection.Unprotect(&in, &entropy, &out)) {
    error = LastErrorText("the CA key does not open with this user's data protection");
    return false;
  }
  LocalBytes owned(out.pbData);
  plain.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  return true;
}

std::unique_ptr<CertAuthority> LoadOrCreateCa(const std::string& folder, LogSink& log, bool& created,
                                              std::string& error) {
  created = false;
  if (folder.empty()) {
    error = "no folder for the CA";
    return nullptr;
  }
  CreateDirectoryA(folder.c_str(), nullptr);  // an existing folder is fine
  CaPaths paths(folder);
  CaTurn turn(folder, log);
  std::string why;
  if (std::unique_ptr<CertAuthority> ca = LoadStore(paths, why)) {
    TidyBesideStore(paths, ca->CertPem(), log);
    return ca;
  }
  if (why.empty()) {
    if (std::unique_ptr<CertAuthority> ca = TakeOverOldFiles(paths, log, why)) return ca;
  } else {
    // Kept, not overwritten: its key may open again (the user's profile
    // restored from a backup), and the user may want to know what it was.
    MoveFileExA(paths.store.c_str(), (paths.store + ".unusable").c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  // Browsers that trusted the old CA will refuse the new one's certificates
  // until it is trusted in its turn: worth telling why it happened.
  if (!why.empty()) log.Write("the local CA in " + folder + " cannot be used (" + why + "); a new CA replaces it");
  std::unique_ptr<CertAuthority> ca = CreateCa(paths, log, error);
  created = ca != nullptr;
  return ca;
}

}  // namespace proxy::tls
