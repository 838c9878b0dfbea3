#include "platform/registry.h"

#include <cstdlib>
#include <vector>

#include "platform/codepage.h"
#include "platform/fs.h"

namespace platform {

std::string RegistryFilePath() {
  const char* env = std::getenv("MA_REGISTRY_FILE");
  return env && *env ? env : "/etc/mailadmin/registry";
}

namespace {
std::string Name(std::string_view key, std::string_view value) {
  std::string k(key);
  while (!k.empty() && k.back() == '\\') k.pop_back();
  return k + "\\" + std::string(value);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return out;
}
}  // namespace

std::string RegistryReadString(std::string_view keyPath, std::string_view valueName) {
  std::string text;
  if (!ReadWholeFile(RegistryFilePath(), text)) return {};
  std::string want = Name(keyPath, valueName);
  for (const auto& line : Lines(text)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos && AnsiSameText(line.substr(0, eq), want))
      return line.substr(eq + 1);
  }
  return {};
}

bool RegistryWriteString(std::string_view keyPath, std::string_view valueName,
                         std::string_view value) {
  std::string text;
  ReadWholeFile(RegistryFilePath(), text);
  std::string want = Name(keyPath, valueName);
  std::string out;
  bool replaced = false;
  for (const auto& line : Lines(text)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos && AnsiSameText(line.substr(0, eq), want)) {
      if (!replaced) out += want + "=" + std::string(value) + "\n";
      replaced = true;
    } else {
      out += line + "\n";
    }
  }
  if (!replaced) out += want + "=" + std::string(value) + "\n";
  try {
    return WriteFileAtomic(RegistryFilePath(), out);
  } catch (...) {
    return false;
  }
}

}  // namespace platform
