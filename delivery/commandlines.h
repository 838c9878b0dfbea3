// The command lines of a message sent to a mail-driven account (catalog,
// list server): the first text part of the body, at most `max` characters,
// trimmed, line by line (each trimmed) up to an empty line or a line ".".
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace delivery {

std::vector<std::string> MessageCommandLines(const std::string& messageFile, size_t max);

}  // namespace delivery
