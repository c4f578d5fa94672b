/*
 * Turns digest bytes into upper-case hex, then sets the case and with short16 keeps characters 9
 * to 24.
 */
#include "app/update/digest_hex.h"

#include "common/hex.h"

Text DigestBytesToHex(std::string_view digest) { return HexEncode(digest, HexLetters::kUpper); }

Text ShapeDigestText(const Text& upperHex, bool upperCase, bool short16) {
  Text h = upperCase ? upperHex : ToLowerAscii(upperHex);
  return short16 ? MidText(h, 9, 16) : h;
}
