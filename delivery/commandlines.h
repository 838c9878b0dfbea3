// The command lines of a message sent to a mail-driven account (catalog,
// list server): the first text part of the body, at most `max` characters,
// trimmed, line by line (each trimmed) up to an empty line or a line ".".
//
// Also the parts of one command line: the command word, its arguments and
// the "," fields of those. All of it works on text only and never fails;
// a hostile body gives at most `maxLines` lines and a count of the rest.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace delivery {

std::vector<std::string> MessageCommandLines(const std::string& messageFile, size_t max);

// The command lines of a body text: the first `maxLines` lines, and how
// many more the commands held (ignored).
struct CommandText {
  std::vector<std::string> lines;
  size_t ignored = 0;
};
CommandText SplitCommandText(std::string_view body, size_t maxLines);
// The same read from a message file (at most `maxChars` of its body).
CommandText MessageCommands(const std::string& messageFile, size_t maxChars, size_t maxLines);

// One command line: the first word (words are separated by runs of spaces)
// in upper case, and the rest of the line from the second word on.
struct CommandWord {
  std::string command;
  std::string arguments;
};
CommandWord SplitCommandWord(std::string_view line);
// The first word of the arguments, cut to `maxSize` characters (a
// password), and the arguments after it and the space that ends it.
std::string TakeFirstWord(std::string& arguments, size_t maxSize);
// The "," fields of the arguments, each trimmed; always at least one.
std::vector<std::string> CommandFields(std::string_view arguments);

}  // namespace delivery
