// Lists of items in one text: ";" lists (alias lists, IP lists, access
// lists) with one walk over their items for every caller, their first item,
// and their normal form; and the search of a text for any item of a list.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/strings.h"

namespace core {

// Calls fn(item) for every ";" item of the list, trimmed (core::Trim), and
// stops at the first call that answers true (the answer). The list is taken
// as ending in ";" whether or not it does; empty items are passed too.
template <class Fn>
bool AnyListItem(std::string_view list, Fn&& fn) {
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    if (fn(Trim(list.substr(start, end - start)))) return true;
    start = end + 1;
  }
  return false;
}

// The items of a ";" list lower-cased (code page 1252) and trimmed, empty
// ones left out: the form in which alias lists are compared.
std::vector<std::string> LowerListItems(std::string_view list);

// The text before the first ";" of the list, or the whole list; nothing is
// trimmed.
std::string FirstListItem(std::string_view list);

// Whether any item of `items` (separated by `sep`, each trimmed; or, when it
// holds no separator, the whole text untrimmed) occurs in `text`
// (FindSubstring from the start to the end, whole words when asked).
// Without caseSensitive both are lower-cased first (code page 1252).
bool FindListItemInText(std::string_view items, std::string_view text, bool caseSensitive,
                        char sep, bool wholeWord);

// Trimmed; when it then holds "," or a space, every "," becomes ";" and
// every space is removed.
std::string NormalizeItemList(std::string_view s);

}  // namespace core
