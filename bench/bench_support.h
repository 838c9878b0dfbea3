// Set-up shared by the benchmark programs: private folders, generated
// users.cfg files, the store's folder settings and the administration
// logic started on the sample installation. Linked into every bench.
#pragma once
#include <functional>
#include <string>

#include "platform/record.h"

namespace benchsupport {

// A fresh folder /tmp/<prefix>-XXXXXX, removed with everything in it when
// the object goes away.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  // Linux path, "/" at the end.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The records make(0) .. make(count - 1), each scrambled as users.cfg
// stores them, written one after another to `file` as a whole.
void WriteUsersFile(const std::string& file, int count,
                    const std::function<platform::Record(int)>& make);

// An account of bench.test: aliases "<alias>;<alias>.alt", mailbox name
// <alias>, password "pw-<alias>", mailbox path "bench.test\<alias>\".
platform::Record BenchUser(const std::string& alias);

// Points the store's folder settings at `root` ("/" at the end): the
// installation, root + "config/" and root + "mail/", with the
// primary-domain and local-domain hooks wired to the domain store.
void UseStoreFolders(const std::string& root);

// Resets the library state, wires the deliverable's hooks and creates the
// sample installation in `folder` (Init is the caller's).
void StartSampleApi(const std::string& folder);

}  // namespace benchsupport
