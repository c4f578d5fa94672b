/*
 * Derives an exchange's keys by X25519 and HKDF-SHA256, and seals or opens a stream of padded
 * records with libsodium, as an XChaCha20-Poly1305 secret stream or as AES-256-GCM records.
 * ClientKeys starts from the ephemeral secret and the channel public key, ServerKeys from the
 * channel secret and the ephemeral public key. Both build the same salt from the two public keys,
 * so both sides reach the same three keys. RecordSealer pads each record's content, writes a
 * 4-byte big-endian length that it also authenticates, and seals the record. RecordOpener reads
 * header, length word and record in turn from byte chunks of any size, checks them and strips the
 * padding.
 */
#include "package/proxy/seal/sealed_stream.h"

#include <cstring>

namespace proxy::seal {
namespace {

// The three info strings separate the keys drawn from one shared secret; both sides must use the
// same strings or authentication fails.
constexpr std::string_view kRequestInfo = "CFP/2 request key";
constexpr std::string_view kAnswerInfo = "CFP/2 answer key";
constexpr std::string_view kAesAnswerInfo = "CFP/2 answer key aes-256-gcm";
constexpr size_t kAesTagBytes = crypto_aead_aes256gcm_ABYTES;
// Each record's content ends with this byte before its zero padding, so the opener can find where
// the content ends.
constexpr unsigned char kPadMarker = 0x80;
constexpr size_t kMinPadded = 256;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// HKDF-SHA256 (RFC 5869) for one 32-byte block of output.
std::string HkdfSha256(std::string_view salt, std::string_view input, std::string_view info) {
  // Extract: PRK = HMAC(salt, input). Expand: a single block HMAC(PRK, info || 0x01) is the
  // 32-byte key. The intermediate values and the HMAC state are wiped.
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
  // Ephemeral public key first, then channel public key; both sides must join them in this order.
  std::string salt = std::string(ephemeralPublic) + std::string(channelPublic);
  keys.request = HkdfSha256(salt, shared, kRequestInfo);
  keys.answer = HkdfSha256(salt, shared, kAnswerInfo);
  keys.answerAesGcm = HkdfSha256(salt, shared, kAesAnswerInfo);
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

// AES-256-GCM's nonce of record `counter`: four zero bytes, then the counter
// (big-endian). A key seals one answer only, so no nonce repeats under it.
void AesNonce(uint64_t counter, unsigned char (&nonce)[crypto_aead_aes256gcm_NPUBBYTES]) {
  std::memset(nonce, 0, sizeof nonce);
  // Bytes 4 to 11 carry the counter, most significant byte first.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
}

}  // namespace

bool AesGcmAvailable() { return SodiumReady() && crypto_aead_aes256gcm_is_available() == 1; }

// Offers AES-256-GCM only where libsodium reports it available, otherwise an empty string.
std::string AnswerCipherOffer() { return AesGcmAvailable() ? std::string(kSealAesGcm) : std::string(); }

std::string EncodeKey(std::string_view raw) {
  // The encoded length leaves room for a terminating NUL, so the string is cut back to the text's
  // length after encoding.
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), Bytes(raw), raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

bool DecodeKey(std::string_view text, std::string& raw) {
  unsigned char bin[kKeyBytes + 1];
  size_t len = 0;
  const char* end = nullptr;
  // The buffer has one spare byte, so a text that decodes to 33 bytes still decodes and then fails
  // the length check. The whole text must be used and must give exactly kKeyBytes bytes.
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
  // The ephemeral public key is derived first because it is part of the salt.
  if (!PublicKeyOf(ephemeralSecret, ephemeralPublic) || !Agree(ephemeralSecret, channelPublic, shared)) return false;
  bool ok = DeriveKeys(shared, ephemeralPublic, channelPublic, keys);
  sodium_memzero(shared.data(), shared.size());
  return ok;
}

bool ServerKeys(std::string_view channelSecret, std::string_view ephemeralPublic, ExchangeKeys& keys) {
  std::string channelPublic, shared;
  // The server computes its channel public key from its secret so that its salt matches the
  // client's.
  if (!PublicKeyOf(channelSecret, channelPublic) || !Agree(channelSecret, ephemeralPublic, shared)) return false;
  bool ok = DeriveKeys(shared, ephemeralPublic, channelPublic, keys);
  sodium_memzero(shared.data(), shared.size());
  return ok;
}

// Rounds the content plus its end marker up to at least kMinPadded, and above that to a multiple
// of 2^(e-s), with e = floor(log2 m) and s the bit length of e. For n = 1000: m = 1001, e = 9, s =
// 4, mask 31, giving 1024. For n = 300: m = 301, e = 8, s = 4, mask 15, giving 304.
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

RecordSealer::~RecordSealer() {
  sodium_memzero(&state_, sizeof state_);
  sodium_memzero(&aes_, sizeof aes_);
}

// AES-256-GCM writes no stream header; the secret stream appends its header to out. Each Start
// resets the record counter used for AES nonces.
bool RecordSealer::Start(std::string_view key, std::string& out, AnswerCipher cipher) {
  if (!SodiumReady() || key.size() != kKeyBytes) return false;
  cipher_ = cipher;
  records_ = 0;
  if (cipher == AnswerCipher::kAes256Gcm) {
    if (!AesGcmAvailable() || crypto_aead_aes256gcm_beforenm(&aes_, Bytes(key)) != 0) return false;
    started_ = true;
    finished_ = false;
    return true;
  }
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
  // A record whose sealed size would exceed kMaxRecordCiphertext is refused before anything is
  // written to out.
  if (padded + crypto_secretstream_xchacha20poly1305_ABYTES > kMaxRecordCiphertext) return false;
  scratch_.assign(padded, '\0');
  if (n > 0) std::memcpy(scratch_.data(), p, n);
  // scratch_ holds the content, the marker, then zeros up to padded; padded is at least n + 1, so
  // the marker's index is in range.
  scratch_[n] = static_cast<char>(kPadMarker);
  if (cipher_ == AnswerCipher::kAes256Gcm) return SealAes(padded, final, out);
  size_t cipherLength = padded + crypto_secretstream_xchacha20poly1305_ABYTES;
  size_t at = out.size();
  out.resize(at + kRecordLengthBytes + cipherLength);
  auto* lengthBytes = reinterpret_cast<unsigned char*>(out.data() + at);
  // The length word counts ciphertext plus tag and is also passed as associated data, so a changed
  // length fails authentication.
  PutBigEndian32(static_cast<uint32_t>(cipherLength), lengthBytes);
  unsigned long long written = 0;
  crypto_secretstream_xchacha20poly1305_push(
      &state_, lengthBytes + kRecordLengthBytes, &written, reinterpret_cast<const unsigned char*>(scratch_.data()),
      padded, lengthBytes, kRecordLengthBytes,
      final ? crypto_secretstream_xchacha20poly1305_TAG_FINAL : crypto_secretstream_xchacha20poly1305_TAG_MESSAGE);
  sodium_memzero(scratch_.data(), scratch_.size());
  // After a final record, finished_ makes every further Seal return false.
  finished_ = final;
  return written == cipherLength;
}

// length word (final bit) || ciphertext || tag; the padded content is in scratch_.
bool RecordSealer::SealAes(size_t padded, bool final, std::string& out) {
  size_t cipherLength = padded + kAesTagBytes;
  size_t at = out.size();
  out.resize(at + kRecordLengthBytes + cipherLength);
  auto* lengthBytes = reinterpret_cast<unsigned char*>(out.data() + at);
  // The final flag rides in the length word's high bit and is authenticated with it. Each record's
  // nonce comes from its position, so a reordered record fails authentication.
  PutBigEndian32(static_cast<uint32_t>(cipherLength) | (final ? kFinalRecordBit : 0), lengthBytes);
  unsigned char nonce[crypto_aead_aes256gcm_NPUBBYTES];
  AesNonce(records_++, nonce);
  unsigned long long tagLength = 0;
  unsigned char* cipher = lengthBytes + kRecordLengthBytes;
  crypto_aead_aes256gcm_encrypt_detached_afternm(cipher, cipher + padded, &tagLength,
                                                 reinterpret_cast<const unsigned char*>(scratch_.data()), padded,
                                                 lengthBytes, kRecordLengthBytes, nullptr, nonce, &aes_);
  sodium_memzero(scratch_.data(), scratch_.size());
  finished_ = final;
  return tagLength == kAesTagBytes;
}

RecordOpener::~RecordOpener() {
  sodium_memzero(&state_, sizeof state_);
  sodium_memzero(&aes_, sizeof aes_);
  sodium_memzero(key_.data(), key_.size());
}

// Prepares the opener for a new answer; AES key setup and the stream header wait for the first
// Next.
void RecordOpener::Reset(std::string_view key, AnswerCipher cipher) {
  key_.assign(key);
  cipher_ = cipher;
  records_ = 0;
  started_ = finished_ = bad_ = recordFinal_ = false;
  recordLength_ = 0;
  pending_.clear();
  error_.clear();
}

// Once bad_ is set, every later Next returns kBad at once.
RecordOpener::Step RecordOpener::Fail(const char* why) {
  bad_ = true;
  error_ = why;
  return Step::kBad;
}

RecordOpener::Step RecordOpener::Open(const unsigned char* record, size_t length, std::string& content) {
  // Next has already refused lengths not above the tag size, so this subtraction cannot wrap.
  content.resize(length - crypto_secretstream_xchacha20poly1305_ABYTES);
  unsigned long long plainLength = 0;
  unsigned char tag = 0;
  unsigned char lengthBytes[kRecordLengthBytes];
  // The length word is rebuilt so the associated data matches what Seal authenticated.
  PutBigEndian32(static_cast<uint32_t>(length), lengthBytes);
  if (crypto_secretstream_xchacha20poly1305_pull(&state_, reinterpret_cast<unsigned char*>(content.data()),
                                                 &plainLength, &tag, record, length, lengthBytes,
                                                 sizeof lengthBytes) != 0)
    return Fail("a sealed record failed authentication (altered, reordered or not from this channel)");
  if (tag != crypto_secretstream_xchacha20poly1305_TAG_MESSAGE &&
      tag != crypto_secretstream_xchacha20poly1305_TAG_FINAL)
    return Fail("a sealed record carries an unknown tag");
  return Opened(content, static_cast<size_t>(plainLength), tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL);
}

RecordOpener::Step RecordOpener::OpenAes(const unsigned char* record, size_t length, std::string& content) {
  size_t plainLength = length - kAesTagBytes;
  unsigned char lengthBytes[kRecordLengthBytes];
  // recordFinal_ goes back into the word so the associated data matches SealAes; a flipped final
  // bit fails authentication.
  PutBigEndian32(static_cast<uint32_t>(length) | (recordFinal_ ? kFinalRecordBit : 0), lengthBytes);
  unsigned char nonce[crypto_aead_aes256gcm_NPUBBYTES];
  AesNonce(records_++, nonce);
  // In place when the record was gathered into `content` itself.
  if (reinterpret_cast<const char*>(record) != content.data()) content.resize(plainLength);
  if (crypto_aead_aes256gcm_decrypt_detached_afternm(reinterpret_cast<unsigned char*>(content.data()), nullptr, record,
                                                     plainLength, record + plainLength, lengthBytes, sizeof lengthBytes,
                                                     nonce, &aes_) != 0)
    return Fail("a sealed record failed authentication (altered, reordered or not from this channel)");
  return Opened(content, plainLength, recordFinal_);
}

// The padding: zeros back to the end marker.
RecordOpener::Step RecordOpener::Opened(std::string& content, size_t plainLength, bool final) {
  size_t end = plainLength;
  while (end > 0 && content[end - 1] == '\0') --end;
  if (end == 0 || static_cast<unsigned char>(content[end - 1]) != kPadMarker)
    return Fail("a sealed record has no end marker");
  content.resize(end - 1);
  // A zero recordLength_ makes Next read a new length word for the next record.
  recordLength_ = 0;
  recordFinal_ = false;
  if (final) {
    finished_ = true;
    return Step::kFinal;
  }
  return Step::kRecord;
}

// A record gathered across calls in pending_: AES-256-GCM opens it where it
// lies and hands the buffer over; the secret stream opens it into `content`.
RecordOpener::Step RecordOpener::OpenGathered(std::string& content) {
  if (cipher_ == AnswerCipher::kAes256Gcm) {
    // The swap gives content pending_'s buffer without copying the record.
    content.swap(pending_);
    pending_.clear();
    return OpenAes(Bytes(content), content.size(), content);
  }
  Step step = Open(Bytes(pending_), pending_.size(), content);
  pending_.clear();
  return step;
}

// Takes bytes from p and n and advances both. It yields at most one record per call, so callers
// call again until kNeedMore.
RecordOpener::Step RecordOpener::Next(const char*& p, size_t& n, std::string& content) {
  if (bad_) return Step::kBad;
  // take moves at most want bytes from the caller's buffer into pending_ and advances p and n.
  auto take = [&](size_t want) {
    size_t k = want < n ? want : n;
    pending_.append(p, k);
    p += k;
    n -= k;
  };
  // AES-256-GCM has no stream header, so its key is set up on the first call, even one with no
  // bytes.
  if (!started_ && cipher_ == AnswerCipher::kAes256Gcm) {
    if (key_.size() != kKeyBytes || !AesGcmAvailable() || crypto_aead_aes256gcm_beforenm(&aes_, Bytes(key_)) != 0)
      return Fail("AES-256-GCM is not available");
    started_ = true;
  }
  while (n > 0) {
    if (finished_) return Fail("data after the final sealed record");
    if (!started_) {
      // The secret stream's header may arrive split over calls; it is gathered in pending_ until
      // complete.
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
      size_t tagBytes = crypto_secretstream_xchacha20poly1305_ABYTES;
      if (cipher_ == AnswerCipher::kAes256Gcm) {
        tagBytes = kAesTagBytes;
        // AES-256-GCM keeps the final flag in the length word's high bit; it is split off before
        // the range check.
        recordFinal_ = (recordLength_ & kFinalRecordBit) != 0;
        recordLength_ &= ~kFinalRecordBit;
      }
      // The check refuses records with no content and oversized records, and keeps the tag
      // subtraction in Open and OpenAes from wrapping.
      if (recordLength_ <= tagBytes || recordLength_ > kMaxRecordCiphertext)
        return Fail("a sealed record has an impossible length");
      continue;
    }
    // A record that is whole in the caller's bytes is opened straight into `content`.
    if (pending_.empty() && n >= recordLength_) {
      const auto* record = reinterpret_cast<const unsigned char*>(p);
      size_t length = recordLength_;
      p += length;
      n -= length;
      return cipher_ == AnswerCipher::kAes256Gcm ? OpenAes(record, length, content) : Open(record, length, content);
    }
    if (pending_.empty()) pending_.reserve(recordLength_);
    take(recordLength_ - pending_.size());
    if (pending_.size() < recordLength_) return Step::kNeedMore;
    return OpenGathered(content);
  }
  // Reached when the input ran out before a record was complete, or when n was zero on entry.
  return bad_ ? Step::kBad : Step::kNeedMore;
}

}  // namespace proxy::seal
