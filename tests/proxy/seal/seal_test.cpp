// The sealing layer, as the fetch server and an adversary on the leg see it:
// vectors shared with the PHP side, lengths known in advance, and every cut,
// flip, reordering and splice refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/proxy/seal/channel_key.h"
#include "package/proxy/seal/sealed_exchange.h"
#include "tests/proxy/seal/seal_vectors.h"

namespace proxy::seal {
namespace {

using seal_test::FromHex;

// Loads the file named by CORVALEN_SEAL_VECTORS into a map from name to hex text. operator[]
// returns the decoded bytes, or an empty string for a name the file lacks, which the tests catch
// with ASSERT_FALSE on empty().
struct Vectors {
  Vectors() : v(seal_test::ReadVectors(CORVALEN_SEAL_VECTORS)) {}
  std::string operator[](const char* name) const {
    auto it = v.find(name);
    return it == v.end() ? std::string() : FromHex(it->second);
  }
  std::map<std::string, std::string> v;
};

// Deterministic content. i * 131 repeats every 256 bytes, and adding i / 251 shifts it every 251
// bytes, so bytes 256 apart always differ. For i = 251 the byte is (32881 + 1) & 0xff = 114.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

// What the fetch server does with a sealed request: the key agreement from
// its first 32 bytes, then the request stream. Empty `error` on success.
struct Opened {
  std::string content;
  bool final = false;
  std::string error;
  ExchangeKeys keys;
};

// Next consumes from p and n as it goes, so each turn feeds it what remains. kNeedMore returns
// with final false and no error, which is how a cut stream shows. After the final record any
// leftover bytes are offered once more, and a kBad result records the error, so data past the end
// is caught.
Opened OpenRequest(std::string_view channelSecret, const std::string& sealed) {
  Opened o;
  // Fewer bytes than a key, or a key that ServerKeys refuses, ends here with an error and no
  // content.
  if (sealed.size() < kKeyBytes || !ServerKeys(channelSecret, sealed.substr(0, kKeyBytes), o.keys)) {
    o.error = "no key agreement";
    return o;
  }
  // Requests open under the request key; the vector test checks that it differs from the answer
  // key.
  RecordOpener opener(o.keys.request);
  const char* p = sealed.data() + kKeyBytes;
  size_t n = sealed.size() - kKeyBytes;
  std::string piece;
  for (;;) {
    RecordOpener::Step step = opener.Next(p, n, piece);
    if (step == RecordOpener::Step::kBad) {
      o.error = opener.Error();
      return o;
    }
    if (step == RecordOpener::Step::kNeedMore) return o;
    o.content += piece;
    if (step == RecordOpener::Step::kFinal) {
      o.final = true;
      if (n > 0 && opener.Next(p, n, piece) == RecordOpener::Step::kBad) o.error = opener.Error();
      return o;
    }
  }
}

// Each test gets a fresh random channel secret and its public key. SealRequest draws a fresh
// ephemeral secret on every call, so two calls make two separate exchanges.
class SealedChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SodiumReady());
    secret_ = std::string(32, '\0');
    randombytes_buf(secret_.data(), secret_.size());
    ASSERT_TRUE(PublicKeyOf(secret_, public_));
  }
  // Seals `plain` handing the writer pieces of `step` bytes.
  std::string SealRequest(const std::string& plain, size_t step = 0, ExchangeKeys* keys = nullptr) {
    std::string ephemeral(32, '\0');
    randombytes_buf(ephemeral.data(), ephemeral.size());
    SealedRequestWriter w;
    std::string out;
    EXPECT_TRUE(w.Start(public_, ephemeral, plain.size(), out));
    // A step of 0 means one Add with all of plain. An empty plain gets step 1 only to avoid a zero
    // step; the loop then makes no Add, so Start and Done alone produce the stream.
    if (step == 0) step = plain.size() ? plain.size() : 1;
    for (size_t at = 0; at < plain.size(); at += step)
      EXPECT_TRUE(w.Add(plain.data() + at, std::min(step, plain.size() - at), out));
    // Done is expected to succeed once the Adds have supplied exactly the length given to Start.
    EXPECT_TRUE(w.Done());
    if (keys) *keys = w.Keys();
    return out;
  }
  std::string secret_, public_;
};

