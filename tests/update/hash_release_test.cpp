// HashBytesHex's call sequence with recorders in place of CryptoAPI: the
// context request is retried without CRYPT_VERIFYCONTEXT, and what was obtained
// is released on every path, the hash object first, the context last.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/update/crypto_calls_win.h"
#include "app/update/md5_win.h"

namespace {

// These handle values are handed out by the fake, and later calls compare against them, so a wrong
// handle shows up as a failed expectation or as destroy:wrong or release:wrong.
constexpr HCRYPTPROV kContext = 0x51;
constexpr HCRYPTHASH kHash = 0x73;
// GetHashParam copies these bytes out. Together they cover 0x00, single-nibble bytes and 0xff, and
// the expected text is 00010F107F80ABFF0908070605040302.
const BYTE kValue[16] = {0x00, 0x01, 0x0f, 0x10, 0x7f, 0x80, 0xab, 0xff, 9, 8, 7, 6, 5, 4, 3, 2};

// The script is global so the fake's methods can reach it. It is reset in SetUp and again before
// each case.
struct Script {
  std::vector<std::string> calls;
  // Fails matches names as substrings, so one string can fail several calls: acquire:verify
  // acquire:0 fails both context attempts.
  std::string failing;  // the call that fails ("acquire:verify", "acquire:0", "create", "hash", "get")
  // This is the byte count GetHashParam reports and copies, normally 16.
  DWORD returnedLength = 16;
} script;

bool Fails(const std::string& call) { return script.failing.find(call) != std::string::npos; }

// Records every call in script.calls and fails the ones script.failing names.
class FakeCrypto final : public CryptoCalls {
 public:
  BOOL AcquireContext(HCRYPTPROV* context, LPCSTR container, LPCSTR provider, DWORD type, DWORD flags) override {
    // The first attempt passes CRYPT_VERIFYCONTEXT. Other flag values are recorded by number, so
    // the retry with flags 0 appears as acquire:0.
    const std::string call = flags == CRYPT_VERIFYCONTEXT ? "acquire:verify" : "acquire:" + std::to_string(flags);
    script.calls.push_back(call);
    EXPECT_EQ(container, nullptr);
    EXPECT_EQ(provider, nullptr);
    EXPECT_EQ(type, static_cast<DWORD>(PROV_RSA_FULL));
    if (Fails(call)) return FALSE;
    *context = kContext;
    return TRUE;
  }
  BOOL CreateHash(HCRYPTPROV context, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) override {
    script.calls.push_back("create");
    EXPECT_EQ(context, kContext);
    EXPECT_EQ(algorithm, static_cast<ALG_ID>(CALG_MD5));
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(flags, 0u);
    if (Fails("create")) return FALSE;
    *hash = kHash;
    return TRUE;
  }
  BOOL HashData(HCRYPTHASH hash, const BYTE*, DWORD length, DWORD) override {
    // The input length is recorded, so abc traces as hash:3 and an empty input as hash:0.
    script.calls.push_back("hash:" + std::to_string(length));
    EXPECT_EQ(hash, kHash);
    return !Fails("hash");
  }
  BOOL GetHashParam(HCRYPTHASH hash, DWORD param, BYTE* buffer, DWORD* length, DWORD) override {
    script.calls.push_back("get");
    EXPECT_EQ(hash, kHash);
    EXPECT_EQ(param, static_cast<DWORD>(HP_HASHVAL));
    // HashBytesHex must offer the buffer size it was given as its third argument.
    EXPECT_EQ(*length, 16u);
    if (Fails("get")) return FALSE;
    // Copying and reporting fewer than 16 bytes lets a test imitate a platform that returns a
    // short value.
    memcpy(buffer, kValue, script.returnedLength);
    *length = script.returnedLength;
    return TRUE;
  }
  BOOL DestroyHash(HCRYPTHASH hash) override {
    script.calls.push_back(hash == kHash ? "destroy" : "destroy:wrong");
    return TRUE;
  }
  BOOL ReleaseContext(HCRYPTPROV context, DWORD) override {
    script.calls.push_back(context == kContext ? "release" : "release:wrong");
    return TRUE;
  }
};

class HashCallsTest : public testing::Test {
 protected:
  // The script is cleared so calls and failures from an earlier test cannot leak into this one.
  void SetUp() override { script = {}; }
  FakeCrypto crypto_;
};

using Calls = std::vector<std::string>;

// A failed create is followed only by release, because no hash object exists. A failed hash skips
// get but still destroys the hash and then releases the context. When both context attempts fail,
// nothing is released.
TEST_F(HashCallsTest, EveryPathReleasesWhatItObtainedInReverseOrder) {
  struct Case {
    const char* failing;
    Calls calls;
    bool hexExpected;
  };
  const Case cases[] = {
      {"", {"acquire:verify", "create", "hash:3", "get", "destroy", "release"}, true},
      {"acquire:verify", {"acquire:verify", "acquire:0", "create", "hash:3", "get", "destroy", "release"}, true},
      {"acquire:verify acquire:0", {"acquire:verify", "acquire:0"}, false},
      {"create", {"acquire:verify", "create", "release"}, false},
      {"hash", {"acquire:verify", "create", "hash:3", "destroy", "release"}, false},
      {"get", {"acquire:verify", "create", "hash:3", "get", "destroy", "release"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("failing: ") + c.failing);
    script = {};
    script.failing = c.failing;
    const Text result = HashBytesHex("abc", CALG_MD5, 16, crypto_);
    EXPECT_EQ(script.calls, c.calls);
    // Any failing call makes the result empty text.
    EXPECT_EQ(result, c.hexExpected ? "00010F107F80ABFF0908070605040302" : "");
  }
}

// With 4 bytes reported, only 00 01 0F 10 are converted, giving 8 characters. The text length
// follows the count the platform reports, not the 16 requested.
TEST_F(HashCallsTest, FewerBytesFromThePlatformGiveAShorterText) {
  script.returnedLength = 4;
  EXPECT_EQ(HashBytesHex("", CALG_MD5, 16, crypto_), "00010F10");
  EXPECT_EQ(script.calls, (Calls{"acquire:verify", "create", "hash:0", "get", "destroy", "release"}));
}

}  // namespace
