#include "core/lists.h"

#include "platform/codepage.h"

namespace core {

std::vector<std::string> LowerListItems(std::string_view list) {
  std::vector<std::string> out;
  const std::string lower = platform::AnsiLowerCase(list);
  AnyListItem(lower, [&](std::string item) {
    if (!item.empty()) out.push_back(std::move(item));
    return false;
  });
  return out;
}

}  // namespace core