TEST(SealVectors, BothSidesDeriveTheSameKeysAndOpenEachOthersMessages) {
  Vectors v;
  // An empty channel_secret means the vector file could not be read or lacks that entry.
  ASSERT_FALSE(v["channel_secret"].empty()) << "no vectors at " << CORVALEN_SEAL_VECTORS;
  std::string pub, ephemeralPublic;
  ASSERT_TRUE(PublicKeyOf(v["channel_secret"], pub));
  EXPECT_EQ(pub, v["channel_public"]);
  EXPECT_EQ(EncodeKey(pub), v["channel_public_base64url"]);
  ExchangeKeys client, server;
  // ClientKeys also yields the ephemeral public key, which must match the one the generator read
  // from its own sealed request.
  ASSERT_TRUE(ClientKeys(pub, v["ephemeral_secret"], ephemeralPublic, client));
  EXPECT_EQ(ephemeralPublic, v["ephemeral_public"]);
  EXPECT_EQ(client.request, v["request_key"]);
  EXPECT_EQ(client.answer, v["answer_key"]);
  EXPECT_EQ(client.answerAesGcm, v["answer_aes_key"]);
  ASSERT_TRUE(ServerKeys(v["channel_secret"], ephemeralPublic, server));
  EXPECT_EQ(server.request, client.request);
  EXPECT_EQ(server.answer, client.answer);
  EXPECT_EQ(server.answerAesGcm, client.answerAesGcm);
  // The request key must differ from the answer key, and the answer key from the AES answer key.
  EXPECT_NE(client.request, client.answer);
  EXPECT_NE(client.answer, client.answerAesGcm);

  // Requests sealed by both implementations must open, whole and final, to the shared plaintext.
  for (const char* name : {"request_sealed_by_cpp", "request_sealed_by_php"}) {
    SCOPED_TRACE(name);
    std::string sealed = v[name];
    ASSERT_FALSE(sealed.empty());
    Opened o = OpenRequest(v["channel_secret"], sealed);
    EXPECT_EQ(o.error, "");
    EXPECT_TRUE(o.final);
    EXPECT_EQ(o.content, v["request_plain"]);
  }
  struct Answer {
    const char* name;
    AnswerCipher cipher;
    const char* key;
  };
  for (const Answer& a : {Answer{"answer_sealed_by_cpp", AnswerCipher::kXChaCha20Poly1305, "answer_key"},
                          Answer{"answer_sealed_by_php", AnswerCipher::kXChaCha20Poly1305, "answer_key"},
                          Answer{"answer_aes_sealed_by_cpp", AnswerCipher::kAes256Gcm, "answer_aes_key"},
                          Answer{"answer_aes_sealed_by_php", AnswerCipher::kAes256Gcm, "answer_aes_key"}}) {
    SCOPED_TRACE(a.name);
    if (a.cipher == AnswerCipher::kAes256Gcm && !AesGcmAvailable()) continue;  // no AES instructions here
    std::string sealed = v[a.name];
    ASSERT_FALSE(sealed.empty());
    SealedAnswerReader reader(v[a.key], a.cipher);
    const char* p = sealed.data();
    size_t n = sealed.size();
    std::string content;
    SealedAnswerReader::Step step;
    // kHead steps add nothing to content here, so content holds only what follows the status line.
    while ((step = reader.Next(p, n)) == SealedAnswerReader::Step::kContent || step == SealedAnswerReader::Step::kHead)
      if (step == SealedAnswerReader::Step::kContent) content += reader.Content();
    EXPECT_EQ(step, SealedAnswerReader::Step::kEnd) << reader.Error();
    EXPECT_EQ(reader.Status(), 200);
    EXPECT_EQ(reader.Marker(), "ok");
    // The first record, "200 ok\r\n", is read as Status 200 and Marker "ok" rather than as
    // content; putting it back in front must rebuild answer_plain byte for byte.
    EXPECT_EQ(std::to_string(reader.Status()) + " " + reader.Marker() + "\r\n" + content, v["answer_plain"]);
  }
}

