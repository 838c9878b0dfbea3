// The URI list of a message as "uri" rules read it: every link of the
// body text in its written (raw) form and in the cooked forms SpamAssassin
// derives from it, so a rule sees both the escapes a sender wrote and the
// host a browser would reach.
//
// Cooking a link (CookedSAUris) follows SpamAssassin's URI canonicaliser:
// backslashes become slashes; "http:host" gets its "//"; %-escapes of
// printable characters are decoded (controls, blanks, bytes above 126 and
// delimiters stay escaped); "&#NN;" entities of printable characters are
// decoded; user information, default ports, control characters and
// trailing punctuation of the host are dropped; a numeric host (decimal
// "3325256711", hexadecimal "0xCB007109", or four dotted parts each
// decimal, octal "0313" or hexadecimal "0x71") becomes a dotted address;
// a one-label host "http://name" also gives "http://www.name.com"; a link
// holding another "http" link gives that one too (cooked in turn).
//
// Bounds: a link is at most kSAUriMaxLength bytes, a body gives at most
// kSAUriMaxLinks links and a list of at most kSAUriMaxListBytes, one link
// at most kSAUriMaxForms forms, and the text is searched once, so a
// message never makes unbounded work. Pure functions, no state.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace antispam {

inline constexpr size_t kSAUriMaxLength = 2048;
inline constexpr size_t kSAUriMaxLinks = 4096;
inline constexpr size_t kSAUriMaxForms = 64;
inline constexpr size_t kSAUriMaxListBytes = 1 << 20;

// The link and every cooked form that differs from it (each once, the
// link first). A "mailto:" link is given back alone.
std::vector<std::string> CookedSAUris(std::string_view link);

// The URI list of a body text: each link found after "http://",
// "https://", "ftp://" (any case) or "mailto:", with its cooked forms,
// each form once, one a line (LF-terminated). A link ends before a blank,
// a control character, or one of ><"`{}[]|; text after a ")" with no "("
// before it and trailing punctuation are not part of it. Without any
// link, a bare "www." host of the text is listed as "http://host".
std::string ExtractSAUris(std::string_view text);

}  // namespace antispam
