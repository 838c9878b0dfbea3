/*
 * Gives each server text its earlier name by checking a short override table before core's names.
 * Loading stays in core, which receives this lookup as a function.
 */
#include "earlier/serverstrings.h"

#include "core/serverstrings.h"

namespace earlier {

namespace {

using core::ServerTextId;

// Override rows over the current names: an earlier name, or "" for none.
struct NameRow {
  ServerTextId id;
  const char* name;
};
// Only differences need a row: an id not listed keeps core's name. An empty name is still a match
// and is returned as it is, so core's name is not used for it.
constexpr NameRow kNameRows[] = {
    {ServerTextId::stOriginalMessageAt, "stOriginalMessage"},
    {ServerTextId::stWhileTalkingTo, "stWhileTalking"},
    {ServerTextId::stWhileMXTo, "stWhileMX"},
    {ServerTextId::stCouldNotConnectHost, "stCouldNotConnect"},
    {ServerTextId::stCouldNotConnectToDNSServer, "stCouldNotConnectToDNS"},
    {ServerTextId::stMaxSizeString, ""},
    {ServerTextId::stWarningDomainSpace, ""},
    {ServerTextId::stWarningDomainSpaceText, ""},
    {ServerTextId::stCouldNotSSLVerify, ""},
};

}  // namespace

const char* EarlierServerTextName(ServerTextId id) {
  for (const NameRow& r : kNameRows)
    if (r.id == id) return r.name;
  return core::ServerTextName(id);
}

void LoadServerStrings(std::string_view configFolder) {
  core::LoadServerStrings(configFolder, EarlierServerTextName);
}

}  // namespace earlier