TEST(SealVectors, PaddingSizeClassesAgreeWithThePhpSide) {
  Vectors v;
  std::string table = v["padded_sizes"];
  ASSERT_FALSE(table.empty());
  size_t at = 0;
  int checked = 0;
  while (at < table.size()) {
    size_t comma = table.find(',', at);
    std::string item = table.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    size_t eq = item.find('=');
    // Each item is "n=size"; stoul parses both halves.
    EXPECT_EQ(PaddedSize(std::stoul(item.substr(0, eq))), std::stoul(item.substr(eq + 1))) << item;
    ++checked;
    at = comma == std::string::npos ? table.size() : comma + 1;
  }
  // The generator writes 13 pairs; at least 10 must have been checked.
  EXPECT_GE(checked, 10);
  // Small records all look alike; large ones grow by a few per cent at most.
  EXPECT_EQ(PaddedSize(0), 256u);
  EXPECT_EQ(PaddedSize(255), 256u);
  // PaddedSize must add at least one byte and at most 1 + n/8: for n = 1000 the padded size lies
  // between 1001 and 1126.
  for (size_t n : {256u, 1000u, 16391u, 100000u, 1048582u, 3000001u}) {
    EXPECT_GT(PaddedSize(n), n);
    EXPECT_LE(PaddedSize(n), n + 1 + n / 8) << n;
  }
}

TEST_F(SealedChannel, RequestLengthIsKnownBeforeSealingAndEverySplitOpensWhole) {
  struct Case {
    size_t size;
    size_t step;
  };
  const Case cases[] = {
      {0, 0},
      {1, 0},
      {255, 7},
      {256, 0},
      {kSealedRecordContent, 0},
      {kSealedRecordContent + 1, 4096},
      {2 * kSealedRecordContent, 100000},
      {600000, 1},
  };
  // The sizes cover the empty request, one byte, the 256 edge, exactly one full record and one
  // byte past it. The length computed from the size alone must equal what the writer produced.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string plain = Pattern(c.size);
    // The 600000-byte case is fed in pieces of 65537 bytes rather than 1: nine full pieces and one
    // of 10167.
    std::string sealed = SealRequest(plain, c.step == 1 ? 65537 : c.step);
    EXPECT_EQ(sealed.size(), SealedRequestLength(c.size));
    Opened o = OpenRequest(secret_, sealed);
    EXPECT_EQ(o.error, "");
    EXPECT_TRUE(o.final);
    EXPECT_TRUE(o.content == plain);
  }
}

TEST_F(SealedChannel, NoFlippedBitAnywhereInARequestIsAccepted) {
  std::string plain = Pattern(300);  // two size classes' worth, one record
  std::string sealed = SealRequest(plain);
  // Each byte of the wire gets one bit flipped, the bit position cycling with i % 8, so the key,
  // the stream header, the length words and the sealed content are all hit.
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string bad = sealed;
    bad[i] = static_cast<char>(bad[i] ^ (1 << (i % 8)));
    Opened o = OpenRequest(secret_, bad);
    // A flipped length word may leave the opener waiting for bytes that never come. That still
    // counts as refused, because the stream never reaches final.
    EXPECT_TRUE(!o.error.empty() || !o.final) << "flip at " << i << " accepted";
    EXPECT_FALSE(o.final && o.content == plain) << "flip at " << i;
  }
}

