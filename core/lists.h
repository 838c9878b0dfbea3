// ";" lists (alias lists, IP lists, access lists): one walk over their
// items for every caller.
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

}  // namespace core
