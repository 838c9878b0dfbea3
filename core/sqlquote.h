// SQL text quoting for the few statements the system builds as text (the
// database layer itself binds its values): a value placed between single
// quotes has each of its own quotes doubled.
#pragma once
#include <string>
#include <string_view>

namespace core {

// Every "'" doubled; no quotes added around the text.
std::string EscapeSQLQuotes(std::string_view s);

}  // namespace core
