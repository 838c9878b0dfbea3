/*
 * Builds the private folders and files a benchmark runs on and points the store at them. Account
 * records come from a maker function such as BenchUser, are scrambled one by one in WriteUsersFile
 * and go to disk in a single write. Folder paths end in a slash, so names are joined to them by
 * plain concatenation.
 */
#include "bench/bench_support.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "api/wiring.h"
#include "core/scramble.h"
#include "core/state.h"
#include "platform/fs.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/sample_installation.h"

namespace benchsupport {

TempFolder::TempFolder(const std::string& prefix) {
  // mkdtemp overwrites the six X characters in place, so the template has to be a writable string.
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  path_ = std::string(mkdtemp(tmpl.data())) + "/";
}

TempFolder::~TempFolder() {
  // Given an error_code, remove_all reports a failed removal there instead of throwing
  // filesystem_error, which would end the program if it left a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteUsersFile(const std::string& file, int count,
                    const std::function<platform::Record(int)>& make) {
  std::string bytes;
  bytes.reserve(static_cast<size_t>(count) * store::kUserRecordSize);
  for (int i = 0; i < count; ++i) {
    platform::Record r = make(i);
    core::ScrambleBuffer(r.data(), static_cast<int>(r.size()), 0);
    bytes += r.ToBytes();
  }
  platform::WriteFileAtomic(file, bytes);
}

platform::Record BenchUser(const std::string& alias) {
  namespace uo = store::useroff;
  platform::Record r(store::kUserRecordSize);
  r.SetText(uo::kAliasList, 255, alias + ";" + alias + ".alt");
  r.SetText(uo::kMailboxName, 127, alias);
  r.SetText(uo::kPassword, 127, "pw-" + alias);
  r.SetText(uo::kMailboxPath, 127, "bench.test\\" + alias + "\\");
  return r;
}

void UseStoreFolders(const std::string& root) {
  store::SetFolders(root, root + "config/");
  store::UpdateFolderSettings([&](auto& folders) {
    folders.installFolder = root;
    folders.configFolder = root + "config/";
    folders.mailFolder = root + "mail/";
  });
}

void StartSampleApi(const std::string& folder) {
  core::ResetLibraryState();
  api::Wire();
  store::CreateSampleInstallation(folder);
}

}  // namespace benchsupport
