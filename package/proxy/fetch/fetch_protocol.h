// The constants of the fetch protocol that the fetch server shares
// (fetchserver/index.php names the same ones CFP_*; README.md there
// describes the protocol). tests/fetchserver/ProtocolConstantsTest.php reads
// both files and holds the two sides together. Portable.
#pragma once

#include <cstddef>
#include <string_view>

namespace proxy {

// The POST to the fetch server: an envelope (CFP/1) or a sealed one (CFP/2).
inline constexpr std::string_view kEnvelopeContentType = "application/x-corvalen-fetch";
inline constexpr std::string_view kSealedContentType = "application/x-corvalen-sealed";
inline constexpr std::string_view kEnvelopeVersion = "CFP/1";
// The field of an unsealed answer saying whose it is: ok, refused or error.
inline constexpr std::string_view kFetchMarkerField = "X-Corvalen-Fetch";
// Hex digits of the HMAC-SHA256 that ends a signed envelope.
inline constexpr size_t kMacHexLength = 64;
// Limits of any HTTP head, the browser's and the target's as the fetch
// server passes it on.
inline constexpr size_t kMaxHead = 64 * 1024;
inline constexpr size_t kMaxHeaderFields = 100;
// Content bytes of a full sealed record, both ways: with the end marker
// exactly 256 KiB, a size class of its own, so full records carry no padding.
inline constexpr size_t kSealedRecordContent = (256u << 10) - 1;
// The answer's cipher on a sealed channel: the envelope's "seal" field
// offers AES-256-GCM (inside the seal, so nobody on the way can take it
// out), and a fetch server that takes the offer answers with this content
// type; every other sealed answer is XChaCha20-Poly1305.
inline constexpr std::string_view kSealOfferField = "seal";
inline constexpr std::string_view kSealAesGcm = "aes-256-gcm";
inline constexpr std::string_view kSealedAesContentType = "application/x-corvalen-sealed; cipher=aes-256-gcm";

}  // namespace proxy
