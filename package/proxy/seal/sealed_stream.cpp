#include "package/proxy/seal/sealed_stream.h"

#include <cstring>

namespace proxy::seal {
namespace {

constexpr std::string_view kRequestInfo = "CFP/2 request key";
constexpr std::string_view kAnswerInfo = "CFP/2 answer key";
constexpr unsigned char kPadMarker = 0x80;
constexpr size_t kMinPadded = 256;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// HKDF-SHA256 (RFC 5869) for one 32-byte block of output.
std::string HkdfSha256(std::string_view salt, std::string_view input, std::string_view info) {
  unsigned char prk[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, Bytes(salt), salt.size());
  crypto_auth_hmacsha256_update(&st, Bytes(input), input.size());
  crypto_auth_hmacsha256_final(&st, prk);
  unsigned char out[crypto_auth_hmacsha256_BYTES];
  const unsigned char counter = 1;
  crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
  crypto_auth_hmacsha256_update(&st, Bytes(info), info.size());
  crypto_auth_hmacsha256_update(&st, &counter, 1);
  crypto_auth_hmacsha256_final(&st, out);
  sodium_memzero(prk, sizeof prk);
  sodium_memzero(&st, sizeof st);
  std::string key(reinterpret_cast<const char*>(out), sizeof out);
  sodium_memzero(out, sizeof out);
  return key;
}

bool DeriveKeys(std::string_view shared, std::string_view ephemeralPublic, std::string_view channelPublic,
                ExchangeKeys& keys) {
  std::string salt = std::string(ephemeralPublic) + std::string(channelPublic);
  keys.request = HkdfSha256(salt, shared, kRequestInfo);
  keys.answer = HkdfSha256(salt, shared, kAnswerInfo);
  return true;
}

// X25519; false for a low-order point (an all-zero shared secret).
bool Agree(std::string_view secret, std::string_view peerPublic, std::string& shared) {
  if (secret.size() != kKeyBytes || peerPublic.size() != kKeyBytes) return false;
  unsigned char out[crypto_scalarmult_BYTES];
  if (crypto_scalarmult(out, Bytes(secret), Bytes(peerPublic)) != 0) return false;
  shared.assign(reinterpret_cast<const char*>(out), sizeof out);
  sodium_memzero(out, sizeof out);
  return true;
}

void PutBigEndian32(uint32_t v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

uint32_t GetBigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

std::string EncodeKey(std::string_view raw) {
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), Bytes(raw), raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

bool DecodeKey(std::string_view text, std::string& raw) {
  unsigned char bin[kKeyBytes + 1];
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bin, sizeof bin, text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size() || len != kKeyBytes)
    return false;
  raw.assign(reinterpret_cast<const char*>(bin), len);
  return true;
}

bool PublicKeyOf(std::string_view secret, std::string& publicKey) {
  if (!SodiumReady() || secret.size() != kKeyBytes) return false;
  unsigned char pk[crypto_scalarmult_BYTES];
  if (crypto_scalarmult_base(pk, Bytes(secret)) != 0) return false;
  publicKey.assign(reinterpret_cast<const char*>(pk), sizeof pk);
  return true;
}

bool ClientKeys(std::string_view channelPublic, std::string_view ephemeralSecret, std::string& ephemeralPublic,
                ExchangeKeys& keys) {
  std::string shared;
  if (!PublicKeyOf(ephemeralSecret, ephemeralPublic) || !Agree(ephemeralSecret, channelPublic, shared)) return false;
  bool ok = DeriveKeys(shared, ephemeralPublic, channelPublic, keys);
  sodium_memzero(shared.data(), shared.size());
  return ok;
}

bool ServerKeys(std::string_view channelSecret, std::string_view ephemeralPublic, ExchangeKeys& keys) {
  std::string channelPublic, shared;
  if (!PublicKeyOf(channelSecret, channelPublic) || !Agree(channelSecret, ephemeralPublic, shared)) return false;
  bool ok = DeriveKeys(shared, ephemeralPublic, channelPublic, keys);
  sodium_memzero(shared.data(), shared.size());
  return ok;
}

size_t PaddedSize(size_t n) {
  size_t m = n + 1;  // the end marker
  if (m <= kMinPadded) return kMinPadded;
  int e = 0;  // floor(log2 m)
  while ((m >> (e + 1)) != 0) ++e;
  int s = 0;  // floor(log2 e) + 1
  while ((e >> s) != 0) ++s;
  size_t mask = (size_t{1} << (e - s)) - 1;
  return (m + mask) & ~mask;
}

RecordSealer::~RecordSealer() { sodium_memzero(&state_, sizeof state_); }

bool RecordSealer::Start(std::string_view key, std::string& out) {
  if (!SodiumReady() || key.size() != kKeyBytes) return false;
  unsigned char header[kStreamHeaderBytes];
  crypto_secretstream_xchacha20poly1305_init_push(&state_, header, Bytes(key));
  out.append(reinterpret_cast<const char*>(header), sizeof header);
  started_ = true;
  finished_ = false;
  return true;
}

bool RecordSealer::Seal(const char* p, size_t n, bool final, std::string& out) {
  if (!started_ || finished_) return false;
  size_t padded = PaddedSize(n);
  size_t cipherLength = padded + crypto_secretstream_xchacha20poly1305_ABYTES;
  if (cipherLength > kMaxRecordCiphertext) return false;
  scratch_.assign(padded, '\0');
  if (n > 0) std::memcpy(scratch_.data(), p, n);
  scratch_[n] = static_cast<char>(kPadMarker);
  size_t at = out.size();
  out.resize(at + kRecordLengthBytes + cipherLength);
  auto* lengthBytes = reinterpret_cast<unsigned char*>(out.data() + at);
  PutBigEndian32(static_cast<uint32_t>(cipherLength), lengthBytes);
  unsigned long long written = 0;
  crypto_secretstream_xchacha20poly1305_push(
      &state_, lengthBytes + kRecordLengthBytes, &written, reinterpret_cast<const unsigned char*>(scratch_.data()),
      padded, lengthBytes, kRecordLengthBytes,
      final ? crypto_secretstream_xchacha20poly1305_TAG_FINAL : crypto_secretstream_xchacha20poly1305_TAG_MESSAGE);
  sodium_memzero(scratch_.data(), scratch_.size());
  finished_ = final;
  return written == cipherLength;
}

RecordOpener::~RecordOpener() {
  sodium_memzero(&state_, sizeof state_);
  sodium_memzero(key_.data(), key_.size());
}

void RecordOpener::Reset(std::string_view key) {
  key_.assign(key);
  started_ = finished_ = bad_ = false;
  recordLength_ = 0;
  pending_.clear();
  error_.clear();
}

RecordOpener::Step RecordOpener::Fail(const char* why) {
  bad_ = true;
  error_ = why;
  return Step::kBad;
}

RecordOpener::Step RecordOpener::Open(const unsigned char* record, size_t length, std::string& content) {
  content.resize(length - crypto_secretstream_xchacha20poly1305_ABYTES);
  unsigned long long plainLength = 0;
  unsigned char tag = 0;
  unsigned char lengthBytes[kRecordLengthBytes];
  PutBigEndian32(static_cast<uint32_t>(length), lengthBytes);
  if (crypto_secretstream_xchacha20poly1305_pull(&state_, reinterpret_cast<unsigned char*>(content.data()),
                                                 &plainLength, &tag, record, length, lengthBytes,
                                                 sizeof lengthBytes) != 0)
    return Fail("a sealed record failed authentication (altered, reordered or not from this channel)");
  if (tag != crypto_secretstream_xchacha20poly1305_TAG_MESSAGE &&
      tag != crypto_secretstream_xchacha20poly1305_TAG_FINAL)
    return Fail("a sealed record carries an unknown tag");
  // The padding: zeros back to the end marker.
  size_t end = static_cast<size_t>(plainLength);
  while (end > 0 && content[end - 1] == '\0') --end;
  if (end == 0 || static_cast<unsigned char>(content[end - 1]) != kPadMarker)
    return Fail("a sealed record has no end marker");
  content.resize(end - 1);
  recordLength_ = 0;
  if (tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL) {
    finished_ = true;
    return Step::kFinal;
  }
  return Step::kRecord;
}

RecordOpener::Step RecordOpener::Next(const char*& p, size_t& n, std::string& content) {
  if (bad_) return Step::kBad;
  auto take = [&](size_t want) {
    size_t k = want < n ? want : n;
    pending_.append(p, k);
    p += k;
    n -= k;
  };
  while (n > 0) {
    if (finished_) return Fail("data after the final sealed record");
    if (!started_) {
      take(kStreamHeaderBytes - pending_.size());
      if (pending_.size() < kStreamHeaderBytes) return Step::kNeedMore;
      if (key_.size() != kKeyBytes || !SodiumReady() ||
          crypto_secretstream_xchacha20poly1305_init_pull(&state_, Bytes(pending_), Bytes(key_)) != 0)
        return Fail("the sealed stream's header is not usable");
      started_ = true;
      pending_.clear();
      continue;
    }
    if (recordLength_ == 0) {
      take(kRecordLengthBytes - pending_.size());
      if (pending_.size() < kRecordLengthBytes) return Step::kNeedMore;
      recordLength_ = GetBigEndian32(Bytes(pending_));
      pending_.clear();
      if (recordLength_ <= crypto_secretstream_xchacha20poly1305_ABYTES || recordLength_ > kMaxRecordCiphertext)
        return Fail("a sealed record has an impossible length");
      continue;
    }
    // A record that is whole in the caller's bytes is opened in place.
    if (pending_.empty() && n >= recordLength_) {
      const auto* record = reinterpret_cast<const unsigned char*>(p);
      size_t length = recordLength_;
      p += length;
      n -= length;
      return Open(record, length, content);
    }
    take(recordLength_ - pending_.size());
    if (pending_.size() < recordLength_) return Step::kNeedMore;
    Step step = Open(Bytes(pending_), pending_.size(), content);
    pending_.clear();
    return step;
  }
  return bad_ ? Step::kBad : Step::kNeedMore;
}

}  // namespace proxy::seal
