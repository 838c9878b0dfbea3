#include "platform/resolve.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "platform/path.h"

namespace platform {

std::string ResolvedPath(std::string_view path) {
  const std::string native = NativePath(path);
  if (native.empty()) return "";
  char* resolved = ::realpath(native.c_str(), nullptr);
  if (!resolved) return "";
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool ResolvesInside(std::string_view path, std::string_view folder) {
  const std::string p = ResolvedPath(path);
  std::string f = ResolvedPath(folder);
  if (p.empty() || f.empty()) return false;
  if (p == f) return true;
  if (f.back() != '/') f += '/';
  return p.compare(0, f.size(), f) == 0;
}

bool IsLink(std::string_view path) {
  const std::string native = NativePath(path);
  struct stat st;
  return !native.empty() && ::lstat(native.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace platform
