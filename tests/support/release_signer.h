// The maker's side of release signing, for tests: a key pair from a seed and
// the two signature files in the form tools/publish.py writes them.
#pragma once

#include <sodium.h>

#include <ctime>

#include "common/release_signature.h"
#include "common/sodium_init.h"

// What the publishing tools put in by default: the signing time as the serial,
// 30 days of validity.
inline constexpr int64_t kDefaultValiditySeconds = 30 * 24 * 3600;
inline Freshness FreshFromNow() {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  return {static_cast<uint64_t>(now), now + kDefaultValiditySeconds};
}

class TestReleaseSigner {
 public:
  // Any byte gives a different key pair.
  explicit TestReleaseSigner(unsigned char seedByte) {
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (unsigned char& b : seed) b = seedByte;
    SodiumReady();
    crypto_sign_seed_keypair(publicKey_.data(), secretKey_, seed);
  }

  const ReleaseKey& PublicKey() const { return publicKey_; }

  Bytes SignatureLine(const Bytes& message) const {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secretKey_);
    char hex[2 * crypto_sign_BYTES + 1];
    sodium_bin2hex(hex, sizeof(hex), signature, sizeof(signature));
    return ConcatText(kSignatureLinePrefix, hex, "\n");
  }

  // Any signed text followed by its signature line.
  Bytes Signed(const Text& text) const { return text + SignatureLine(text); }

  Bytes ListSignatureFile(const Bytes& list, const Freshness& freshness = FreshFromNow()) const {
    return Signed(ListManifestText(ListManifest{list.size(), Sha256Of(list), freshness}));
  }

  Bytes ReleaseSignatureFile(const ReleaseManifest& manifest) const { return Signed(ManifestText(manifest)); }

  Bytes ReleaseSignatureFile(const Bytes& file, const ReleaseNumber& release,
                             const Freshness& freshness = FreshFromNow()) const {
    return ReleaseSignatureFile(ReleaseManifest{file.size(), Sha256Of(file), release, freshness});
  }

 private:
  ReleaseKey publicKey_{};
  unsigned char secretKey_[crypto_sign_SECRETKEYBYTES];
};
