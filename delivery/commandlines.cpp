// Command lines of mail-driven accounts: see commandlines.h.
#include "delivery/commandlines.h"

#include <algorithm>

#include "core/mime.h"
#include "core/strings.h"
#include "platform/codepage.h"

namespace delivery {

// Reads line by line from the trimmed text until a blank line or "." ends the commands; what
// follows is neither kept nor counted. With a limit of 1, "GET a\nDIR\n\nBye" gives the line "GET
// a" and ignored 1. An empty body stops on its first, empty line.
CommandText SplitCommandText(std::string_view body, size_t maxLines) {
  const std::string text = core::Trim(body);
  CommandText out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = core::Trim(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line == ".") break;
    if (out.lines.size() < maxLines) out.lines.push_back(std::move(line));
    else ++out.ignored;
  }
  return out;
}

CommandText MessageCommands(const std::string& messageFile, size_t maxChars, size_t maxLines) {
  std::string body;
  int lineIndex = 0;
  core::ReadMessageBody(messageFile, body, maxChars, lineIndex);
  // Holds the limit whatever the read delivered; the cut can fall inside a line, which then stays
  // as a shortened last command.
  if (body.size() > maxChars) body.resize(maxChars);
  return SplitCommandText(body, maxLines);
}

std::vector<std::string> MessageCommandLines(const std::string& messageFile, size_t max) {
  // No line is lost to this limit, since max characters cannot hold more than max non-empty lines.
  return MessageCommands(messageFile, max, max + 1).lines;
}

CommandWord SplitCommandWord(std::string_view line) {
  CommandWord out;
  const size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) return out;
  const size_t space = line.find(' ', start);
  out.command = platform::AsciiUpperCase(line.substr(start, space == std::string_view::npos ? std::string_view::npos
                                                                                            : space - start));
  if (space == std::string_view::npos) return out;
  // Only spaces separate words: "  get   a b" gives "GET" and "a b".
  const size_t second = line.find_first_not_of(' ', space);
  if (second != std::string_view::npos) out.arguments = std::string(line.substr(second));
  return out;
}

std::string TakeFirstWord(std::string& arguments, size_t maxSize) {
  const size_t blank = arguments.find(' ');
  // Characters past maxSize are dropped, not handed back: "abcdef x" cut to 4 gives "abcd" and
  // leaves "x". A leading space gives an empty word.
  std::string word = arguments.substr(0, std::min(blank, maxSize));
  arguments = blank == std::string::npos ? "" : arguments.substr(blank + 1);
  return word;
}

std::vector<std::string> CommandFields(std::string_view arguments) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The <= lets an empty text give one empty field, and "a," give "a" and "".
  while (pos <= arguments.size()) {
    size_t end = arguments.find(',', pos);
    if (end == std::string_view::npos) end = arguments.size();
    out.push_back(core::Trim(arguments.substr(pos, end - pos)));
    pos = end + 1;
  }
  return out;
}

}  // namespace delivery
