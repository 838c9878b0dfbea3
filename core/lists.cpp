/*
 * Splits, searches and normalises separated lists held in one text. Lower-casing is done on the
 * whole text before it is split or searched, so items need no conversion of their own.
 */
#include "core/lists.h"

#include "platform/codepage.h"

namespace core {

std::vector<std::string> LowerListItems(std::string_view list) {
  std::vector<std::string> out;
  const std::string lower = platform::AnsiLowerCase(list);
  AnyListItem(lower, [&](std::string item) {
    if (!item.empty()) out.push_back(std::move(item));
    // Answering false keeps the walk going to the last item.
    return false;
  });
  return out;
}


std::string FirstListItem(std::string_view list) {
  size_t p = list.find(';');
  return std::string(p == std::string_view::npos ? list : list.substr(0, p));
}

bool FindListItemInText(std::string_view itemsIn, std::string_view textIn, bool caseSensitive,
                        char sep, bool wholeWord) {
  std::string items(itemsIn), text(textIn);
  if (!caseSensitive) {
    items = platform::AnsiLowerCase(items);
    text = platform::AnsiLowerCase(text);
  }
  if (items.find(sep) == std::string::npos)
    return FindSubstring(items, text, 1, 0, wholeWord) > 0;
  // The added separator lets the loop handle the last item like the others; an empty item is
  // searched for too.
  items += sep;
  size_t start = 0;
  for (size_t p = items.find(sep); p != std::string::npos; p = items.find(sep, start)) {
    std::string item = Trim(std::string_view(items).substr(start, p - start));
    if (FindSubstring(item, text, 1, 0, wholeWord) > 0) return true;
    start = p + 1;
  }
  return false;
}

std::string NormalizeItemList(std::string_view s) {
  std::string t = Trim(s);
  if (t.find_first_of(", ") == std::string::npos) return t;
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    // Inner spaces go as well: "a b, c" becomes "ab;c".
    if (c == ' ') continue;
    out += c == ',' ? ';' : c;
  }
  return out;
}

}  // namespace core
