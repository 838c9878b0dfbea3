// The earlier build's property names: the same constants file format and
// lookup (api/propnames.h), found by another rule, and a numeric Command
// that names no property taken as a setting number.
//
// Where the earlier lookup had a fault this one keeps the sound form: a
// Command that names no property and is no number (a mistyped name) is
// refused as in the current build; it was read as setting 0, so a
// SetProperty with a typo overwrote setting 0.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "api/propnames.h"

namespace earlier {

// The constants file of an installation folder (ending with "\"): of
// <install>api\pascal\propnames.pas, <install>..\api\propnames.pas and
// <install>propnames.pas, the last that exists; "" when none does.
std::string FindEarlierApiConstantsFile(const std::string& installFolder);

// As api::ResolveVariable, except that a Command beginning with a digit that
// names no property is that setting number (core::StrToNum), of the text
// kind for getters and, for setters, of the Value's kind (date, text, else
// integer).
api::ResolvedVariable ResolveEarlierVariable(std::string_view command, bool commandEmptyVariant,
                                             std::optional<api::ValueKind> value,
                                             api::PropFamily family);

}  // namespace earlier
