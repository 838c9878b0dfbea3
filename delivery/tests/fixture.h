// A fresh installation for delivery tests: two local domains, accounts in
// users.cfg files or in a real SQLite file through our database layer, a
// temp folder, and hooks that record what delivery hands on.
#pragma once
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/state.h"
#include "delivery/context.h"
#include "delivery/driver.h"
#include "delivery/hooks.h"
#include "platform/datetime.h"
#include "platform/record.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/domain_fields.h"
#include "store/domains.h"
#include "testsupport/installation.h"
#include "testsupport/tempdir.h"

namespace deliverytest {

namespace fs = std::filesystem;

enum class Layout { kPop3, kImap, kEnvelope };

// Property numbers of the account fields the tests set.
struct Field {
  int number;
  std::string text;
  int value;
};

class DeliveryFixture {
 public:
  void SetUpInstallation(bool database) {
    setenv("TZ", "UTC", 1);
    tzset();
    core::ResetLibraryState();
    testsupport::UseStoreInstallation(dir);
    if (database) {
      ASSERT_NO_FATAL_FAILURE(testsupport::UseDatabaseStorage(dir));
    }
    ASSERT_NO_FATAL_FAILURE(testsupport::AddStoreDomain(dir, "one.test"));
    ASSERT_NO_FATAL_FAILURE(testsupport::AddStoreDomain(dir, "two.test"));
    SaveDomain(0, [](platform::RecordView) {});
    SaveDomain(1, [](platform::RecordView) {});
    store::InitAccountCache();
    fs::create_directories(dir.file("temp"));
    fs::create_directories(dir.file("spool"));
    store::SetConfigText(22, dir.winPath() + "temp\\");
    store::SetConfigText(11, "mx.one.test");
    auto& h = delivery::Hooks();
    h.handOffRemote = [this](delivery::TSMTPConnection& c, const std::string& list) {
      handedOff.push_back(list);
      relayHosts.push_back(c.UseRelayHost ? c.RelayHost : std::string());
      return true;
    };
    h.sendDeliveryStatus = [this](delivery::TSMTPConnection&, bool ok, const std::string& a) {
      notices.push_back((ok ? "ok " : "fail ") + a);
    };
  }
  void TearDownInstallation() {
    core::ResetLibraryState();
    platform::ResetClock();
    platform::ResetSleeper();
  }

  void SaveDomain(int index, const std::function<void(platform::RecordView)>& edit) {
    platform::Record d(store::kDomainRecordSize);
    store::LoadDomainRecordByIndex(d, index);
    edit(d);
    ASSERT_TRUE(store::SaveDomainRecord(d, index, true, "test"));
  }

