/*
 * Checks signed channel lists and release manifests, and writes the manifest texts. A signature
 * file is split into the signed text and a final hex signature line, and the Ed25519 signature is
 * checked over that text before any of it is parsed. The parsed manifest's serial and expiry are
 * then held against a FreshnessBar, and its length and SHA-256 against the signed file.
 * CheckRelease and CheckReleaseOffer both run CheckReleaseSignature first and then add
 * release-number tests. Writing and parsing use one spelling per number, so a written text parses
 * back to the same values.
 */
#include "common/release_signature.h"

#include <sodium.h>

#include "common/decimal.h"
#include "common/hex.h"
#include "common/sodium_init.h"

namespace {

constexpr size_t kSignatureSize = crypto_sign_BYTES;

// Every number of a signature file has one spelling: no leading zero (but
// "0"), so that no two texts carry the same signed values.
bool ParseSignedNumber(std::string_view text, uint64_t max, uint64_t& value) {
  // Leading zeros are refused: "07" fails, while "0" and "7" pass.
  return ParseDecimal(text, max, value, LeadingZeros::kRefused);
}

// A line of the text that starts with prefix; consumes it with its LF.
bool TakeLine(std::string_view& text, std::string_view prefix, std::string_view& value) {
  const size_t end = text.find('\n');
  // A last line without its LF is not taken, so every line read here must end in LF.
  if (end == std::string_view::npos || text.substr(0, prefix.size()) != prefix) return false;
  value = text.substr(prefix.size(), end - prefix.size());
  // Consumes through the LF, leaving text at the start of the next line.
  text.remove_prefix(end + 1);
  return true;
}

// A signature file: signed text, then the signature line (its LF optional) as
// the last line.
struct SignedFile {
  std::string_view signedText;
  unsigned char signature[kSignatureSize];
};

std::optional<SignedFile> SplitSignedFile(std::string_view file) {
  // Size is checked first, so an oversized file is refused without being scanned.
  if (file.size() > kMaxSignatureFileSize) return std::nullopt;
  // Only one trailing LF is dropped; a second would leave an empty last line without the signature
  // prefix.
  if (!file.empty() && file.back() == '\n') file.remove_suffix(1);
  const size_t lastBreak = file.rfind('\n');
  // With no earlier LF, the whole file is the signature line and the signed text is empty.
  const size_t lineStart = lastBreak == std::string_view::npos ? 0 : lastBreak + 1;
  const std::string_view line = file.substr(lineStart);
  if (line.substr(0, kSignatureLinePrefix.size()) != kSignatureLinePrefix) return std::nullopt;
  SignedFile out;
  // The signed text keeps its final LF, the one just before the signature line.
  out.signedText = file.substr(0, lineStart);
  // The hex must be exactly twice kSignatureSize digits, with nothing after it.
  if (!HexDecode(line.substr(kSignatureLinePrefix.size()), out.signature, kSignatureSize)) return std::nullopt;
  return out;
}

// The lines every manifest carries after its header: serial and expiry, then
// the signed file's length and digest.
struct CommonLines {
  Freshness freshness;
  uint64_t length = 0;
  Sha256Digest sha256{};
};

bool TakeCommonLines(std::string_view& text, std::string_view header, CommonLines& out) {
  std::string_view serial, expires, length, digest;
  if (text.substr(0, header.size()) != header) return false;
  text.remove_prefix(header.size());
  uint64_t expiresValue = 0;
  // The four lines must come in this order; a missing or reordered line fails.
  if (!TakeLine(text, "serial ", serial) || !TakeLine(text, "expires ", expires) ||
      !TakeLine(text, "length ", length) || !TakeLine(text, "sha256 ", digest))
    return false;
  // expires is bounded by INT64_MAX, so the cast below keeps its value.
  if (!ParseSignedNumber(serial, UINT64_MAX, out.freshness.serial) ||
      !ParseSignedNumber(expires, INT64_MAX, expiresValue) || !ParseSignedNumber(length, UINT64_MAX, out.length) ||
      !HexDecode(digest, out.sha256.data(), out.sha256.size()))
    return false;
  out.freshness.expires = static_cast<int64_t>(expiresValue);
  return true;
}

std::optional<ListManifest> ParseListManifest(std::string_view text) {
  CommonLines common;
  // Nothing may follow the common lines of a list manifest.
  if (!TakeCommonLines(text, kListHeader, common) || !text.empty()) return std::nullopt;
  return ListManifest{common.length, common.sha256, common.freshness};
}

std::optional<ReleaseManifest> ParseManifest(std::string_view text) {
  CommonLines common;
  std::string_view release;
  // A release manifest has exactly one more line, the release number, and nothing after it.
  if (!TakeCommonLines(text, kManifestHeader, common) || !TakeLine(text, "release ", release) || !text.empty())
    return std::nullopt;
  const std::optional<ReleaseNumber> number = ParseReleaseNumber(release);
  if (!number) return std::nullopt;
  return ReleaseManifest{common.length, common.sha256, *number, common.freshness};
}

// The signed text of a signature file whose signature holds under key; none
// when it is malformed or the signature fails. Nothing of the text is read
// before its signature holds.
std::optional<std::string_view> VerifiedText(std::string_view signatureFile, const ReleaseKey& key) {
  const std::optional<SignedFile> signedFile = SplitSignedFile(signatureFile);
  if (!signedFile) return std::nullopt;
  const std::string_view signature(reinterpret_cast<const char*>(signedFile->signature), kSignatureSize);
  // The signature is checked over the raw text, so nothing is parsed from text that is not signed.
  if (!VerifyEd25519(signedFile->signedText, signature, key)) return std::nullopt;
  // The returned view points into signatureFile, so that buffer must outlive it.
  return signedFile->signedText;
}

enum class FreshnessCheck { kFresh, kExpired, kOlderSerial };

// The file holds while the clock is before its expiry, and from the highest
// serial accepted on (an equal one is the same file fetched again).
FreshnessCheck CheckFreshness(const Freshness& freshness, const FreshnessBar& bar) {
  // Example: expires 1000 with now 1000 is expired. Expiry is tested first, so a file that is both
  // expired and older reports kExpired.
  if (bar.now >= freshness.expires) return FreshnessCheck::kExpired;
  // An equal serial passes: with lowestSerial 5, serial 5 is fresh and 4 is older.
  if (freshness.serial < bar.lowestSerial) return FreshnessCheck::kOlderSerial;
  return FreshnessCheck::kFresh;
}

Text DigestHex(const Sha256Digest& digest) {
  // Lowercase hex, HexEncode's default; HexDecode reads either case.
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Text CommonLinesText(std::string_view header, const Freshness& freshness, uint64_t length, const Sha256Digest& digest) {
  // std::to_string writes no leading zeros, so the text parses back under ParseSignedNumber.
  return ConcatText(header, "serial ", std::to_string(freshness.serial), "\n", "expires ",
                    std::to_string(freshness.expires), "\n", "length ", std::to_string(length), "\n", "sha256 ",
                    DigestHex(digest), "\n");
}

}  // namespace

std::optional<ReleaseNumber> ParseReleaseNumber(std::string_view text) {
  ReleaseNumber number;
  for (size_t i = 0; i < number.parts.size(); ++i) {
    const size_t dot = text.find('.');
    const bool last = i + 1 == number.parts.size();
    // Every part but the last must end at a dot, and the last must have none: too few dots leave
    // an earlier part without its dot, too many leave a dot in the last part, and both fail.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    uint64_t part = 0;
    // Each part must fit 16 bits and have no leading zero.
    if (!ParseSignedNumber(text.substr(0, dot), 0xFFFF, part)) return std::nullopt;
    number.parts[i] = static_cast<uint16_t>(part);
    if (!last) text.remove_prefix(dot + 1);
  }
  return number;
}

const char* ReleaseCheckName(ReleaseCheck check) {
  switch (check) {
    case ReleaseCheck::kVerified: return "verified";
    case ReleaseCheck::kMissingSignature: return "no signature file";
    case ReleaseCheck::kInvalidSignature: return "signature invalid (another key, a changed manifest or an old format)";
    case ReleaseCheck::kExpired: return "signature expired";
    case ReleaseCheck::kOlderSerial: return "serial below the highest accepted";
    case ReleaseCheck::kWrongLength: return "length differs from the signed one";
    case ReleaseCheck::kWrongDigest: return "SHA-256 differs from the signed one";
    case ReleaseCheck::kReleaseMismatch: return "file version differs from the signed release";
    case ReleaseCheck::kOlderRelease: return "release older than the program it would replace";
    case ReleaseCheck::kSameRelease: return "release of the program it would replace";
  }
  // Reached only for a value outside the named enumerators.
  return "unknown";
}

// Example: "list.txt" gives "list.txt.sig".
Text SignatureUrlOf(const Text& signedFileUrl) { return signedFileUrl + ".sig"; }

Text ReleaseNumberText(const ReleaseNumber& number) {
  Text out;
  for (size_t i = 0; i < number.parts.size(); ++i) {
    if (i) out += '.';
    out += std::to_string(number.parts[i]);
  }
  return out;
}

std::optional<ReleaseKey> ParseReleaseKey(std::string_view keyFile) {
  // One trailing LF, then one CR, may be cut, so a key file ending in CRLF reads the same as one
  // ending in LF.
  if (!keyFile.empty() && keyFile.back() == '\n') keyFile.remove_suffix(1);
  if (!keyFile.empty() && keyFile.back() == '\r') keyFile.remove_suffix(1);
  ReleaseKey key;
  if (!HexDecode(keyFile, key.data(), key.size())) return std::nullopt;
  return key;
}

Sha256Digest Sha256Of(std::string_view bytes) {
  Sha256Digest digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return digest;
}

bool VerifyEd25519(std::string_view message, std::string_view signature, const ReleaseKey& key) {
  // A signature of the wrong size or an unready libsodium counts as not verified.
  if (signature.size() != kSignatureSize || !SodiumReady()) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.data()) == 0;
}

