/*
 * Keeps registry values as text lines and finds them by comparing the part before the first "=".
 * The one-shot read functions load and parse the file anew on each call and take no lock. Changes
 * go through RegistryEdit, which takes the lock, reads the file, lets a callback alter the parsed
 * lines and replaces the file. The read must come after the lock, or a change made by another
 * process in between would be lost.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/codepage.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace platform {

std::string RegistryFilePath() {
  const char* env = std::getenv("MA_REGISTRY_FILE");
  // A variable that is set but empty counts as unset.
  return env && *env ? env : "/etc/mailadmin/registry";
}

namespace {
// Trailing backslashes are dropped so that "A\B\" and "A\B" name the same key.
std::string KeyOf(std::string_view key) {
  std::string k(key);
  while (!k.empty() && k.back() == '\\') k.pop_back();
  return k;
}

// Builds the text a line must have before its "=": key "A\B\" with value "" gives "A\B\@".
std::string Name(std::string_view key, std::string_view value) {
  return KeyOf(key) + "\\" + (value.empty() ? std::string("@") : std::string(value));
}

// Blank lines and the CR of a CRLF ending are dropped, so a rewrite does not bring them back. A
// last line without a line feed still counts.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return out;
}

// The key path of a line (the text before the last "\" ahead of "=").
std::string_view LineKey(std::string_view line) {
  size_t eq = line.find('=');
  // The search for "\" stops at "=", so backslashes in the value do not matter: "A\B\Dir=C:\x"
  // gives "A\B".
  std::string_view name = line.substr(0, eq);
  size_t slash = name.rfind('\\');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

bool IsAtOrBelow(std::string_view lineKey, std::string_view key) {
  if (lineKey.size() < key.size()) return false;
  if (!AnsiSameText(lineKey.substr(0, key.size()), key)) return false;
  // The match must end at a key boundary: "A\Foobar" starts with "A\Foo" but is not below it.
  return lineKey.size() == key.size() || lineKey[key.size()] == '\\';
}

// An exclusive lock on "<registry file>.lock", held while alive.
class RegistryLock {
 public:
  RegistryLock() {
    std::string path = NativePath(RegistryFilePath() + ".lock");
    // Close-on-exec matters here: a started program inheriting the descriptor would keep the lock
    // after this process closed it.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      // A signal may interrupt the wait, which is then simply resumed; other errors leave the lock
      // not held.
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~RegistryLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::string ReadRegistryText() {
  std::string text;
  ReadWholeFile(RegistryFilePath(), text);
  return text;
}
}  // namespace

RegistryText::RegistryText(const std::string& text) : lines_(Lines(text)) {}

std::string RegistryText::Read(std::string_view keyPath, std::string_view valueName,
                               bool* found) const {
  std::string want = Name(keyPath, valueName);
  // The first matching line wins. Its value runs from the first "=" to the end, so "A\x=1=2" reads
  // as "1=2".
  for (const auto& line : lines_) {
    size_t eq = line.find('=');
    if (eq != std::string::npos && AnsiSameText(line.substr(0, eq), want)) {
      if (found) *found = true;
      return line.substr(eq + 1);
    }
  }
  if (found) *found = false;
  return {};
}

bool RegistryText::KeyExists(std::string_view keyPath) const {
  std::string key = KeyOf(keyPath);
  // An empty key would match lines that have no backslash before their "=".
  if (key.empty()) return false;
  for (const auto& line : lines_)
    if (line.find('=') != std::string::npos && IsAtOrBelow(LineKey(line), key)) return true;
  return false;
}

bool RegistryText::Write(std::string_view keyPath, std::string_view valueName,
                         std::string_view value) {
  auto breaks = [](std::string_view t) { return t.find_first_of("\r\n") != std::string_view::npos; };
  // A line break would split the entry into two lines, and an "=" in the key or name would move
  // the point where the value starts. The value itself may hold "=".
  if (breaks(keyPath) || breaks(valueName) || breaks(value) ||
      keyPath.find('=') != std::string_view::npos || valueName.find('=') != std::string_view::npos)
    return false;
  std::string want = Name(keyPath, valueName);
  std::string line = want + "=" + std::string(value);
  bool replaced = false;
  for (auto it = lines_.begin(); it != lines_.end();) {
    size_t eq = it->find('=');
    if (eq != std::string::npos && AnsiSameText(it->substr(0, eq), want)) {
      // Later duplicates are removed, leaving one line in the place of the first; erase already
      // gives the next line, so the step forward is skipped.
      if (replaced) {
        it = lines_.erase(it);
        continue;
      }
      *it = line;
      replaced = true;
    }
    ++it;
  }
  if (!replaced) lines_.push_back(line);
  return true;
}

void RegistryText::DeleteKey(std::string_view keyPath) {
  std::string key = KeyOf(keyPath);
  if (key.empty()) return;
  // Lines without "=" are kept, here and in Write, and so survive a rewrite.
  std::erase_if(lines_, [&](const std::string& line) {
    return line.find('=') != std::string::npos && IsAtOrBelow(LineKey(line), key);
  });
}

std::string RegistryText::Text() const {
  std::string out;
  for (const auto& line : lines_) out += line + "\n";
  return out;
}

// The callback must not call RegistryEdit, RegistryWriteString or RegistryDeleteKey: each opens
// the lock file again and would wait forever for the lock held here.
bool RegistryEdit(const std::function<bool(RegistryText&)>& edit) {
  RegistryLock lock;
  if (!lock.held()) return false;
  RegistryText reg(ReadRegistryText());
  // Declining to write counts as success, so a caller that needs to know must record it, as
  // RegistryWriteString does.
  if (!edit(reg)) return true;
  return WriteFileAtomic(RegistryFilePath(), reg.Text());
}

std::string RegistryReadString(std::string_view keyPath, std::string_view valueName) {
  return RegistryText(ReadRegistryText()).Read(keyPath, valueName);
}

bool RegistryValueExists(std::string_view keyPath, std::string_view valueName) {
  bool found = false;
  RegistryText(ReadRegistryText()).Read(keyPath, valueName, &found);
  return found;
}

bool RegistryKeyExists(std::string_view keyPath) {
  return RegistryText(ReadRegistryText()).KeyExists(keyPath);
}

bool RegistryWriteString(std::string_view keyPath, std::string_view valueName,
                         std::string_view value) {
  bool written = false;
  bool ok = RegistryEdit([&](RegistryText& reg) { return written = reg.Write(keyPath, valueName, value); });
  // A refused value leaves ok true, so written is needed to report it.
  return ok && written;
}

bool RegistryDeleteKey(std::string_view keyPath) {
  return RegistryEdit([&](RegistryText& reg) {
    reg.DeleteKey(keyPath);
    return true;
  });
}

}  // namespace platform