TEST_F(SealedChannel, CutReorderedRepeatedOrSplicedRecordsAreRefused) {
  std::string plain = Pattern(3 * kSealedRecordContent);  // three full records, the last final
  std::string sealed = SealRequest(plain);
  // The wire is the ephemeral key and the stream header, then records of kRecordOverhead plus the
  // padded content each. Three full records make up the whole request, with no extra record after
  // them.
  size_t prefix = kKeyBytes + kStreamHeaderBytes;
  size_t record = kRecordOverhead + PaddedSize(kSealedRecordContent);
  ASSERT_EQ(sealed.size(), prefix + 3 * record);
  std::string r1 = sealed.substr(prefix, record), r2 = sealed.substr(prefix + record, record),
              r3 = sealed.substr(prefix + 2 * record, record);
  std::string head = sealed.substr(0, prefix);

  // Every cut, at a record boundary or inside one, leaves the stream unfinished.
  for (size_t cut : {size_t{0}, kKeyBytes + 3, prefix, prefix + 2, prefix + record - 1, prefix + record,
                     prefix + 2 * record, sealed.size() - 1}) {
    // Cut 0 fails key agreement with an error, and kKeyBytes + 3 ends three bytes past the key.
    // The rest fall at or inside record boundaries, up to one byte short of the end.
    Opened o = OpenRequest(secret_, sealed.substr(0, cut));
    EXPECT_FALSE(o.final) << "cut at " << cut;
  }
  struct Case {
    const char* what;
    std::string wire;
  };
  std::string other = SealRequest(plain);  // the same content in another exchange
  const Case cases[] = {
      {"records 2 and 1 swapped", head + r2 + r1 + r3},
      {"record 1 twice", head + r1 + r1 + r2 + r3},
      {"final record first", head + r3},
      {"record 2 left out", head + r1 + r3},
      {"record of another exchange spliced in", head + r1 + other.substr(prefix + record, record) + r3},
      {"another exchange's records behind this key", head + other.substr(prefix)},
      {"bytes after the final record", sealed + r3.substr(0, 30)},
  };
  for (const Case& c : cases) {
    Opened o = OpenRequest(secret_, c.wire);
    // A case fails the test only if it opens to final with no error; an error, or never reaching
    // final, is a refusal.
    EXPECT_FALSE(o.error.empty() && o.final) << c.what;
  }
  // And the original is fine.
  Opened o = OpenRequest(secret_, sealed);
  EXPECT_TRUE(o.final && o.error.empty() && o.content == plain);
}

