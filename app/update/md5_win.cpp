/*
 * HashBytesHex computes one CryptoAPI hash through the given CryptoCalls: acquire a context,
 * create a hash, feed all bytes, read the value, then hex it. Any failure returns empty text, and
 * the owners release whatever was obtained. Md5Text fixes the algorithm and length and shapes the
 * text.
 */
#include "app/update/md5_win.h"

#include "app/update/crypt_handles_win.h"
#include "app/update/digest_hex.h"

Text HashBytesHex(const Bytes& data, int32_t algorithmId, int32_t hashLength, CryptoCalls& crypt) {
  if (hashLength <= 0) return {};
  // Declared first, released last: the context outlives the hash object.
  CryptContext context(crypt);
  // A verify-only context is tried first; if it is refused, the default container is tried.
  if (!crypt.AcquireContext(context.Receive(), nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) &&
      !crypt.AcquireContext(context.Receive(), nullptr, nullptr, PROV_RSA_FULL, 0))
    return {};
  CryptHash hash(crypt);
  if (!crypt.CreateHash(context.Get(), static_cast<ALG_ID>(algorithmId), 0, 0, hash.Receive())) return {};
  if (!crypt.HashData(hash.Get(), reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0))
    return {};
  Bytes value(static_cast<size_t>(hashLength), '\0');
  DWORD length = static_cast<DWORD>(hashLength);
  if (!crypt.GetHashParam(hash.Get(), HP_HASHVAL, reinterpret_cast<BYTE*>(value.data()), &length, 0)) return {};
  // Keeps only the bytes the platform reports written.
  if (length < value.size()) value.resize(length);
  return DigestBytesToHex(value);
}

Text Md5Text(const Bytes& data, bool upperCase, bool short16, CryptoCalls& crypt) {
  return ShapeDigestText(HashBytesHex(data, kCalgMd5, kMd5Length, crypt), upperCase, short16);
}
