/*
 * Converts path texts between the two separator styles and compares them as lists of components.
 * The containment test works on the text alone and does not consult the file system, so symbolic
 * links are not followed.
 */
#include "platform/path.h"

#include <cstring>
#include <vector>

namespace platform {

std::string NativePath(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
    p.remove_prefix(2);
  std::string s(p);
  char* const end = s.data() + s.size();
  for (char* c = s.data(); (c = static_cast<char*>(std::memchr(c, '\\', end - c))) != nullptr;)
    *c++ = '/';
  return s;
}

std::string WindowsPath(std::string_view p) {
  std::string s(p);
  for (auto& c : s)
    if (c == '/') c = '\\';
  return s;
}

namespace {
std::vector<std::string> Components(std::string_view p) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : p) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::vector<std::string> Normalised(std::string_view p) {
  std::string n = NativePath(p);
  std::vector<std::string> out;
  for (auto& c : Components(n)) {
    if (c == ".") continue;
    if (c == "..") {
      // At the root there is nothing to remove, so "/../a" becomes "/a", as Linux resolves it.
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(c);
  }
  return out;
}
}  // namespace

bool HasParentReference(std::string_view path) {
  for (auto& c : Components(path))
    if (c == "..") return true;
  return false;
}

bool PathIsInside(std::string_view path, std::string_view folder) {
  std::string np = NativePath(path), nf = NativePath(folder);
  // Relative texts are refused, since no current folder is applied here.
  if (np.empty() || nf.empty() || np[0] != '/' || nf[0] != '/') return false;
  auto a = Normalised(np), b = Normalised(nf);
  // Equal paths do not count as inside. Comparing whole components keeps "/srv/mailbox" out of
  // "/srv/mail", which a plain prefix test would let in.
  if (a.size() <= b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace platform
