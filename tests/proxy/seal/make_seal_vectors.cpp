// Writes the C++ half of sealed_vectors.txt: fixed keys, the values derived
// from them and messages sealed here. The PHP half is added by
//   php tests/fetchserver/add_php_vectors.php tests/proxy/seal/sealed_vectors.txt
// Run once when the protocol changes; the file is committed.
#include <cstdio>
#include <string>

#include "package/proxy/seal/sealed_exchange.h"
#include "tests/proxy/seal/seal_vectors.h"

using namespace proxy::seal;
using seal_test::ToHex;

// Every failure returns 1 before the first printf, so a failed run writes nothing. Otherwise each
// value line is "name: hex", text values included, which seal_test's Vectors turns back into
// bytes.
int main() {
  std::string channelSecret, ephemeralSecret;
  // Fixed bytes rather than random ones: the channel secret is 0x01 to 0x20 and the ephemeral
  // secret 0x41 to 0x60, so the keys derived from them are the same on every run.
  for (int i = 0; i < 32; ++i) {
    channelSecret.push_back(static_cast<char>(0x01 + i));
    ephemeralSecret.push_back(static_cast<char>(0x41 + i));
  }
  std::string channelPublic;
  PublicKeyOf(channelSecret, channelPublic);
  const std::string requestPlain =
      "CFP/1\r\nmethod: POST\r\nurl: http://example.com/form?q=1\r\ntime: 1765460000\r\n"
      "nonce: 6f1c0e9d2a4b4c7e8d5f1a2b3c4d5e6f\r\nlength: 11\r\nauth: none\r\n"
      "h: Content-Type: text/plain\r\n\r\nhello world";
  const std::string answerLine = "200 ok\r\n";
  const std::string answerHead = "CFP/1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
  const std::string answerBody = "b\r\nhello again0\r\nok\r\n";

  std::string request;
  SealedRequestWriter writer;
  // Start is given the plaintext's full length before any content, and the whole request is then
  // added in one piece.
  if (!writer.Start(channelPublic, ephemeralSecret, requestPlain.size(), request) ||
      !writer.Add(requestPlain.data(), requestPlain.size(), request))
    return 1;
  std::string answer;
  RecordSealer sealer;
  // The answer keys come from the exchange the request started, so the other side derives them
  // from channel_secret and the ephemeral public key.
  sealer.Start(writer.Keys().answer, answer);
  // Three records, the last marked final; the same three are sealed again under the AES-256-GCM
  // key below.
  sealer.Seal(answerLine.data(), answerLine.size(), false, answer);
  sealer.Seal(answerHead.data(), answerHead.size(), false, answer);
  sealer.Seal(answerBody.data(), answerBody.size(), true, answer);
  std::string aesAnswer;
  RecordSealer aesSealer;
  if (!aesSealer.Start(writer.Keys().answerAesGcm, aesAnswer, AnswerCipher::kAes256Gcm)) return 1;
  aesSealer.Seal(answerLine.data(), answerLine.size(), false, aesAnswer);
  aesSealer.Seal(answerHead.data(), answerHead.size(), false, aesAnswer);
  aesSealer.Seal(answerBody.data(), answerBody.size(), true, aesAnswer);

  std::printf(
      "# Known-answer vectors of the sealed fetch protocol (CFP/2), read by the\n"
      "# proxy's tests (seal_test.cpp) and the fetch server's (tests/fetchserver/SealingTest.php).\n"
      "# Fixed keys and what follows from them; then messages sealed by each side,\n"
      "# which the other must open. Made by make_seal_vectors, then\n"
      "# php tests/fetchserver/add_php_vectors.php tests/proxy/seal/sealed_vectors.txt\n");
  std::printf("channel_secret: %s\n", ToHex(channelSecret).c_str());
  std::printf("channel_public: %s\n", ToHex(channelPublic).c_str());
  std::printf("channel_public_base64url: %s\n", ToHex(EncodeKey(channelPublic)).c_str());
  std::printf("ephemeral_secret: %s\n", ToHex(ephemeralSecret).c_str());
  // The ephemeral public key is taken from the first kKeyBytes of the sealed request, where
  // OpenRequest in seal_test also reads it.
  std::printf("ephemeral_public: %s\n", ToHex(request.substr(0, kKeyBytes)).c_str());
  std::printf("request_key: %s\n", ToHex(writer.Keys().request).c_str());
  std::printf("answer_key: %s\n", ToHex(writer.Keys().answer).c_str());
  std::printf("answer_aes_key: %s\n", ToHex(writer.Keys().answerAesGcm).c_str());
  std::printf("request_plain: %s\n", ToHex(requestPlain).c_str());
  std::printf("answer_plain: %s\n", ToHex(answerLine + answerHead + answerBody).c_str());
  std::string sizes;
  // Each pair reads "n=PaddedSize(n)", joined by commas, for 13 sizes; seal_test parses them back
  // and checks each.
  for (size_t n : {0, 1, 255, 256, 257, 1000, 4095, 16384, 16391, 65536, 262143, 1048576, 1048582}) {
    if (!sizes.empty()) sizes += ",";
    sizes += std::to_string(n) + "=" + std::to_string(PaddedSize(n));
  }
  std::printf("padded_sizes: %s\n", ToHex(sizes).c_str());
  std::printf("request_sealed_by_cpp: %s\n", ToHex(request).c_str());
  std::printf("answer_sealed_by_cpp: %s\n", ToHex(answer).c_str());
  std::printf("answer_aes_sealed_by_cpp: %s\n", ToHex(aesAnswer).c_str());
  return 0;
}
