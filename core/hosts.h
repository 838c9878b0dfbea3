// Host, URL and IPv4 pattern helpers shared by the configuration and the
// protocol code. All are pure functions of their arguments and safe on any
// thread. Host and URL results are cut to 255 characters.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace core {

// Splits "host:port", "address:port" or "[ipv6]:port" (trimmed). A name that
// LooksLikeHostName goes to host, anything else (also a name ending in a
// digit) to ip; port is the number after the first ":" (kept as 16 bits),
// else defaultPort. Always true.
bool SplitHostPort(std::string_view text, uint16_t defaultPort, std::string& ip,
                   std::string& host, uint16_t& port);

// True when the last character is a letter A-Z or a-z; false for "".
bool LooksLikeHostName(std::string_view text);

// The text after the first "//" up to the next "/", without user
// information (everything up to and including the first "@"); the port
// stays. "" for a URL without "//".
std::string GetURLHost(std::string_view url);

// The last two labels of the URL's host ("a.b.c:81/x" gives "b.c"); user
// information before an at sign is skipped.
std::string GetURLDomain(std::string_view url);

// Resolves ".." segments of a URL path ("/a/b/../c" gives "/a/c").
std::string ResolveDotSegments(std::string_view path);

// The first link of text that starts with prefix ("" means "http://"),
// found in the lower-cased text, or the link starting at position (1-based)
// when that is not 0. Without fullURL the link ends before a blank, '"' or
// "/" after the prefix (scheme and host only); with it before LF, blank, '"'
// or "<". The link is trimmed and URL-decoded (plus signs become blanks).
std::string ExtractURL(std::string_view text, std::string_view prefix, int position,
                       bool fullURL);

// Percent-encodes every byte except "-", ".", "/", "_", digits and ASCII
// letters, with upper-case hexadecimal digits.
std::string URLEncode(std::string_view text);

// Unless keepPlus, "+" becomes a blank; then every "%" followed by two
// characters becomes the byte HexToInt gives for them, in one pass (a
// decoded "%" is not decoded again). A "%" with fewer than two characters
// after it stays as it is.
std::string URLDecode(std::string_view text, bool keepPlus);

// Matches an IPv4 address against an access-list pattern: an exact address,
// a CIDR block "a.b.c.d/n", or four "."-fields each a number, "*" or an
// inclusive range "a-b".
bool MatchIPPattern(std::string_view ip, std::string_view pattern);

// (a << 24) + (b << 16) + (c << 8) + d of the four "."-fields read with
// StrToNum; not range-checked (wraps at 32 bits); missing fields count 0.
uint32_t IPToLongWord(std::string_view ip);

// Whether ip lies in the block of network with the given prefix length. The
// host bits of network are masked off ("10.0.0.7"/24 holds 10.0.0.5); a
// prefix of 0 holds every address; a prefix below 0 or above 32 holds none.
// Masking is a deliberate mend: comparing against the network as written
// gave a block shifted across its boundary (10.0.0.7-10.0.1.6) that wrapped
// past 255.255.255.255 and then held nothing.
bool IsIPInSubnet(std::string_view ip, std::string_view network, int bits);

}  // namespace core
