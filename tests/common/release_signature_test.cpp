// Ed25519 known answers (RFC 8032, section 7.1) and the checks of the signed
// channel list and the signed release manifest, tried as an attacker would:
// changed bytes, other keys, the old format, and stale files (expired, or a
// serial below the highest accepted).
#include <gtest/gtest.h>

#include "common/freshness_record.h"
#include "common/hex.h"
#include "common/release_signature.h"
#include "tests/support/release_signer.h"

// Readable results in failure messages.
void PrintTo(ReleaseCheck check, std::ostream* out) {
  // The names are listed in the order of the enum's values, since the value is used directly as
  // the index.
  static const char* const kNames[] = {"kVerified",     "kMissingSignature", "kInvalidSignature", "kExpired",
                                       "kOlderSerial",  "kWrongLength",      "kWrongDigest",      "kReleaseMismatch",
                                       "kOlderRelease", "kSameRelease"};
  *out << kNames[static_cast<int>(check)];
}
// Five names, in the same order as ListCheck's values.
void PrintTo(ListCheck check, std::ostream* out) {
  static const char* const kNames[] = {"kVerified", "kMissingSignature", "kInvalidSignature", "kExpired",
                                       "kOlderSerial"};
  *out << kNames[static_cast<int>(check)];
}

namespace {

// Reads pairs of hex digits; an odd final digit is dropped, and a non-hex pair makes std::stoi
// throw.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(Text(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Used only with constants expected to parse, so value() is called without a check.
ReleaseKey KeyFromHex(std::string_view hex) { return ParseReleaseKey(hex).value(); }

// All three fields hold hex text: the public key, the message (possibly empty) and the 64-byte
// signature.
struct Rfc8032Case {
  const char* name;
  const char* publicKey;
  const char* message;
  const char* signature;
};

// Each signature is split across adjacent literals, which the compiler joins into one string of
// 128 hex digits.
const Rfc8032Case kRfc8032[] = {
    {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "55"
     "141438e7a100b"},
    {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb"
     "00"
     "d291612bb0c00"},
    {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc"
     "02"
     "7beceea1ec40a"},
};

TEST(Ed25519, Rfc8032VectorsVerifyAndAnyFlippedBitFails) {
  for (const Rfc8032Case& c : kRfc8032) {
    SCOPED_TRACE(c.name);
    const ReleaseKey key = KeyFromHex(c.publicKey);
    const Bytes message = FromHex(c.message), signature = FromHex(c.signature);
    // 128 hex digits give 64 bytes.
    ASSERT_EQ(signature.size(), 64u);
    EXPECT_TRUE(VerifyEd25519(message, signature, key));

    // An Ed25519 signature is R followed by S, 32 bytes each. Flipping the low bit of the first
    // and last byte of each half covers both parts.
    for (size_t i : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
      Bytes changed = signature;
      changed[i] ^= 0x01;
      EXPECT_FALSE(VerifyEd25519(message, changed, key)) << "signature byte " << i;
    }
    // A key that differs by one bit in byte 5 must not verify the signature.
    ReleaseKey otherKey = key;
    otherKey[5] ^= 0x80;
    EXPECT_FALSE(VerifyEd25519(message, signature, otherKey));
    // One byte appended to the message breaks verification.
    EXPECT_FALSE(VerifyEd25519(message + "x", signature, key));
    // TEST 1 signs the empty message, so it has no first byte to flip.
    if (!message.empty()) {
      Bytes changed = message;
      changed[0] ^= 0x01;
      EXPECT_FALSE(VerifyEd25519(changed, signature, key));
    }
    // A 63-byte signature is refused by its length alone.
    EXPECT_FALSE(VerifyEd25519(message, signature.substr(0, 63), key));
  }
}

TEST(Sha256, KnownAnswers) {
  // FIPS 180-2 examples.
  const Sha256Digest empty = Sha256Of("");
  const Sha256Digest abc = Sha256Of("abc");
  // The digest array is copied into Bytes so it can be compared with the hex-decoded expectation.
  EXPECT_EQ(Bytes(empty.begin(), empty.end()),
            FromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_EQ(Bytes(abc.begin(), abc.end()), FromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(ReleaseKeyFile, HexDigitsWithAnOptionalLineEnd) {
  const char* hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  // 64 hex digits give the 32-byte key, and one LF or CRLF may follow.
  EXPECT_TRUE(ParseReleaseKey(hex));
  EXPECT_TRUE(ParseReleaseKey(Text(hex) + "\n"));
  EXPECT_TRUE(ParseReleaseKey(Text(hex) + "\r\n"));
  // 62 digits are too short, 66 too long, a non-hex pair is refused, and so is the empty text.
  EXPECT_FALSE(ParseReleaseKey(Text(hex).substr(2)));
  EXPECT_FALSE(ParseReleaseKey(Text(hex) + "00"));
  EXPECT_FALSE(ParseReleaseKey("zz" + Text(hex).substr(2)));
  EXPECT_FALSE(ParseReleaseKey(""));
}

TEST(ReleaseNumbers, FourPartsComparedInOrder) {
  EXPECT_EQ(ReleaseNumberText(ParseReleaseNumber("2023.10.24.1").value()), "2023.10.24.1");
  // 65535 parses but 65536 does not, so each part must fit in 16 bits.
  EXPECT_EQ(ReleaseNumberText(ParseReleaseNumber("65535.0.0.0").value()), "65535.0.0.0");
  // Refused forms: three or five parts, an empty part, a trailing dot, out-of-range values, a
  // leading zero, a sign, a trailing blank and letters.
  for (const char* bad :
       {"", "1.2.3", "1.2.3.4.5", "1..2.3", "1.2.3.", "65536.0.0.0", "01.2.3.4", "-1.2.3.4", "1.2.3.4 ", "a.b.c.d"})
    EXPECT_FALSE(ParseReleaseNumber(bad)) << '"' << bad << '"';
  const auto n = [](const char* t) { return ParseReleaseNumber(t).value(); };
  EXPECT_LT(n("2023.10.24.0"), n("2023.10.24.1"));
  EXPECT_LT(n("1.9.9.9"), n("2.0.0.0"));
  EXPECT_LT(n("1.2.9.0"), n("1.10.0.0"));  // parts are numbers, not text
  EXPECT_EQ(n("1.2.3.4"), n("1.2.3.4"));
}

TEST(ManifestTexts, OneCanonicalFormEach) {
  // The first field is the serial and the second the expiry time, as the expected text shows.
  const Freshness freshness{1765580000, 1768172000};
  const ReleaseManifest release{1234, Sha256Of("abc"), ParseReleaseNumber("2023.10.24.1").value(), freshness};
  // The text must match exactly, including the header line, the order of fields, lower-case hex
  // and the final LF, because this text is what gets signed.
  EXPECT_EQ(ManifestText(release),
            "Corvalen update.exe v2\n"
            "serial 1765580000\n"
            "expires 1768172000\n"
            "length 1234\n"
            "sha256 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
            "release 2023.10.24.1\n");
  // The list manifest has the same layout without a release line.
  EXPECT_EQ(ListManifestText(ListManifest{3, Sha256Of("abc"), freshness}),
            "Corvalen list.txt v2\n"
            "serial 1765580000\n"
            "expires 1768172000\n"
            "length 3\n"
            "sha256 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n");
}

// The check's clock: a fixed moment, so that the freshness cases are exact.
constexpr int64_t kNow = 1765580000;
// The serial is one minute before the check's clock, and the file expires 30 days (2592000 s)
// after it.
constexpr Freshness kFresh{kNow - 60, kNow + 30 * 24 * 3600};
// The bar holds the check's clock and the highest serial accepted so far. With 0 accepted, any
// serial passes, so only the signature and expiry can decide.
constexpr FreshnessBar kAnyBar{kNow, 0};

// Only the first occurrence is replaced. If the text is missing, the test fails and the input
// comes back unchanged.
Bytes Replaced(Bytes text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, Bytes::npos) << from;
  if (at != Bytes::npos) text.replace(at, from.size(), to);
  return text;
}

class SignedFiles : public testing::Test {
 protected:
  // Two signers built from different arguments. Every case expects the stranger's signatures to
  // fail, so their keys must differ.
  TestReleaseSigner maker{7};
  TestReleaseSigner stranger{8};
  const Bytes list =
      "美国|http://192.0.2.10/index.php|甲|每天1G|快<BR>\r\n日本|http://192.0.2.20/index.php|乙|不限|中<BR>\r\n";
  // The program is 2 + 70000 + 11 = 70013 bytes, the length edited below.
  const Bytes program = "MZ" + Bytes(70000, '\x90') + "new program";
  const ReleaseNumber installed = ParseReleaseNumber("2023.10.24.0").value();
  const ReleaseNumber next = ParseReleaseNumber("2023.10.24.1").value();
  // Ordered older < installed < next.
  const ReleaseNumber older = ParseReleaseNumber("2023.10.23.9").value();
};

TEST_F(SignedFiles, ChannelListVerifiesOnlyAsSigned) {
  const Bytes good = maker.ListSignatureFile(list, kFresh);
  Bytes changedList = list;
  // A one-bit change in the middle of the list.
  changedList[20] ^= 0x01;
  Bytes changedSignature = good;
  // The character 10 from the end becomes a different hex digit: 'b' if it was 'a', otherwise 'a'.
  changedSignature[good.size() - 10] = changedSignature[good.size() - 10] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    Bytes list, signatureFile;
    ListCheck expected;
  };
  // Everything but the untouched file must be refused. This includes a signature of the old v1
  // text, a v1 header, the raw list, a release's signature file and a valid signature behind 5000
  // blank lines, so the size of the signature file is bounded. The missing final line end is still
  // accepted.
  const Case cases[] = {
      {"as signed", list, good, ListCheck::kVerified},
      {"without the final line end", list, good.substr(0, good.size() - 1), ListCheck::kVerified},
      {"one byte of the list changed", changedList, good, ListCheck::kInvalidSignature},
      {"a line appended to the list", list + "evil|http://203.0.113.9/|x|x|x<BR>", good, ListCheck::kInvalidSignature},
      {"the list cut short", list.substr(0, list.size() / 2), good, ListCheck::kInvalidSignature},
      {"one digit of the signature changed", list, changedSignature, ListCheck::kInvalidSignature},
      {"no signature file", list, "", ListCheck::kMissingSignature},
      {"signed by another key", list, stranger.ListSignatureFile(list, kFresh), ListCheck::kInvalidSignature},
      {"the old format (context and list, no serial, no expiry)", list,
       maker.SignatureLine("Corvalen list.txt v1\n" + list), ListCheck::kInvalidSignature},
      {"an old-format header over a new manifest", list,
       maker.Signed(Replaced(ListManifestText({list.size(), Sha256Of(list), kFresh}), "v2", "v1")),
       ListCheck::kInvalidSignature},
      {"the raw list signed", list, maker.SignatureLine(list), ListCheck::kInvalidSignature},
      {"a release's signature file", list, maker.ReleaseSignatureFile(list, {}, kFresh), ListCheck::kInvalidSignature},
      {"an error page as signature", list, "<html>404</html>", ListCheck::kInvalidSignature},
      {"a signature line cut short", list, good.substr(0, good.size() - 20), ListCheck::kInvalidSignature},
      {"an oversized signature file", list, Bytes(5000, '\n') + good, ListCheck::kInvalidSignature},
  };
  // kAnyBar keeps freshness out of every verdict here.
  for (const Case& c : cases)
    EXPECT_EQ(CheckChannelList(c.list, c.signatureFile, maker.PublicKey(), kAnyBar), c.expected) << c.name;
}

// Serial and expiry are signed: edited after signing, the file is invalid,
// whichever way the edit would help an attacker.
TEST_F(SignedFiles, SerialAndExpiryCannotBeEditedAfterSigning) {
  // The expiry is kNow + 100 = 1765580100, the number the edits below change.
  const Freshness freshness{1765000000, kNow + 100};
  const Bytes listFile = maker.ListSignatureFile(list, freshness);
  const Bytes releaseFile = maker.ReleaseSignatureFile(program, next, freshness);
  const std::pair<const char*, const char*> edits[] = {
      {"serial 1765000000", "serial 1765999999"},     // raised above what was accepted
      {"serial 1765000000", "serial 1765000000 "},    // a blank appended
      {"expires 1765580100", "expires 1865580100"},   // an expired file made fresh
      {"expires 1765580100", "expires 01765580100"},  // the same number, another form
  };
  // Every edit, even one that keeps the same number in another form, must give an invalid
  // signature rather than a stale-file verdict. This shows the signature covers the exact text and
  // is checked before serial or expiry are read.
  for (const auto& [from, to] : edits) {
    SCOPED_TRACE(to);
    EXPECT_EQ(CheckChannelList(list, Replaced(listFile, from, to), maker.PublicKey(), kAnyBar),
              ListCheck::kInvalidSignature);
    EXPECT_EQ(CheckRelease(program, Replaced(releaseFile, from, to), maker.PublicKey(), next, installed, kAnyBar),
              ReleaseCheck::kInvalidSignature);
  }
}

// Expiry against the clock and the serial against the highest accepted, for
// both kinds of file: the same rule.
TEST_F(SignedFiles, StaleFilesAreRefusedFreshOnesAccepted) {
  // The highest serial accepted so far, and an expiry one hour after the check's clock.
  constexpr uint64_t kAccepted = 1765000000;
  constexpr int64_t kExpires = kNow + 3600;
  struct Case {
    const char* name;
    Freshness freshness;
    FreshnessBar bar;
    ListCheck list;
    ReleaseCheck release;
  };
  // An equal serial passes, so the same file can be checked again. At the expiry second the file
  // is already expired, so a file is fresh only while the clock is below its expiry. When a file
  // is both expired and lower, expiry is reported. The largest values must not overflow the
  // comparisons.
  const Case cases[] = {
      {"higher serial", {kAccepted + 1, kExpires}, {kNow, kAccepted}, ListCheck::kVerified, ReleaseCheck::kVerified},
      {"equal serial (the same file again)",
       {kAccepted, kExpires},
       {kNow, kAccepted},
       ListCheck::kVerified,
       ReleaseCheck::kVerified},
      {"lower serial",
       {kAccepted - 1, kExpires},
       {kNow, kAccepted},
       ListCheck::kOlderSerial,
       ReleaseCheck::kOlderSerial},
      {"serial 0 with none accepted", {0, kExpires}, {kNow, 0}, ListCheck::kVerified, ReleaseCheck::kVerified},
      {"one second before the expiry",
       {kAccepted, kExpires},
       {kExpires - 1, kAccepted},
       ListCheck::kVerified,
       ReleaseCheck::kVerified},
      {"at the expiry", {kAccepted, kExpires}, {kExpires, kAccepted}, ListCheck::kExpired, ReleaseCheck::kExpired},
      {"long expired",
       {kAccepted, kExpires},
       {kExpires + 86400 * 365, kAccepted},
       ListCheck::kExpired,
       ReleaseCheck::kExpired},
      {"expired and lower",
       {kAccepted - 1, kExpires},
       {kExpires, kAccepted},
       ListCheck::kExpired,
       ReleaseCheck::kExpired},
      {"the largest numbers",
       {UINT64_MAX, INT64_MAX},
       {kNow, UINT64_MAX},
       ListCheck::kVerified,
       ReleaseCheck::kVerified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled by the check; compared only when the list verifies.
    ListManifest listManifest;
    EXPECT_EQ(
        CheckChannelList(list, maker.ListSignatureFile(list, c.freshness), maker.PublicKey(), c.bar, &listManifest),
        c.list);
    if (c.list == ListCheck::kVerified) {
      EXPECT_EQ(listManifest.freshness, c.freshness);
    }
    const Bytes releaseFile = maker.ReleaseSignatureFile(program, next, c.freshness);
    EXPECT_EQ(CheckRelease(program, releaseFile, maker.PublicKey(), next, installed, c.bar), c.release);
    // An offer is judged by the same freshness rules as the release itself.
    EXPECT_EQ(CheckReleaseOffer(releaseFile, maker.PublicKey(), c.bar, installed), c.release);
  }
}

TEST_F(SignedFiles, ReleaseVerifiesOnlyForTheSignedFileAndNoOlderRelease) {
  const Bytes good = maker.ReleaseSignatureFile(program, next, kFresh);

  Bytes changedProgram = program;
  // The length still matches, so only the digest can catch this.
  changedProgram[5000] ^= 0x01;
  Bytes longer = program + "x";
  // The manifest edited after signing: a higher release number, a length that
  // admits an appended tail.
  const Bytes editedRelease = Replaced(good, "release 2023.10.24.1", "release 2023.10.24.9");
  // The edited length equals the longer file's length, so only the signature can refuse it.
  const Bytes editedLength = Replaced(good, "length 70013", "length 70014");
  // What the maker signed before serials and expiry existed.
  const Text oldManifest =
      ConcatText("Corvalen update.exe v1\nlength ", std::to_string(program.size()), "\nsha256 ",
                 HexEncode(std::string_view(reinterpret_cast<const char*>(Sha256Of(program).data()), 32)),
                 "\nrelease 2023.10.24.1\n");

  struct Case {
    const char* name;
    Bytes file, signatureFile;
    ReleaseNumber own;
    ReleaseCheck expected;
  };
  // Several verdicts fix the order of the checks. "Length changed after signing" gives an invalid
  // signature, not a wrong digest, so the signature comes before the digest, and a short file
  // reports length before digest. A release equal to the installed one is accepted here, unlike an
  // offer. The file's own release number must equal the signed one.
  const Case cases[] = {
      {"as signed", program, good, next, ReleaseCheck::kVerified},
      {"the same release again", program, maker.ReleaseSignatureFile(program, installed, kFresh), installed,
       ReleaseCheck::kVerified},
      {"one byte of the program changed", changedProgram, good, next, ReleaseCheck::kWrongDigest},
      {"a byte appended", longer, good, next, ReleaseCheck::kWrongLength},
      {"cut short", program.substr(0, 1000), good, next, ReleaseCheck::kWrongLength},
      {"no signature file", program, "", next, ReleaseCheck::kMissingSignature},
      {"signed by another key", program, stranger.ReleaseSignatureFile(program, next, kFresh), next,
       ReleaseCheck::kInvalidSignature},
      {"release number raised after signing", program, editedRelease, next, ReleaseCheck::kInvalidSignature},
      {"length changed after signing", longer, editedLength, next, ReleaseCheck::kInvalidSignature},
      {"the old format, properly signed", program, maker.Signed(oldManifest), next, ReleaseCheck::kInvalidSignature},
      {"the list's signature offered", program, maker.ListSignatureFile(program, kFresh), next,
       ReleaseCheck::kInvalidSignature},
      {"an older release, properly signed", program, maker.ReleaseSignatureFile(program, older, kFresh), older,
       ReleaseCheck::kOlderRelease},
      {"the file's own version is not the signed one", program, good, installed, ReleaseCheck::kReleaseMismatch},
      {"an error page as signature", program, "<html>404</html>", next, ReleaseCheck::kInvalidSignature},
  };
  for (const Case& c : cases) {
    ReleaseManifest manifest;
    // The manifest is passed in every case, so filling it must not change the verdict.
    EXPECT_EQ(CheckRelease(c.file, c.signatureFile, maker.PublicKey(), c.own, installed, kAnyBar, &manifest),
              c.expected)
        << c.name;
  }
  // After verification, the manifest carries the signed length, release number and freshness.
  ReleaseManifest manifest;
  ASSERT_EQ(CheckRelease(program, good, maker.PublicKey(), next, installed, kAnyBar, &manifest),
            ReleaseCheck::kVerified);
  EXPECT_EQ(manifest.length, program.size());
  EXPECT_EQ(manifest.release, next);
  EXPECT_EQ(manifest.freshness, kFresh);
}

// "更新" offers what the Updater would install, and only a newer release.
TEST_F(SignedFiles, AnOfferNeedsAValidFreshSignatureOfANewerRelease) {
  struct Case {
    const char* name;
    Bytes signatureFile;
    ReleaseCheck expected;
  };
  // The running release is kSameRelease, not kVerified. The expired case ends exactly at kNow,
  // which the "at the expiry" rule counts as expired.
  const Case cases[] = {
      {"a newer release", maker.ReleaseSignatureFile(program, next, kFresh), ReleaseCheck::kVerified},
      {"the running release", maker.ReleaseSignatureFile(program, installed, kFresh), ReleaseCheck::kSameRelease},
      {"an older release", maker.ReleaseSignatureFile(program, older, kFresh), ReleaseCheck::kOlderRelease},
      {"no signature file", "", ReleaseCheck::kMissingSignature},
      {"another key's", stranger.ReleaseSignatureFile(program, next, kFresh), ReleaseCheck::kInvalidSignature},
      {"expired", maker.ReleaseSignatureFile(program, next, {kNow - 60, kNow}), ReleaseCheck::kExpired},
  };
  for (const Case& c : cases) {
    ReleaseManifest manifest;
    EXPECT_EQ(CheckReleaseOffer(c.signatureFile, maker.PublicKey(), kAnyBar, installed, &manifest), c.expected)
        << c.name;
    // Only a verified offer's manifest is compared.
    if (c.expected == ReleaseCheck::kVerified) {
      EXPECT_EQ(manifest.release, next);
    }
  }
}

TEST(SerialFile, OneDecimalNumberAndALineEnd) {
  EXPECT_EQ(SerialFileText(1765580000), "1765580000\n");
  // The largest serial round-trips through its text.
  EXPECT_EQ(ParseSerialFile(SerialFileText(UINT64_MAX)), UINT64_MAX);
  // CRLF is accepted, and a missing line end is too.
  EXPECT_EQ(ParseSerialFile("42\r\n"), 42u);
  EXPECT_EQ(ParseSerialFile("0"), 0u);
  // Refused: empty text, a bare line end, either sign, a leading zero, two numbers,
  // 18446744073709551616 (one more than UINT64_MAX), trailing letters and a leading blank.
  for (const char* bad : {"", "\n", "-1\n", "+1\n", "042\n", "1 2\n", "18446744073709551616\n", "12a\n", " 12\n"})
    EXPECT_FALSE(ParseSerialFile(bad)) << '"' << bad << '"';
}

}  // namespace
