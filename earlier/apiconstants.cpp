/*
 * Finds the property names file and resolves a Command to a setting, trying the shared name lookup
 * first and reading the Command as a number only when that lookup throws.
 */
#include "earlier/apiconstants.h"

#include "core/strings.h"
#include "platform/fs.h"
#include "store/apiconstants.h"

namespace earlier {

std::string FindEarlierApiConstantsFile(const std::string& installFolder) {
  const std::string name(store::kApiConstantsName);
  const std::string candidates[] = {
      installFolder + "api\\" + std::string(store::kApiConstantsFolder) + name,
      installFolder + "..\\api\\" + name,
      installFolder + name,
  };
  std::string found;
  // The loop has no break on purpose: a later candidate replaces an earlier one.
  for (const auto& c : candidates)
    if (platform::IsFile(c)) found = c;
  return found;
}

api::ResolvedVariable ResolveEarlierVariable(std::string_view command, bool commandEmptyVariant,
                                             std::optional<api::ValueKind> value,
                                             api::PropFamily family) {
  try {
    return api::ResolveVariable(command, commandEmptyVariant, value, family);
  } catch (const api::PropertyNotFound&) {
    // Only the first character is tested; an empty or non-digit Command rethrows the original
    // exception. "37" with no value gives number 37 of the text kind.
    if (command.empty() || command[0] < '0' || command[0] > '9') throw;
  }
  api::ResolvedVariable r;
  r.number = core::StrToNum(std::string(command.substr(0, api::kPropCommandMax)));
  if (!value || *value == api::ValueKind::Text) r.type = api::kPropText;
  else if (*value == api::ValueKind::Date) r.type = api::kPropDate;
  else r.type = api::kPropInteger;
  return r;
}

}  // namespace earlier
