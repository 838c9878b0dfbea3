// Member lines of mailing lists: see members.h.
#include "delivery/members.h"

#include <cctype>
#include <cstring>

#include "core/address.h"
#include "core/strings.h"

namespace delivery {

void SplitMemberLine(std::string& line, std::string& rights, bool bare) {
  rights = core::ExtractField(line, 1, ';');
  line = core::ExtractField(line, 0, ';');
  if (bare) line = core::NormalizeAddress(line, true);
}

bool MemberHasRight(std::string_view rights, int32_t bit, int32_t defaultRights) {
  int32_t r = core::StrToNum(rights);
  if (r == 0) r = defaultRights;
  if (r == 0) r = kRightReceive | kRightPost;
  return (r & bit) != 0;
}

void SplitDatabaseMemberSpec(std::string_view memberText, std::string& connection, std::string& table) {
  const std::string first = core::ExtractField(memberText, 0, ';', false, true);
  const std::string third = core::ExtractField(memberText, 2, ';', false, true);
  // Items split without trimming the item itself; the fields are the
  // comma-separated pieces as written.
  auto piece = [](const std::string& s, int i) {
    size_t start = 0;
    for (int n = 0; n < i; ++n) {
      const size_t comma = s.find(',', start);
      if (comma == std::string::npos) return std::string();
      start = comma + 1;
    }
    const size_t end = s.find(',', start);
    return s.substr(start, end == std::string::npos ? std::string::npos : end - start);
  };
  connection = piece(first, 0) + ";" + piece(first, 1) + ";" + piece(first, 2) + ";" +
               piece(third, 0) + ";" + piece(third, 1);
  table = piece(first, 3);
}

namespace {

bool IsAtext(unsigned char ch) {
  return std::isalnum(ch) || (ch != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", ch) != nullptr) || ch >= 0x80;
}

// A dot-atom: atoms of atext joined by single dots.
bool IsDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(s[i]);
    if (ch == '.' ? s[i + 1] == '.' : !IsAtext(ch)) return false;
  }
  return true;
}

// A quoted string: printable characters between quotes, "\" quoting one.
bool IsQuotedString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(s[i]);
    if (ch < 32 || ch == 127) return false;
    if (ch == '"') return false;
    if (ch == '\\' && ++i + 1 >= s.size()) return false;
  }
  return true;
}

// A host name of labels (letters, digits, "-" not at either end, 8-bit
// characters of international names) or an address literal in brackets.
bool IsDomain(std::string_view s) {
  if (s.size() > 2 && s.front() == '[' && s.back() == ']')
    return s.find_first_of("[]\\", 1) == s.size() - 1;
  if (s.empty() || s.back() == '.') return false;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view label = s.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char ch : label)
      if (!std::isalnum(ch) && ch != '-' && ch < 0x80) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string MemberAddressFault(std::string_view bare) {
  if (bare.empty()) return "no address";
  if (bare.find(';') != std::string_view::npos)
    return "\";\" separates the fields of a member line and cannot stand in an address";
  for (unsigned char ch : bare)
    if (ch < 32 || ch == 127) return "a line break or control character in the address";
  if (bare.size() > kMaxAddressSize) return "the address is longer than 254 octets";
  const size_t at = bare.rfind('@');
  if (at == std::string_view::npos) return "no \"@\" in the address";
  const std::string_view local = bare.substr(0, at), domain = bare.substr(at + 1);
  if (local.size() > kMaxLocalPartSize) return "the part before \"@\" is longer than 64 octets";
  if (!IsDotAtom(local) && !IsQuotedString(local)) return "the part before \"@\" is not a mailbox name";
  if (!IsDomain(domain)) return "the part after \"@\" is not a domain name";
  return "";
}

int32_t RightsAskedByMail(int32_t asked, int32_t defaultRights) {
  const int32_t known = kRightReceive | kRightPost | kRightDigest | kRightNone;
  const int32_t given = defaultRights != 0 ? defaultRights : kRightReceive | kRightPost;
  int32_t rights = asked & known;
  // Receiving and the digest are the member's own choice (the mode and
  // vacation commands change them); posting is a right the list gives.
  if ((given & kRightPost) == 0) rights &= ~kRightPost;
  return rights;
}

}  // namespace delivery
