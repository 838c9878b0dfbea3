#include "delivery/members.h"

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

}  // namespace delivery