// In both answer ciphers, fed as the network delivers it: an answer opens
// only whole, in order, under its own exchange's key for its own cipher.
TEST_F(SealedChannel, AnswersAreReadOnlyWhenWholeAndFromThisExchange) {
  for (AnswerCipher cipher : {AnswerCipher::kXChaCha20Poly1305, AnswerCipher::kAes256Gcm}) {
    if (cipher == AnswerCipher::kAes256Gcm && !AesGcmAvailable()) continue;  // no AES instructions here
    bool aes = cipher == AnswerCipher::kAes256Gcm;
    SCOPED_TRACE(aes ? "AES-256-GCM" : "XChaCha20-Poly1305");
    ExchangeKeys keys, other;
    // The one-byte requests serve only to derive the keys of two exchanges.
    SealRequest("x", 0, &keys);
    SealRequest("x", 0, &other);
    const std::string& key = keys.Answer(cipher);
    // Seals each string as one record and marks the last final; an empty string still makes a
    // record.
    auto seal = [&](const std::vector<std::string>& records, const std::string& k, AnswerCipher c) {
      RecordSealer s;
      std::string out;
      EXPECT_TRUE(s.Start(k, out, c));
      for (size_t i = 0; i < records.size(); ++i)
        s.Seal(records[i].data(), records[i].size(), i + 1 == records.size(), out);
      return out;
    };
    struct Result {
      SealedAnswerReader::Step last;
      std::string content;
      int status = 0;
    };
    // Fed in pieces of `piece` bytes, as the network delivers it.
    auto read = [&](const std::string& wire, const std::string& k, size_t piece) {
      // Each outer turn hands the reader at most `piece` new bytes and drains every head and
      // content step. It returns on any other step, and on kNeedMore only once the input is used
      // up.
      SealedAnswerReader r(k, cipher);
      Result res;
      size_t at = 0;
      for (;;) {
        // A piece larger than the wire gives a single turn with all of it.
        size_t take = std::min(piece, wire.size() - at);
        const char* p = wire.data() + at;
        size_t n = take;
        at += take;
        SealedAnswerReader::Step s;
        while ((s = r.Next(p, n)) == SealedAnswerReader::Step::kHead || s == SealedAnswerReader::Step::kContent)
          if (s == SealedAnswerReader::Step::kContent) res.content += r.Content();
        res.last = s;
        res.status = r.Status();
        if (s != SealedAnswerReader::Step::kNeedMore || at == wire.size()) return res;
      }
    };
    std::string body = Pattern(kSealedRecordContent + 70000);
    // One status record, then the body in pieces of 1 byte, one full record and the remaining
    // 69999 bytes, then an empty final record. The head after the status line comes out as
    // content, as the check below expects.
    std::vector<std::string> records = {"200 ok\r\nCFP/1 200 OK\r\n\r\n", body.substr(0, 1),
                                        body.substr(1, kSealedRecordContent), body.substr(1 + kSealedRecordContent),
                                        ""};
    std::string good = seal(records, key, cipher);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{100000}, good.size()}) {
      Result r = read(good, key, piece);
      EXPECT_EQ(r.last, SealedAnswerReader::Step::kEnd) << piece;
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(r.content == "CFP/1 200 OK\r\n\r\n" + body) << piece;
    }
    // The records on the wire, for reordering them.
    std::vector<std::string> wireRecords;
    // XChaCha20 answers begin with a stream header and AES answers do not. Each record starts with
    // a word read big-endian from four bytes; with kFinalRecordBit masked off, it gives the byte
    // count that follows the length field.
    size_t at = aes ? 0 : kStreamHeaderBytes;
    while (at < good.size()) {
      uint32_t word = (uint32_t{static_cast<unsigned char>(good[at])} << 24) |
                      (uint32_t{static_cast<unsigned char>(good[at + 1])} << 16) |
                      (uint32_t{static_cast<unsigned char>(good[at + 2])} << 8) |
                      static_cast<unsigned char>(good[at + 3]);
      size_t length = kRecordLengthBytes + (word & ~kFinalRecordBit);
      wireRecords.push_back(good.substr(at, length));
      at += length;
    }
    ASSERT_EQ(wireRecords.size(), records.size());
    std::string header = good.substr(0, aes ? 0 : kStreamHeaderBytes);
    // cut drops the empty final record; swapped and repeated disturb the first two records.
    std::string cut = header + wireRecords[0] + wireRecords[1] + wireRecords[2] + wireRecords[3];
    std::string swapped = header + wireRecords[1] + wireRecords[0] + wireRecords[2] + wireRecords[3] + wireRecords[4];
    std::string repeated =
        header + wireRecords[0] + wireRecords[0] + wireRecords[1] + wireRecords[2] + wireRecords[3] + wireRecords[4];
    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 0x20;
    std::string finalMarkOff = good;  // AES: the final mark taken off; XChaCha20: an impossible length
    // This is the first byte of the final record, the top byte of its length word, and ^ 0x80
    // flips its top bit.
    finalMarkOff[finalMarkOff.size() - wireRecords[4].size()] ^= 0x80;
    std::string otherAnswer = seal(records, other.Answer(cipher), cipher);
    std::string otherCipher =
        seal(records, keys.Answer(aes ? AnswerCipher::kXChaCha20Poly1305 : AnswerCipher::kAes256Gcm),
             aes ? AnswerCipher::kXChaCha20Poly1305 : AnswerCipher::kAes256Gcm);
    struct Case {
      const char* what;
      std::string wire;
      std::string key;
    };
    const Case cases[] = {
        {"cut before the final record", cut, key},
        {"records swapped", swapped, key},
        {"a record repeated", repeated, key},
        {"one byte flipped", flipped, key},
        {"the top bit of the final length word flipped", finalMarkOff, key},
        {"sealed with the request key", good, keys.request},
        {"the other cipher's key", good,
         keys.Answer(aes ? AnswerCipher::kXChaCha20Poly1305 : AnswerCipher::kAes256Gcm)},
        {"another exchange's answer", otherAnswer, key},
        {"sealed with the other cipher (relabelled)", otherCipher, key},
        {"no status line", seal({"CFP/1 200 OK\r\n\r\n", ""}, key, cipher), key},
        {"status line without its end", seal({"200 ok"}, key, cipher), key},
        {"an unsealed answer", "CFP/1 200 OK\r\nContent-Type: text/plain\r\n\r\n5\r\nhello0\r\nok\r\n", key},
        {"data after the final record", good + "x", key},
    };
    for (const Case& c : cases) {
      // Each wire is read in 4096-byte pieces and in one piece larger than itself, and neither may
      // reach kEnd.
      for (size_t piece : {size_t{4096}, c.wire.size() + 1}) {
        Result r = read(c.wire, c.key, piece);
        EXPECT_NE(r.last, SealedAnswerReader::Step::kEnd) << c.what;
      }
    }
  }
}

