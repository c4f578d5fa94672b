#include "common/release_signature.h"

#include <sodium.h>

#include <charconv>

#include "common/hex.h"
#include "common/sodium_init.h"

namespace {

constexpr size_t kSignatureSize = crypto_sign_BYTES;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 2 x out.size() hex digits.
bool DecodeHex(std::string_view hex, unsigned char* out, size_t size) {
  if (hex.size() != 2 * size) return false;
  for (size_t i = 0; i < size; ++i) {
    const int high = HexValue(hex[2 * i]), low = HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

// Plain decimal digits, no sign, no leading zero (but "0"), at most max.
bool ParseDecimal(std::string_view text, uint64_t max, uint64_t& value) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value <= max;
}

// A line of the text that starts with prefix; consumes it with its LF.
bool TakeLine(std::string_view& text, std::string_view prefix, std::string_view& value) {
  const size_t end = text.find('\n');
  if (end == std::string_view::npos || text.substr(0, prefix.size()) != prefix) return false;
  value = text.substr(prefix.size(), end - prefix.size());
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
  if (file.size() > kMaxSignatureFileSize) return std::nullopt;
  if (!file.empty() && file.back() == '\n') file.remove_suffix(1);
  const size_t lastBreak = file.rfind('\n');
  const size_t lineStart = lastBreak == std::string_view::npos ? 0 : lastBreak + 1;
  const std::string_view line = file.substr(lineStart);
  if (line.substr(0, kSignatureLinePrefix.size()) != kSignatureLinePrefix) return std::nullopt;
  SignedFile out;
  out.signedText = file.substr(0, lineStart);
  if (!DecodeHex(line.substr(kSignatureLinePrefix.size()), out.signature, kSignatureSize)) return std::nullopt;
  return out;
}

std::optional<ReleaseManifest> ParseManifest(std::string_view text) {
  std::string_view length, digest, release;
  if (text.substr(0, kManifestHeader.size()) != kManifestHeader) return std::nullopt;
  text.remove_prefix(kManifestHeader.size());
  if (!TakeLine(text, "length ", length) || !TakeLine(text, "sha256 ", digest) ||
      !TakeLine(text, "release ", release) || !text.empty())
    return std::nullopt;
  ReleaseManifest manifest;
  const std::optional<ReleaseNumber> number = ParseReleaseNumber(release);
  if (!ParseDecimal(length, UINT64_MAX, manifest.length) ||
      !DecodeHex(digest, manifest.sha256.data(), manifest.sha256.size()) || !number)
    return std::nullopt;
  manifest.release = *number;
  return manifest;
}

}  // namespace

std::optional<ReleaseNumber> ParseReleaseNumber(std::string_view text) {
  ReleaseNumber number;
  for (size_t i = 0; i < number.parts.size(); ++i) {
    const size_t dot = text.find('.');
    const bool last = i + 1 == number.parts.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    uint64_t part = 0;
    if (!ParseDecimal(text.substr(0, dot), 0xFFFF, part)) return std::nullopt;
    number.parts[i] = static_cast<uint16_t>(part);
    if (!last) text.remove_prefix(dot + 1);
  }
  return number;
}

Text ReleaseNumberText(const ReleaseNumber& number) {
  Text out;
  for (size_t i = 0; i < number.parts.size(); ++i) {
    if (i) out += '.';
    out += std::to_string(number.parts[i]);
  }
  return out;
}

std::optional<ReleaseKey> ParseReleaseKey(std::string_view keyFile) {
  if (!keyFile.empty() && keyFile.back() == '\n') keyFile.remove_suffix(1);
  if (!keyFile.empty() && keyFile.back() == '\r') keyFile.remove_suffix(1);
  ReleaseKey key;
  if (!DecodeHex(keyFile, key.data(), key.size())) return std::nullopt;
  return key;
}

Sha256Digest Sha256Of(std::string_view bytes) {
  Sha256Digest digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return digest;
}

bool VerifyEd25519(std::string_view message, std::string_view signature, const ReleaseKey& key) {
  if (signature.size() != kSignatureSize || !SodiumReady()) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.data()) == 0;
}

Text ManifestText(const ReleaseManifest& manifest) {
  return ConcatText(
      kManifestHeader, "length ", std::to_string(manifest.length), "\n", "sha256 ",
      HexEncode(std::string_view(reinterpret_cast<const char*>(manifest.sha256.data()), manifest.sha256.size())), "\n",
      "release ", ReleaseNumberText(manifest.release), "\n");
}

ListCheck CheckChannelList(const Bytes& list, const Bytes& signatureFile, const ReleaseKey& key) {
  if (signatureFile.empty()) return ListCheck::kMissingSignature;
  const std::optional<SignedFile> signedFile = SplitSignedFile(signatureFile);
  // The list's signature file carries nothing but the signature line.
  if (!signedFile || !signedFile->signedText.empty()) return ListCheck::kInvalidSignature;
  const Bytes message = ConcatBytes(Bytes(kListSignatureContext), list);
  const std::string_view signature(reinterpret_cast<const char*>(signedFile->signature), kSignatureSize);
  return VerifyEd25519(message, signature, key) ? ListCheck::kVerified : ListCheck::kInvalidSignature;
}

ReleaseCheck CheckRelease(const Bytes& file, const Bytes& signatureFile, const ReleaseKey& key,
                          const ReleaseNumber& ownRelease, const ReleaseNumber& installed, ReleaseManifest* manifest) {
  if (signatureFile.empty()) return ReleaseCheck::kMissingSignature;
  const std::optional<SignedFile> signedFile = SplitSignedFile(signatureFile);
  if (!signedFile) return ReleaseCheck::kInvalidSignature;
  const std::string_view signature(reinterpret_cast<const char*>(signedFile->signature), kSignatureSize);
  // Nothing of the manifest is read before its signature holds.
  if (!VerifyEd25519(signedFile->signedText, signature, key)) return ReleaseCheck::kInvalidSignature;
  const std::optional<ReleaseManifest> signedManifest = ParseManifest(signedFile->signedText);
  if (!signedManifest) return ReleaseCheck::kInvalidSignature;
  if (file.size() != signedManifest->length) return ReleaseCheck::kWrongLength;
  if (Sha256Of(file) != signedManifest->sha256) return ReleaseCheck::kWrongDigest;
  if (ownRelease != signedManifest->release) return ReleaseCheck::kReleaseMismatch;
  if (signedManifest->release < installed) return ReleaseCheck::kOlderRelease;
  if (manifest) *manifest = *signedManifest;
  return ReleaseCheck::kVerified;
}
