// Demo of the administration layer. It grows with the library: for now it
// shows the core helpers on a small list file.
#include <cstdio>
#include <string>

#include "core/strings.h"
#include "platform/datetime.h"

int main() {
  const char* lines[] = {"example.com ; relay  # primary domain", "mail.example.org;local // note",
                         "  # a comment only"};
  std::printf("list file fields:\n");
  for (const char* l : lines) {
    std::string line = core::StripComments(l);
    if (line.empty()) continue;
    std::printf("  domain=%-20s kind=%s\n", core::ExtractField(line, 0, ';').c_str(),
                core::ExtractField(line, 1, ';').c_str());
  }
  int y, m, d;
  platform::DecodeDate(platform::Now(), y, m, d);
  std::printf("today: %04d-%02d-%02d\n", y, m, d);
  return 0;
}
