// IP addresses written as text: IPv4 dotted quads and IPv6 literals, turned
// into their bytes in network order. Portable.
#pragma once

#include <string>
#include <string_view>

// Exactly four decimal parts of 0..255 joined by dots, into 4 bytes. A part
// with a leading zero is refused: "010.0.0.1" is 8.0.0.1 to inet_aton and
// 10.0.0.1 to others, so it has no one meaning.
bool ParseIpv4Literal(std::string_view text, std::string& bytes);

// The text form of RFC 4291 (as RFC 3986's IPv6address), into 16 bytes:
// eight groups of 1..4 hex digits, at most one "::" standing for one or more
// zero groups, the last 32 bits possibly as a dotted quad (the rule above).
// No brackets, no zone ("%eth0").
bool ParseIpv6Literal(std::string_view text, std::string& bytes);

// "[" IPv6 literal "]", as URLs, CONNECT targets and Host fields write it.
bool ParseBracketedIpv6(std::string_view text, std::string& bytes);
