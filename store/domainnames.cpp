/*
 * Scans a name byte by byte and refuses it at the first disallowed character.
 */
#include "store/domainnames.h"

#include "platform/codepage.h"

namespace store {

bool IsValidDomainName(std::string_view name) {
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(platform::AnsiUpperChar(c));
    if (u >= 127) continue;
    if (c == '-' || c == '.' || c == '[' || c == ']') continue;
    if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z')) continue;
    return false;
  }
  // An empty name gets here too, so IsAcceptableNewDomainName tests for emptiness itself.
  return true;
}

}  // namespace store
