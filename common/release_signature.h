// What the maker signs with the release key (Ed25519), and checking it: the
// channel list's signature file and the new program's. Portable; the public
// key, the clock and the highest serial accepted so far are the caller's.
//
// Both files are signed manifests of one form: a header line naming the file
// and the format's version, "name value" lines in a fixed order, then the
// signature line over every byte before it (its own LF optional):
//
//   list.txt.sig                        update.exe.sig
//   Corvalen list.txt v2                Corvalen update.exe v2
//   serial 1765580000                   serial 1765580000
//   expires 1768172000                  expires 1768172000
//   length 1234                         length 1234567
//   sha256 <64 hex digits>              sha256 <64 hex digits>
//   ed25519 <128 hex digits>            release 2023.10.24.1
//                                       ed25519 <128 hex digits>
//
// serial: raised by the maker with every signature (the publishing tools take
// the signing time in seconds); a client refuses a file whose serial is below
// the highest it has accepted, so an older file replayed from the path fails.
// expires: seconds since 1970-01-01 UTC; the file holds while the clock is
// before it. Every number is plain decimal without leading zeros. A file of
// another version (v1 carried neither serial nor expiry) is refused as
// invalid: the maker signs it again.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/text.h"

using ReleaseKey = std::array<unsigned char, 32>;  // Ed25519 public key
using Sha256Digest = std::array<unsigned char, 32>;

// The four parts of a Windows file version, compared part by part.
struct ReleaseNumber {
  std::array<uint16_t, 4> parts{};
  auto operator<=>(const ReleaseNumber&) const = default;
};

// How long a signed file holds, and its place among the maker's signatures.
struct Freshness {
  uint64_t serial = 0;
  int64_t expires = 0;  // seconds since 1970-01-01 UTC
  bool operator==(const Freshness&) const = default;
};

// What a signed file must meet: the client's clock, and the highest serial it
// has accepted for that kind of file so far.
struct FreshnessBar {
  int64_t now = 0;  // seconds since 1970-01-01 UTC
  uint64_t lowestSerial = 0;
};

struct ListManifest {
  uint64_t length = 0;
  Sha256Digest sha256{};
  Freshness freshness;
};

struct ReleaseManifest {
  uint64_t length = 0;
  Sha256Digest sha256{};
  ReleaseNumber release;
  Freshness freshness;
};

// Header lines: a signature made for one kind of file, or one version of the
// format, is never valid for another.
inline constexpr std::string_view kListHeader = "Corvalen list.txt v2\n";
inline constexpr std::string_view kManifestHeader = "Corvalen update.exe v2\n";
inline constexpr std::string_view kSignatureLinePrefix = "ed25519 ";
// A signature file is small; anything longer is refused unread.
inline constexpr size_t kMaxSignatureFileSize = 4096;

enum class ListCheck {
  kVerified,
  kMissingSignature,
  kInvalidSignature,  // malformed, another key or format, or another list
  kExpired,
  kOlderSerial,  // below the highest serial accepted so far
};

enum class ReleaseCheck {
  kVerified,
  kMissingSignature,
  kInvalidSignature,  // malformed, another key or format, or a changed manifest
  kExpired,
  kOlderSerial,  // below the highest serial accepted so far
  kWrongLength,
  kWrongDigest,
  kReleaseMismatch,  // the file's own version is not the signed release number
  kOlderRelease,     // older than the program it would replace
  kSameRelease,      // offered only: the release the program runs already
};

// A release check's result for a log line.
const char* ReleaseCheckName(ReleaseCheck check);

// Where the signature of the file at signedFileUrl is published: beside it,
// with ".sig" added.
Text SignatureUrlOf(const Text& signedFileUrl);

// "a.b.c.d", four decimal parts of 0..65535 each.
std::optional<ReleaseNumber> ParseReleaseNumber(std::string_view text);
Text ReleaseNumberText(const ReleaseNumber& number);

// A public key file: 64 hex digits, optionally followed by a line end.
std::optional<ReleaseKey> ParseReleaseKey(std::string_view keyFile);

Sha256Digest Sha256Of(std::string_view bytes);

// Ed25519 (RFC 8032) over exactly these message bytes; signature is 64 bytes.
bool VerifyEd25519(std::string_view message, std::string_view signature, const ReleaseKey& key);

// The signed text of each file (everything before the signature line), one
// canonical form.
Text ListManifestText(const ListManifest& manifest);
Text ManifestText(const ReleaseManifest& manifest);

// The channel list as it arrived against its list.txt.sig: the signature, then
// the list's length and digest, then freshness. manifest receives the verified
// manifest (its serial is the one to record as accepted).
ListCheck CheckChannelList(const Bytes& list, const Bytes& signatureFile, const ReleaseKey& key,
                           const FreshnessBar& bar, ListManifest* manifest = nullptr);

// update.exe.sig on its own: the signature, freshness, and a release not older
// than installed. manifest receives the verified manifest.
ReleaseCheck CheckReleaseSignature(const Bytes& signatureFile, const ReleaseKey& key, const FreshnessBar& bar,
                                   const ReleaseNumber& installed, ReleaseManifest* manifest = nullptr);

// Whether "更新" may offer the release that update.exe.sig names: the checks of
// CheckReleaseSignature against the running program's release, and a release
// above it (kSameRelease otherwise). The Updater would install no less.
ReleaseCheck CheckReleaseOffer(const Bytes& signatureFile, const ReleaseKey& key, const FreshnessBar& bar,
                               const ReleaseNumber& running, ReleaseManifest* manifest = nullptr);

// The downloaded program against its update.exe.sig: CheckReleaseSignature,
// then length, digest and the file's own version (ownRelease, read from the
// file). manifest receives the verified manifest.
ReleaseCheck CheckRelease(const Bytes& file, const Bytes& signatureFile, const ReleaseKey& key,
                          const ReleaseNumber& ownRelease, const ReleaseNumber& installed, const FreshnessBar& bar,
                          ReleaseManifest* manifest = nullptr);
