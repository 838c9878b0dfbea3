#include "delivery/commandlines.h"

#include "core/mime.h"
#include "core/strings.h"

namespace delivery {

std::vector<std::string> MessageCommandLines(const std::string& messageFile, size_t max) {
  std::string body;
  int lineIndex = 0;
  core::ReadMessageBody(messageFile, body, max, lineIndex);
  if (body.size() > max) body.resize(max);
  body = core::Trim(body);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t end = body.find('\n', pos);
    if (end == std::string::npos) end = body.size();
    std::string line = core::Trim(std::string_view(body).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line == ".") break;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace delivery
