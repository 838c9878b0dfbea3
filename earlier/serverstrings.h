// The earlier build's strings.dat: 74 server-text names instead of the
// current 78. Five texts have older names, four have none (their lines are
// ignored); a current name the earlier build lacks changes nothing.
#pragma once
#include <string_view>

#include "core/servertexts.h"

namespace earlier {

// The earlier strings.dat name of a server text; "" when the earlier build
// has none.
const char* EarlierServerTextName(core::ServerTextId id);

// core::LoadServerStrings with the earlier names.
void LoadServerStrings(std::string_view configFolder);

}  // namespace earlier
