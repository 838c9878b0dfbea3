/*
 * Runs shell commands for tests and replaces files through a separate mv process, which needs the
 * staged file complete first.
 */
#include "testsupport/shell.h"

#include <cstdio>
#include <fstream>

namespace testsupport {

std::string RunShell(const std::string& command, int& status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = pclose(p);
  return out;
}

bool WriteFromAnotherProcess(const std::string& path, const std::string& bytes) {
  // Staged in the same folder, so mv can rename: a reader finds the old file or the whole new one.
  const std::string staged = path + ".staged";
  {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  int status = -1;
  RunShell("mv -f '" + staged + "' '" + path + "'", status);
  return status == 0;
}

}  // namespace testsupport
