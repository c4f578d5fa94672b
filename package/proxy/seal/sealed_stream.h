// The sealing layer of the fetch protocol (CFP/2, fetchserver/README.md):
// a key agreement per request with the channel's static X25519 key, one key
// per direction from HKDF-SHA256, and each direction a stream of records
// sealed with libsodium's XChaCha20-Poly1305 secret stream, the last one
// marked final; an answer may instead be sealed with AES-256-GCM where both
// ends have it in hardware (AnswerCipher). Portable; the fetch server (PHP's
// sodium or OpenSSL) does the same.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/sodium_init.h"
#include "package/proxy/fetch/fetch_protocol.h"

namespace proxy::seal {

inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kStreamHeaderBytes = crypto_secretstream_xchacha20poly1305_HEADERBYTES;  // 24
// A record on the wire: 4 bytes of length (big-endian, the ciphertext's),
// then the ciphertext: the padded content and a 17-byte tag.
inline constexpr size_t kRecordLengthBytes = 4;
inline constexpr size_t kRecordOverhead = kRecordLengthBytes + crypto_secretstream_xchacha20poly1305_ABYTES;
using proxy::kSealAesGcm;
using proxy::kSealedAesContentType;
using proxy::kSealedContentType;
using proxy::kSealedRecordContent;
// The largest ciphertext a record may announce: a full record's content,
// the end marker and the tag; longer output is split into records. A
// reader refuses a larger length before it takes a byte of the record, so
// a forged length cannot make it hold more than this.
inline constexpr size_t kMaxRecordCiphertext = kSealedRecordContent + 1 + crypto_secretstream_xchacha20poly1305_ABYTES;
// AES-256-GCM records: the length word's top bit marks the final record
// (the word is the additional data, so the mark is authenticated too).
inline constexpr uint32_t kFinalRecordBit = 0x80000000u;

// The cipher of an answer's records (fetchserver/README.md, "Answer
// ciphers"). A request is always XChaCha20-Poly1305, which every fetch
// server opens.
enum class AnswerCipher { kXChaCha20Poly1305, kAes256Gcm };
// True where this processor has the AES and carry-less multiply
// instructions libsodium's AES-256-GCM needs: only then is it offered.
bool AesGcmAvailable();
// The envelope's "seal" field on a sealed channel: "aes-256-gcm" where it is
// available, otherwise empty (no field).
std::string AnswerCipherOffer();

// Base64url without padding, the form of a channel key in a channel address.
std::string EncodeKey(std::string_view raw);
// Exactly 32 bytes from base64url (padding and standard base64 refused).
bool DecodeKey(std::string_view text, std::string& raw);

// The X25519 public key of a secret key.
bool PublicKeyOf(std::string_view secret, std::string& publicKey);

// The keys of one exchange: HKDF-SHA256 with the X25519 shared secret as
// input, ephemeral public || channel public as salt, one info text per
// direction and answer cipher, 32 bytes each. The answer cipher is bound
// into its key: an answer relabelled with the other cipher does not open.
struct ExchangeKeys {
  std::string request;
  std::string answer;        // XChaCha20-Poly1305
  std::string answerAesGcm;  // AES-256-GCM
  const std::string& Answer(AnswerCipher cipher) const {
    return cipher == AnswerCipher::kAes256Gcm ? answerAesGcm : answer;
  }
};
// The proxy's side: `ephemeralSecret` is fresh for every request.
bool ClientKeys(std::string_view channelPublic, std::string_view ephemeralSecret, std::string& ephemeralPublic,
                ExchangeKeys& keys);
// The fetch server's side.
bool ServerKeys(std::string_view channelSecret, std::string_view ephemeralPublic, ExchangeKeys& keys);

// Bytes a record's content of `n` bytes takes once padded: the content, the
// 0x80 end marker, zeros up to the size class (at least 256 bytes, then
// Padmé: at most about 1/(2 log2 n) more).
size_t PaddedSize(size_t n);

// The writing end of one direction.
class RecordSealer {
 public:
  RecordSealer() = default;
  RecordSealer(const RecordSealer&) = delete;
  RecordSealer& operator=(const RecordSealer&) = delete;
  ~RecordSealer();
  // Appends the stream header to `out` (XChaCha20-Poly1305; AES-256-GCM
  // has none).
  bool Start(std::string_view key, std::string& out, AnswerCipher cipher = AnswerCipher::kXChaCha20Poly1305);
  // Appends one record holding `n` content bytes; `final` marks the last.
  bool Seal(const char* p, size_t n, bool final, std::string& out);
  bool Finished() const { return finished_; }

 private:
  bool SealAes(size_t padded, bool final, std::string& out);
  crypto_secretstream_xchacha20poly1305_state state_{};
  crypto_aead_aes256gcm_state aes_{};
  AnswerCipher cipher_ = AnswerCipher::kXChaCha20Poly1305;
  uint64_t records_ = 0;  // AES-256-GCM: the nonce of the next record
  bool started_ = false;
  bool finished_ = false;
  std::string scratch_;
};

// The reading end of one direction: the stream header, then records.
class RecordOpener {
 public:
  enum class Step {
    kNeedMore,  // every byte given was taken; no record is complete yet
    kRecord,    // one record opened: its content is in `content`
    kFinal,     // the final record opened: its content is in `content`
    kBad,       // forged, altered, reordered, cut or malformed: Error() says which
  };
  RecordOpener() = default;
  RecordOpener(const RecordOpener&) = delete;
  RecordOpener& operator=(const RecordOpener&) = delete;
  ~RecordOpener();
  explicit RecordOpener(std::string_view key, AnswerCipher cipher = AnswerCipher::kXChaCha20Poly1305) {
    Reset(key, cipher);
  }
  void Reset(std::string_view key, AnswerCipher cipher = AnswerCipher::kXChaCha20Poly1305);
  // Takes bytes from (p, n), moving them on, until one record is open or
  // the bytes are used up. Bytes after the final record are refused. A
  // record whole in (p, n) is opened straight into `content`; one gathered
  // across calls is opened where it was gathered (AES-256-GCM) and handed
  // over by swapping buffers, never copied again.
  Step Next(const char*& p, size_t& n, std::string& content);
  bool Finished() const { return finished_; }
  const std::string& Error() const { return error_; }

 private:
  Step Fail(const char* why);
  Step Open(const unsigned char* record, size_t length, std::string& content);
  Step OpenAes(const unsigned char* record, size_t length, std::string& content);
  Step OpenGathered(std::string& content);
  Step Opened(std::string& content, size_t plainLength, bool final);
  crypto_secretstream_xchacha20poly1305_state state_{};
  crypto_aead_aes256gcm_state aes_{};
  AnswerCipher cipher_ = AnswerCipher::kXChaCha20Poly1305;
  uint64_t records_ = 0;      // AES-256-GCM: the nonce of the next record
  bool recordFinal_ = false;  // AES-256-GCM: the length word marked it final
  std::string key_;
  bool started_ = false;
  bool finished_ = false;
  bool bad_ = false;
  uint32_t recordLength_ = 0;  // of the record being gathered, once its length bytes are in
  std::string pending_;        // stream header or a record gathered across calls
  std::string error_;
};

}  // namespace proxy::seal
