/*
 * Answers where paths lead by asking the system, then compares the resolved texts. A path that
 * cannot be resolved becomes "", which ResolvedInside refuses, so failures read as "not inside".
 * ResolvesInside describes only the moment of the call; OpenFileResolvesInside judges a descriptor
 * already open.
 */
#include "platform/resolve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/fs.h"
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

namespace {

// Whether the resolved path p is the resolved folder f or lies below it.
bool ResolvedInside(const std::string& p, std::string f) {
  if (p.empty() || f.empty()) return false;
  if (p == f) return true;
  // The closing slash keeps "/data/mail2" from passing as inside "/data/mail"; the root "/"
  // already has one.
  if (f.back() != '/') f += '/';
  return p.compare(0, f.size(), f) == 0;
}

}  // namespace

bool ResolvesInside(std::string_view path, std::string_view folder) {
  return ResolvedInside(ResolvedPath(path), ResolvedPath(folder));
}

bool OpenFileResolvesInside(const File& f, std::string_view folder) {
  if (!f.IsOpen()) return false;
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(f.NativeHandle());
  // readlink adds no terminating zero, so the text is built from n.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0 || buf[0] != '/') return false;  // gone, or not a path of the file system
  return ResolvedInside(std::string(buf, static_cast<size_t>(n)), ResolvedPath(folder));
}

bool IsLink(std::string_view path) {
  const std::string native = NativePath(path);
  struct stat st;
  // lstat looks at the link itself, where stat would follow it.
  return !native.empty() && ::lstat(native.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace platform