Text ListManifestText(const ListManifest& manifest) {
  return CommonLinesText(kListHeader, manifest.freshness, manifest.length, manifest.sha256);
}

Text ManifestText(const ReleaseManifest& manifest) {
  return ConcatText(CommonLinesText(kManifestHeader, manifest.freshness, manifest.length, manifest.sha256), "release ",
                    ReleaseNumberText(manifest.release), "\n");
}

ListCheck CheckChannelList(const Bytes& list, const Bytes& signatureFile, const ReleaseKey& key,
                           const FreshnessBar& bar, ListManifest* manifest) {
  // An empty signature file is reported apart from a malformed one.
  if (signatureFile.empty()) return ListCheck::kMissingSignature;
  const std::optional<std::string_view> text = VerifiedText(signatureFile, key);
  if (!text) return ListCheck::kInvalidSignature;
  const std::optional<ListManifest> signedManifest = ParseListManifest(*text);
  // A manifest of another list is as good as no signature for this one.
  if (!signedManifest || list.size() != signedManifest->length || Sha256Of(list) != signedManifest->sha256)
    return ListCheck::kInvalidSignature;
  // Freshness is tested only after the list has been matched to its signed length and digest.
  switch (CheckFreshness(signedManifest->freshness, bar)) {
    case FreshnessCheck::kExpired: return ListCheck::kExpired;
    case FreshnessCheck::kOlderSerial: return ListCheck::kOlderSerial;
    case FreshnessCheck::kFresh: break;
  }
  // The manifest is written only on success; on any failure, *manifest keeps what it held.
  if (manifest) *manifest = *signedManifest;
  return ListCheck::kVerified;
}