// libsodium picks its ChaCha20, BLAKE2b and AES-256-GCM code by what it
// finds at run time; a build that cannot read XCR0 (MinGW without _xgetbv)
// takes AVX2 for absent. GCC's own detection is the reference.
TEST(SealCpu, LibsodiumSeesTheProcessorsFeatures) {
  ASSERT_TRUE(SodiumReady());
#if defined(__x86_64__)
  // Each libsodium runtime check must agree with __builtin_cpu_supports. AesGcmAvailable must be
  // true exactly when both AES and PCLMUL are present.
  __builtin_cpu_init();
  EXPECT_EQ(sodium_runtime_has_avx() != 0, __builtin_cpu_supports("avx") != 0);
  EXPECT_EQ(sodium_runtime_has_avx2() != 0, __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(sodium_runtime_has_aesni() != 0, __builtin_cpu_supports("aes") != 0);
  EXPECT_EQ(sodium_runtime_has_pclmul() != 0, __builtin_cpu_supports("pclmul") != 0);
  EXPECT_EQ(AesGcmAvailable(), __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul"));
#else
  GTEST_SKIP() << "x86-64 only";
#endif
}

TEST(SealKeys, LowOrderPointsGiveNoKeys) {
  std::string secret(32, '\x11'), zero(32, '\0'), pub, ephemeralPublic;
  ExchangeKeys keys;
  EXPECT_FALSE(ServerKeys(secret, zero, keys));
  EXPECT_FALSE(ClientKeys(zero, secret, ephemeralPublic, keys));
  // A 31-byte ephemeral key is one byte short and must be refused.
  EXPECT_FALSE(ServerKeys(secret, std::string(31, 'a'), keys));
}

TEST(SealChannelKey, OnlyOneExactKeyFragmentMakesASealedChannel) {
  std::string raw(32, '\0');
  for (int i = 0; i < 32; ++i) raw[i] = static_cast<char>(0xf0 + i);  // '-' and '_' in base64url
  std::string text = EncodeKey(raw);
  // 32 bytes are 256 bits, which take 43 base64url characters without padding.
  ASSERT_EQ(text.size(), 43u);
  struct Case {
    std::string address;
    bool ok;
    std::string url;
    bool keyed;
  };
  const Case cases[] = {
      {"http://h/f/index.php", true, "http://h/f/index.php", false},
      {"http://h/f/index.php#key=" + text, true, "http://h/f/index.php", true},
      {"https://h:8443/index.php?x=1#key=" + text, true, "https://h:8443/index.php?x=1", true},
      {"http://h/index.php#key=" + text.substr(1), false, "", false},
      {"http://h/index.php#key=" + text + "=", false, "", false},
      {"http://h/index.php#key=" + text + "A", false, "", false},
      {"http://h/index.php#Key=" + text, false, "", false},
      {"http://h/index.php#", false, "", false},
      {"http://h/index.php#key=" + text + "&x=1", false, "", false},
      {"http://h/index.php#key=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA+", false, "", false},
  };
  // Only a fragment of exactly "key=" and 43 characters yields a key. One character fewer or more,
  // padding, a capital K, an empty fragment, extra parameters and a '+' are refused. An address
  // with no fragment passes with no key, and url never includes the fragment.
  for (const Case& c : cases) {
    std::string url, key, problem;
    bool ok = SplitChannelKey(c.address, url, key, problem);
    EXPECT_EQ(ok, c.ok) << c.address;
    if (!c.ok) {
      // A refused address leaves key empty and explains itself in problem.
      EXPECT_TRUE(key.empty());
      EXPECT_FALSE(problem.empty());
      continue;
    }
    EXPECT_EQ(url, c.url);
    // key is empty exactly when the address had no key fragment.
    EXPECT_EQ(key.empty(), !c.keyed);
    if (c.keyed) {
      EXPECT_EQ(key, raw);
    }
  }
}

}  // namespace
}  // namespace proxy::seal
