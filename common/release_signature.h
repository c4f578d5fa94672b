// What the maker signs with the release key (Ed25519), and checking it: the
// channel list's signature and the new program's signed manifest (length,
// SHA-256 and release number). Portable; the public key is the caller's.
//
// list.txt.sig:    "ed25519 " + 128 hex digits of the signature + LF
//                  over kListSignatureContext followed by the exact bytes of list.txt.
// update.exe.sig:  the manifest text, then that same signature line over the
//                  manifest's bytes:
//                    Corvalen update.exe v1
//                    length 1234567
//                    sha256 <64 hex digits>
//                    release 2023.10.24.1
//                    ed25519 <128 hex digits>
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

struct ReleaseManifest {
  uint64_t length = 0;
  Sha256Digest sha256{};
  ReleaseNumber release;
};

// Domain texts: a signature made for one kind of file is never valid for the other.
inline constexpr std::string_view kListSignatureContext = "Corvalen list.txt v1\n";
inline constexpr std::string_view kManifestHeader = "Corvalen update.exe v1\n";
inline constexpr std::string_view kSignatureLinePrefix = "ed25519 ";
// A signature file is small; anything longer is refused unread.
inline constexpr size_t kMaxSignatureFileSize = 4096;

enum class ListCheck { kVerified, kMissingSignature, kInvalidSignature };

enum class ReleaseCheck {
  kVerified,
  kMissingSignature,
  kInvalidSignature,  // malformed, another key, or a changed manifest
  kWrongLength,
  kWrongDigest,
  kReleaseMismatch,  // the file's own version is not the signed release number
  kOlderRelease,     // older than the program it would replace
};

// "a.b.c.d", four decimal parts of 0..65535 each.
std::optional<ReleaseNumber> ParseReleaseNumber(std::string_view text);
Text ReleaseNumberText(const ReleaseNumber& number);

// A public key file: 64 hex digits, optionally followed by a line end.
std::optional<ReleaseKey> ParseReleaseKey(std::string_view keyFile);

Sha256Digest Sha256Of(std::string_view bytes);

// Ed25519 (RFC 8032) over exactly these message bytes; signature is 64 bytes.
bool VerifyEd25519(std::string_view message, std::string_view signature, const ReleaseKey& key);

// The manifest's signed text, one canonical form.
Text ManifestText(const ReleaseManifest& manifest);

// The channel list as it arrived against its list.txt.sig.
ListCheck CheckChannelList(const Bytes& list, const Bytes& signatureFile, const ReleaseKey& key);

// The downloaded program against its update.exe.sig: the signature first, then
// length, digest, the file's own version (ownRelease, read from the file) and
// that it is not older than installed. manifest receives the verified manifest.
ReleaseCheck CheckRelease(const Bytes& file, const Bytes& signatureFile, const ReleaseKey& key,
                          const ReleaseNumber& ownRelease, const ReleaseNumber& installed,
                          ReleaseManifest* manifest = nullptr);
