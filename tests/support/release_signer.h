// The maker's side of release signing, for tests: a key pair from a seed and
// the two signature files in the form tools/publish.py writes them.
#pragma once

#include <sodium.h>

#include "common/release_signature.h"
#include "common/sodium_init.h"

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

  Bytes ListSignatureFile(const Bytes& list) const {
    return SignatureLine(ConcatBytes(Bytes(kListSignatureContext), list));
  }

  Bytes ReleaseSignatureFile(const ReleaseManifest& manifest) const {
    const Text text = ManifestText(manifest);
    return text + SignatureLine(text);
  }

  Bytes ReleaseSignatureFile(const Bytes& file, const ReleaseNumber& release) const {
    return ReleaseSignatureFile(ReleaseManifest{file.size(), Sha256Of(file), release});
  }

 private:
  ReleaseKey publicKey_{};
  unsigned char secretKey_[crypto_sign_SECRETKEYBYTES];
};
