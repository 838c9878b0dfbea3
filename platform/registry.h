// Registry stand-in: the registry values the system reads and writes live in
// one text file of lines "<key path>\<value name>=<value>", e.g.
//   HKEY_LOCAL_MACHINE\Software\Wrenhaven\Halvoric MailServer\InstallDir=/srv/mail/
// A key's default value has the name "@" in the file and "" in calls:
//   HKEY_CLASSES_ROOT\QuorvelServer.APIObject\Clsid\@={DA5FB50D-...}
// A key exists while a line names it or a key below it. Key paths compare
// without regard to case. The file is $MA_REGISTRY_FILE, else
// /etc/mailadmin/registry. A missing file or key reads as "".
//
// Every change rewrites the file whole (temporary file renamed over it)
// while holding an exclusive lock on "<file>.lock" that other processes
// see, so two writers never lose each other's change.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

std::string RegistryFilePath();
// Reads a string value ("" names the default value); "" when absent.
std::string RegistryReadString(std::string_view keyPath, std::string_view valueName);
// True when the value exists (also when it is empty).
bool RegistryValueExists(std::string_view keyPath, std::string_view valueName);
// True when the key holds a value or a key below it does.
bool RegistryKeyExists(std::string_view keyPath);
// Writes (adds or replaces) a string value; false when the file cannot be written.
bool RegistryWriteString(std::string_view keyPath, std::string_view valueName,
                         std::string_view value);
// Removes the key with its values and every key below it. True when the
// file could be written (also when the key did not exist).
bool RegistryDeleteKey(std::string_view keyPath);

// The registry's lines, for several changes made under one lock.
class RegistryText {
 public:
  explicit RegistryText(const std::string& text);
  std::string Read(std::string_view keyPath, std::string_view valueName, bool* found = nullptr) const;
  bool KeyExists(std::string_view keyPath) const;
  // False (nothing changed) when a text holds a line break or the value
  // name an "=".
  bool Write(std::string_view keyPath, std::string_view valueName, std::string_view value);
  void DeleteKey(std::string_view keyPath);
  std::string Text() const;

 private:
  std::vector<std::string> lines_;
};

// Runs `edit` on the current registry under the file's lock and writes the
// result back when `edit` returns true. False when the lock cannot be taken
// or the file cannot be written.
bool RegistryEdit(const std::function<bool(RegistryText&)>& edit);

}  // namespace platform