  // A user account whose mailbox is mail\<domain>\<alias>\.
  void AddUser(const std::string& domain, const std::string& alias, Layout layout,
               const std::vector<Field>& fields = {}) {
    platform::Record r(store::kUserRecordSize);
    r.SetU8(store::useroff::kAccountType, 0);
    r.SetText(store::useroff::kAliasList, 255, alias);
    r.SetText(store::useroff::kMailboxName, 127, alias);
    r.SetText(store::useroff::kMailboxPath, 127, domain + "\\" + alias + "\\");
    r.SetU8(store::useroff::kMailboxType, layout == Layout::kImap ? 1 : 0);
    if (layout == Layout::kEnvelope) Set(r, 30, "", 1);
    for (const Field& f : fields) Set(r, f.number, f.text, f.value);
    int32_t index = -1;
    ASSERT_TRUE(store::WriteAccount(domain, r, index, "test"));
  }
  // A list account (type 1) of one.test, made or replaced: a mailing list,
  // or with `listServer` a list server.
  void ListAccount(const std::string& alias, const std::vector<Field>& fields, bool listServer = false,
                   const std::vector<std::pair<size_t, uint8_t>>& bytes = {}) {
    platform::Record r(store::kUserRecordSize);
    r.SetU8(store::useroff::kAccountType, 1);
    r.SetText(store::useroff::kAliasList, 255, alias);
    if (listServer) Set(r, 116, "", 1);
    for (const Field& f : fields) Set(r, f.number, f.text, f.value);
    for (const auto& [offset, value] : bytes) r.SetU8(offset, value);
    int32_t index = store::FindAccountIndex("one.test", alias);
    ASSERT_TRUE(store::WriteAccount("one.test", r, index, "test"));
  }
  // The list team@one.test: members from config\team.txt unless fields
  // say otherwise.
  void TeamList(const std::vector<Field>& fields, const std::vector<std::pair<size_t, uint8_t>>& bytes = {}) {
    std::vector<Field> all = {{115, "team.txt", 0}};
    all.insert(all.end(), fields.begin(), fields.end());
    ListAccount("team", all, false, bytes);
  }
  void AddAccountOfType(const std::string& domain, const std::string& alias, uint8_t type) {
    platform::Record r(store::kUserRecordSize);
    r.SetU8(store::useroff::kAccountType, type);
    r.SetText(store::useroff::kAliasList, 255, alias);
    int32_t index = -1;
    ASSERT_TRUE(store::WriteAccount(domain, r, index, "test"));
  }
  static void Set(platform::RecordView r, int number, const std::string& text, int value) {
    const store::UserField* f = store::FindUserField(number);
    ASSERT_NE(f, nullptr) << number;
    if (f->field.kind == platform::FieldKind::Text) r.SetText(f->field.offset, f->field.size, text);
    else if (f->field.kind == platform::FieldKind::Bit)
      r.SetU8(f->field.offset, value ? (r.U8(f->field.offset) | (1u << f->field.size))
                                     : (r.U8(f->field.offset) & ~(1u << f->field.size)));
    else r.SetU8(f->field.offset, static_cast<uint8_t>(value));
  }

  // A spool file (the SMTP data form) with these bytes.
  std::string Spool(const std::string& bytes, const std::string& name = "msg.tmp") {
    dir.write("spool/" + name, bytes);
    return dir.winPath() + "spool\\" + name;
  }

  delivery::TSMTPConnection Context(const std::string& file) {
    delivery::TSMTPConnection c;
    c.MessageFile = file;
    c.MessageSize = static_cast<int64_t>(fs::file_size(dir.file("spool/" + file.substr(file.rfind('\\') + 1))));
    c.Sender = "<sender@remote.test>";
    return c;
  }
  bool Deliver(const std::string& recipients, const std::string& bytes,
               const std::function<void(delivery::TSMTPConnection&)>& prepare = {}) {
    const std::string file = Spool(bytes);
    delivery::TSMTPConnection c;
    c.MessageFile = file;
    c.MessageSize = static_cast<int64_t>(bytes.size());
    c.Sender = "<sender@remote.test>";
    delivery::SetContextRecipients(c, recipients);
    if (prepare) prepare(c);
    return delivery::DeliverMessage(c, false);
  }

  // Contents of the files of a folder below mail\ with the extension.
  std::vector<std::string> Stored(const std::string& rel, const std::string& ext) {
    std::vector<std::string> out;
    const fs::path p = dir.file("mail/" + rel);
    if (!fs::is_directory(p)) return out;
    for (const auto& e : fs::directory_iterator(p)) {
      if (e.is_regular_file() && e.path().extension() == ext) out.push_back(dir.read("mail/" + rel + "/" + e.path().filename().string()));
    }
    return out;
  }
  // Every regular file below mail\ (relative names), to see that nothing
  // else was left.
  std::vector<std::string> AllMailFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir.file("mail")))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir.file("mail")).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testsupport::TempDir dir;
  std::vector<std::string> handedOff;
  std::vector<std::string> relayHosts;
  std::vector<std::string> notices;
};

// Runs fn in a child process whose files may grow to at most maxBytes, so a
// write beyond fails part-way (SIGXFSZ ignored); true when the child ran
// and fn answered true there.
inline bool RunWithFileSizeLimit(rlim_t maxBytes, const std::function<bool()>& fn) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{maxBytes, maxBytes};
    setrlimit(RLIMIT_FSIZE, &lim);
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace deliverytest
