// Where the proxy keeps its CA on Windows, and the files that go with it.
// Windows only.
#pragma once

#include <memory>
#include <string>

#include "common/service_log.h"
#include "package/proxy/tls/cert_authority.h"

namespace proxy::tls {

// Writes `data` to `path` through a temporary file in the same folder, so a
// reader never sees half a file. With `ownerOnly` the file's DACL grants
// access to the current user alone (protected: nothing inherited).
bool WriteFileAtomically(const std::string& path, const std::string& data, bool ownerOnly, std::string& error);
// A whole file of at most `limit` bytes.
bool ReadSmallFile(const std::string& path, std::string& data, size_t limit = 1 << 20);

// The files of the local CA in its folder (%APPDATA%\Corvalen).
inline constexpr char kCaStoreFile[] = "ca-store.pem";  // certificate + sealed key (ca_store.h)
inline constexpr char kCaCertFile[] = "ca.crt";         // a copy of the certificate for the user; never read
inline constexpr char kOldCaKeyFile[] = "ca.key";       // earlier versions: the key as plain PEM

// The CA of this user. It lives in one file, folder\ca-store.pem, written
// whole: the certificate and the key sealed with the user's Windows data
// protection, so a key and a certificate that do not belong together are
// never stored as a pair. Proxies that start at once take turns (a lock
// file, ca.lock, there while one holds it): the first makes the CA, the
// others load it.
// A CA of an earlier version (ca.key beside ca.crt) is loaded and stored
// sealed, and ca.key is deleted: browsers keep trusting it. When there is no
// usable CA a new one is made (`created`); `log` gets a line for it and for
// the reason an existing CA could not be used (an unusable store is kept as
// ca-store.pem.unusable). Null with `error` on failure.
std::unique_ptr<CertAuthority> LoadOrCreateCa(const std::string& folder, LogSink& log, bool& created,
                                              std::string& error);

// The user's Windows data protection (CryptProtectData) for the CA key,
// bound to that purpose. False with `error` on failure.
bool SealForUser(const std::string& plain, std::string& sealed, std::string& error);
bool UnsealForUser(const std::string& sealed, std::string& plain, std::string& error);

}  // namespace proxy::tls