ReleaseCheck CheckReleaseSignature(const Bytes& signatureFile, const ReleaseKey& key, const FreshnessBar& bar,
                                   const ReleaseNumber& installed, ReleaseManifest* manifest) {
  if (signatureFile.empty()) return ReleaseCheck::kMissingSignature;
  const std::optional<std::string_view> text = VerifiedText(signatureFile, key);
  if (!text) return ReleaseCheck::kInvalidSignature;
  const std::optional<ReleaseManifest> signedManifest = ParseManifest(*text);
  if (!signedManifest) return ReleaseCheck::kInvalidSignature;
  switch (CheckFreshness(signedManifest->freshness, bar)) {
    case FreshnessCheck::kExpired: return ReleaseCheck::kExpired;
    case FreshnessCheck::kOlderSerial: return ReleaseCheck::kOlderSerial;
    case FreshnessCheck::kFresh: break;
  }
  // A release equal to installed passes here; only an older one is refused.
  if (signedManifest->release < installed) return ReleaseCheck::kOlderRelease;
  if (manifest) *manifest = *signedManifest;
  return ReleaseCheck::kVerified;
}

ReleaseCheck CheckReleaseOffer(const Bytes& signatureFile, const ReleaseKey& key, const FreshnessBar& bar,
                               const ReleaseNumber& running, ReleaseManifest* manifest) {
  ReleaseManifest signedManifest;
  // running serves as the installed release, so an older offer is refused there and an equal one
  // is told apart below.
  const ReleaseCheck check = CheckReleaseSignature(signatureFile, key, bar, running, &signedManifest);
  if (check != ReleaseCheck::kVerified) return check;
  if (manifest) *manifest = signedManifest;
  // The manifest is filled even when the answer is kSameRelease.
  return signedManifest.release == running ? ReleaseCheck::kSameRelease : ReleaseCheck::kVerified;
}

ReleaseCheck CheckRelease(const Bytes& file, const Bytes& signatureFile, const ReleaseKey& key,
                          const ReleaseNumber& ownRelease, const ReleaseNumber& installed, const FreshnessBar& bar,
                          ReleaseManifest* manifest) {
  ReleaseManifest signedManifest;
  // Signature and freshness come first; the file is hashed only once its manifest holds.
  const ReleaseCheck check = CheckReleaseSignature(signatureFile, key, bar, installed, &signedManifest);
  if (check != ReleaseCheck::kVerified) return check;
  // Length is compared before the digest, so a wrong size is reported without hashing.
  if (file.size() != signedManifest.length) return ReleaseCheck::kWrongLength;
  if (Sha256Of(file) != signedManifest.sha256) return ReleaseCheck::kWrongDigest;
  // ownRelease must equal the signed release exactly; any other, newer or older, is
  // kReleaseMismatch.
  if (ownRelease != signedManifest.release) return ReleaseCheck::kReleaseMismatch;
  if (manifest) *manifest = signedManifest;
  return ReleaseCheck::kVerified;
}
