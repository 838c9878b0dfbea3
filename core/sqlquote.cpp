/*
 * Doubles each single quote in one pass, so O'Hara becomes O''Hara.
 */
#include "core/sqlquote.h"

namespace core {

std::string EscapeSQLQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

}  // namespace core
