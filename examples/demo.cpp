// Demo of the administration library, as a real caller uses it: create a
// fresh server installation, load libapi.so with dlopen, bind the flat
// functions by name, read and change settings, save, reload, print.
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "antispam/challenge.h"
#include "antispam/domainkeys.h"
#include "antispam/bayes.h"
#include "antispam/scanwords.h"
#include "antispam/spamsettings.h"
#include "antispam/sarules.h"
#include "antispam/spamaction.h"
#include "antispam/spamcheck.h"
#include "antispam/spamresult.h"
#include "core/folders.h"
#include "store/logwriter.h"
#include "store/setting_numbers.h"
#include "api/wiring.h"
#include "core/address.h"
#include "core/codecs.h"
#include "delivery/filtereval.h"
#include "delivery/plugins.h"
#include "core/mime.h"
#include "core/strings.h"
#include "core/templates.h"
#include "delivery/domainkey.h"
#include "delivery/driver.h"
#include "delivery/hooks.h"
#include "delivery/queuefiles.h"
#include "delivery/rules.h"
#include "delivery/settings.h"
#include "platform/fs.h"
#include "store/account_numbers.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/dblayer.h"
#include "store/domain_fields.h"
#include "store/setting_numbers.h"
#include "store/sample_installation.h"
#include "store/sharedimap.h"

namespace {

// The record sizes the flat functions take, and the numbers of settings and
// account properties under their names in the API constants file; the
// store's headers name each once.
constexpr size_t kAccountRecord = store::kUserRecordSize;   // 2,848 bytes
constexpr size_t kDomainRecord = store::kDomainRecordSize;  // 1,169 bytes
namespace prop = store::accountprop;
namespace setting = store::setting;

// These pointers start out null and are filled by name in main. dlsym hands back an untyped
// address, so nothing checks these signatures against the library: a parameter changed there must
// be changed here by hand.
struct Api {
  int32_t (*Init)(const char*);
  void (*Done)();
  int32_t (*SaveConfig)();
  int32_t (*GetConfigSetting)(int32_t, void*, int32_t);
  int32_t (*SetConfigSetting)(int32_t, const void*, int32_t);
};

// F is deduced from the pointer variable passed in, so the variable's declaration alone decides
// how the export will be called. Callers chain the calls with ||, so the first missing name is
// printed to stderr and the later ones are not looked up.
template <class F>
bool Bind(void* lib, F& f, const char* name) {
  f = reinterpret_cast<F>(dlsym(lib, name));
  if (!f) std::fprintf(stderr, "missing export %s\n", name);
  return f != nullptr;
}

// A result of zero or more is the number of bytes written, so the string is built by length and
// needs no terminating zero in buf. A negative result is shown in place of the text: -3 comes out
// as "<-3>".
std::string Text(const Api& api, int id) {
  char buf[1024];
  int32_t n = api.GetConfigSetting(id, buf, sizeof buf);
  return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf, static_cast<size_t>(n));
}

// The return code is dropped. Since v starts at zero, a call that fails without writing prints 0,
// and the same goes for a setting whose real value is 0.
uint32_t Number(const Api& api, int id) {
  uint32_t v = 0;
  api.GetConfigSetting(id, &v, 4);
  return v;
}

void Show(const Api& api, const char* title) {
  std::printf("%s\n", title);
  std::printf("  host name (11)      : %s\n", Text(api, setting::kHostName).c_str());
  std::printf("  mail folder (23)    : %s\n", Text(api, setting::kMailFolder).c_str());
  std::printf("  SMTP port (27)      : %u\n", Number(api, setting::kSmtpPort));
  std::printf("  POP3 port (25)      : %u\n", Number(api, setting::kPop3Port));
  std::printf("  report sender (73)  : %s\n", Text(api, setting::kReportSenderMailbox).c_str());
  std::printf("  API version (4096)  : %s\n", Text(api, setting::kApiVersion).c_str());
}

// Accounts: add a domain and three accounts, change a property by number,
// list them, delete one.
// Prints the domain list as GetDomainList gives it.
void PrintDomainList(int32_t (*GetDomainList)(void*, int32_t)) {
  // The buffer isn't cleared, so its content counts only when the call returned more than zero;
  // the loop below tests n first for that reason.
  char buf[512];
  int32_t n = GetDomainList(buf, sizeof buf);
  std::printf("GetDomainList -> %d:", n);
  // The names lie one after another, each closed by a zero byte, and an empty name ends the list.
  // For "a.test\0b.test\0\0" the pointer moves by 7, prints the second name, moves by 7 again and
  // stops on the last zero.
  for (const char* p = buf; n > 0 && *p; p += std::strlen(p) + 1) std::printf(" %s", p);
  std::printf("\n");
}

// Domains: add two, list them, rename one, delete one.
void DomainDemo(void* lib) {
  auto AddDomain = reinterpret_cast<int32_t (*)(const char*, const void*, int32_t)>(dlsym(lib, "AddDomain"));
  auto GetDomainList = reinterpret_cast<int32_t (*)(void*, int32_t)>(dlsym(lib, "GetDomainList"));
  auto RenameDomain = reinterpret_cast<int32_t (*)(const char*, const char*)>(dlsym(lib, "RenameDomain"));
  auto DeleteDomain = reinterpret_cast<int32_t (*)(int32_t)>(dlsym(lib, "DeleteDomain"));
  auto GetDomainIndex = reinterpret_cast<int32_t (*)(const char*)>(dlsym(lib, "GetDomainIndex"));
  // These exports are looked up without Bind, so a missing one skips the whole demo without a
  // message.
  if (!AddDomain || !GetDomainList || !RenameDomain || !DeleteDomain || !GetDomainIndex) return;
  std::printf("\ndomains:\n");
  // AddDomain takes the record as const, so this one zero-filled buffer can serve both domains.
  // The name travels as a separate argument.
  std::vector<char> record(kDomainRecord, 0);  // a new domain record
  const int32_t size = static_cast<int32_t>(record.size());
  std::printf("AddDomain(\"first.test\") -> %d\n", AddDomain("first.test", record.data(), size));
  std::printf("AddDomain(\"second.test\") -> %d\n", AddDomain("second.test", record.data(), size));
  auto list = [&] { PrintDomainList(GetDomainList); };
  list();
  std::printf("RenameDomain(\"second.test\", \"renamed.test\") -> %d\n",
              RenameDomain("second.test", "renamed.test"));
  list();
  // DeleteDomain takes an index, not a name. The index is asked for right at the call, so the add
  // and the rename before it can't leave it out of date.
  std::printf("DeleteDomain(GetDomainIndex(\"first.test\")) -> %d\n",
              DeleteDomain(GetDomainIndex("first.test")));
  list();
}

// The domain example.test, which later demos work on, is added here. The full name given to mary
// is also what the query in EnumerationDemo looks for, so this function has to run before that
// one.
void AccountDemo(void* lib) {
  int32_t (*AddDomain)(const char*, const void*, int32_t);
  int32_t (*AddUser)(const char*, const void*, int32_t);
  int32_t (*LoadUser)(const char*, int32_t, void*, int32_t);
  int32_t (*SaveUser)(const char*, int32_t, const void*, int32_t);
  int32_t (*DeleteUser)(const char*, int32_t);
  int32_t (*GetUserList)(const char*, void*, int32_t);
  int32_t (*GetUserIndex)(const char*, const char*);
  int32_t (*GetUserSetting)(const void*, int32_t, int32_t, void*, int32_t);
  int32_t (*SetUserSetting)(void*, int32_t, int32_t, const void*, int32_t);
  if (!Bind(lib, AddDomain, "AddDomain") || !Bind(lib, AddUser, "AddUser") ||
      !Bind(lib, LoadUser, "LoadUser") || !Bind(lib, SaveUser, "SaveUser") ||
      !Bind(lib, DeleteUser, "DeleteUser") || !Bind(lib, GetUserList, "GetUserList") ||
      !Bind(lib, GetUserIndex, "GetUserIndex") || !Bind(lib, GetUserSetting, "GetUserSetting") ||
      !Bind(lib, SetUserSetting, "SetUserSetting"))
    return;
  const char* domain = "example.test";
  char domainRecord[kDomainRecord] = {};
  std::printf("AddDomain(%s) -> %d\n", domain, AddDomain(domain, domainRecord, sizeof domainRecord));
  // The account record: type at 0, alias list at 260 (length byte first),
  // password at 772; the mailbox name and path are derived on save.
  for (const char* alias : {"john;j.smith", "mary", "sales"}) {
    // A fresh zeroed record for each account, so a short alias never keeps the tail of a longer
    // one from the pass before, and fields that aren't set stay zero.
    char rec[kAccountRecord] = {};
    rec[0] = std::strcmp(alias, "sales") == 0 ? 1 : 0;  // "sales" is a mailing list
    // For "john;j.smith" the byte at 260 becomes 12 and the text fills 261 to 272. No closing zero
    // is needed because the length byte says where the list ends. One account can carry several
    // names, separated by semicolons.
    rec[260] = static_cast<char>(std::strlen(alias));
    std::memcpy(rec + 261, alias, std::strlen(alias));
    const std::string password = std::string("pw-") + alias;
    // The mailing list gets no password. For the others the password is built from the whole alias
    // list, so the first account's is "pw-john;j.smith" and not "pw-john".
    if (rec[0] == 0)
      SetUserSetting(rec, sizeof rec, prop::kPassword, password.data(),
                     static_cast<int32_t>(password.size()));
    std::printf("AddUser(%s) -> %d\n", alias, AddUser(domain, rec, sizeof rec));
  }
  // The index is used for two loads and one save below. That holds because no account is added or
  // deleted in between.
  const int32_t mary = GetUserIndex(domain, "mary");
  char rec[kAccountRecord] = {};
  std::printf("LoadUser(mary, index %d) -> %d\n", mary, LoadUser(domain, mary, rec, sizeof rec));
  const char fullName[] = "Mary Major";
  // This changes only the local copy in rec. The stored account stays as it was until SaveUser
  // writes the whole record back, which is why the record was loaded first and not built from
  // zeros.
  std::printf("SetUserSetting(2 = full name, \"%s\") -> %d\n", fullName,
              SetUserSetting(rec, sizeof rec, prop::kFullName, fullName,
                             static_cast<int32_t>(std::strlen(fullName))));
  std::printf("SaveUser -> %d\n", SaveUser(domain, mary, rec, sizeof rec));
  char back[kAccountRecord] = {}, value[256] = {};
  // The account is loaded again into a second buffer, so the name printed below comes from what
  // was stored and not from the record edited above.
  LoadUser(domain, mary, back, sizeof back);
  // The size passed is one less than the zeroed buffer, so the last byte stays zero and value can
  // be printed as a string even when the text fills all 255 bytes.
  const int32_t n = GetUserSetting(back, sizeof back, prop::kFullName, value, sizeof value - 1);
  std::printf("full name stored: %s\n", n > 0 ? value : "<none>");
  auto list = [&] {
    char buf[1024] = {};
    const int32_t len = GetUserList(domain, buf, sizeof buf);
    std::printf("accounts:");
    // The same layout of zero-terminated names as the domain list. The walk stops at the returned
    // length or at an empty name, whichever comes first, so a negative length prints no names.
    for (int32_t i = 0; i < len && buf[i];) {
      std::printf(" %s", buf + i);
      i += static_cast<int32_t>(std::strlen(buf + i)) + 1;
    }
    std::printf("\n");
  };
  list();
  // The account is found through its second name, "j.smith", and not through "john"; deleting by
  // that index removes the account with both names.
  std::printf("DeleteUser(john) -> %d\n", DeleteUser(domain, GetUserIndex(domain, "j.smith")));
  list();
}

// Walk the accounts of a domain with a query.
void EnumerationDemo(void* lib) {
  int32_t (*APIInitUsersQuery)(void**, const char*, const char*);
  int32_t (*APINextUser)(void*, void*, int32_t);
  void (*APIDoneUsers)(void*);
  int32_t (*GetUserSetting)(const void*, int32_t, int32_t, void*, int32_t);
  if (!Bind(lib, APIInitUsersQuery, "APIInitUsersQuery") || !Bind(lib, APINextUser, "APINextUser") ||
      !Bind(lib, APIDoneUsers, "APIDoneUsers") || !Bind(lib, GetUserSetting, "GetUserSetting"))
    return;
  // The pattern is in capitals while the stored name is "Mary Major", so a hit depends on the
  // comparison ignoring case. Text values stand in single quotes, and the account type is compared
  // as text too.
  const char* query = "u_account_type = '0' and u_full_name like 'MARY%'";
  void* handle = nullptr;
  // The handle is written by the call and belongs to the caller from then on. It must be passed to
  // every APINextUser and given back once with APIDoneUsers; when the call returns 0 the walk and
  // the release are both skipped.
  const int32_t ok = APIInitUsersQuery(&handle, "example.test", query);
  std::printf("\nAPIInitUsersQuery(example.test, \"%s\") -> %d\n", query, ok);
  if (!ok) return;
  char rec[kAccountRecord];
  // Each call overwrites rec with the next match and returns 0 when there are no more, so whatever
  // is needed from a record has to be taken out within the pass.
  while (APINextUser(handle, rec, sizeof rec)) {
    // Declared inside the loop so that both buffers are zeroed for each account. With the last
    // byte kept out of the size passed below, the texts always end in a zero.
    char aliases[256] = {}, name[256] = {};
    GetUserSetting(rec, sizeof rec, prop::kAliasList, aliases, sizeof aliases - 1);
    GetUserSetting(rec, sizeof rec, prop::kFullName, name, sizeof name - 1);
    std::printf("  found: %s (%s)\n", aliases, name);
  }
  APIDoneUsers(handle);
}


// Backup and restore: back up, delete a domain, restore it.
void BackupDemo(void* lib, const std::string& install) {
  auto BackupConfig = reinterpret_cast<int32_t (*)(const char*)>(dlsym(lib, "BackupConfig"));
  auto RestoreConfig = reinterpret_cast<int32_t (*)(const char*)>(dlsym(lib, "RestoreConfig"));
  auto GetDomainList = reinterpret_cast<int32_t (*)(void*, int32_t)>(dlsym(lib, "GetDomainList"));
  auto DeleteDomain = reinterpret_cast<int32_t (*)(int32_t)>(dlsym(lib, "DeleteDomain"));
  auto GetDomainIndex = reinterpret_cast<int32_t (*)(const char*)>(dlsym(lib, "GetDomainIndex"));
  if (!BackupConfig || !RestoreConfig || !GetDomainList || !DeleteDomain || !GetDomainIndex) return;
  auto list = [&] { PrintDomainList(GetDomainList); };
  std::printf("\nbackup and restore:\n");
  list();
  // The quoted run becomes today's date.
  const std::string package = install + "backup-\"yyyy-mm-dd\".pak";
  std::printf("BackupConfig(\"%s\") -> %d\n", package.c_str(), BackupConfig(package.c_str()));
  std::vector<platform::DirEntry> files;
  // The real file name has the date filled in, so it can't be built from package. It is found by
  // pattern instead, and the first match is taken because the installation folder is new. When
  // nothing matches, the unexpanded name is used and the size is shown as 0.
  platform::ListFolder(install, "backup-*.pak", files);
  const std::string written = files.empty() ? package : install + files.front().name;
  std::printf("  written: %s (%llu bytes)\n", written.c_str(),
              files.empty() ? 0ULL : static_cast<unsigned long long>(files.front().size));
  // This removes the domain with the accounts made so far. The later demos need it again, so they
  // depend on the restore below bringing it back.
  std::printf("DeleteDomain(GetDomainIndex(\"example.test\")) -> %d\n",
              DeleteDomain(GetDomainIndex("example.test")));
  list();
  std::printf("RestoreConfig -> %d\n", RestoreConfig(written.c_str()));
  list();
}

// Deliver one message to two accounts made through the library, one per
// mailbox layout, with this program's own delivery code reading the same
// installation, and print the stored files.
// Every file below mail\<rel>, names relative to mail\, CR and LF shown.
void PrintMailFiles(const std::string& install, const std::string& rel) {
  namespace fs = std::filesystem;
  // The folder must exist when this is called, because the iterator used here throws when it can't
  // open the directory. The callers print a mailbox only after accounts have been made and mail
  // delivered.
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(install + "mail/" + rel))
    if (e.is_regular_file()) files.push_back(e.path());
  // The order in which a directory iterator returns its entries is unspecified, so the paths are
  // sorted to make the output repeatable.
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    std::string bytes;
    platform::ReadWholeFile(f.string(), bytes);
    std::printf("-- %s (%zu bytes)\n", fs::relative(f, install + "mail").c_str(), bytes.size());
    std::string shown;
    for (char ch : bytes) {
      // A line end CR LF comes out as the visible text \r\n followed by a real line break. A lone
      // CR or LF can therefore be told apart from a full line end in the printout.
      if (ch == '\r') shown += "\\r";
      else if (ch == '\n') shown += "\\n\n";
      else shown += ch;
    }
    // "<end>" marks a file whose last byte isn't a line feed, and it also moves the output to a
    // new line. An empty file prints nothing after its heading.
    std::printf("%s%s", shown.c_str(), shown.empty() || shown.back() == '\n' ? "" : "<end>\n");
  }
}

void DeliveryDemo(void* lib, const std::string& install) {
  int32_t (*AddUser)(const char*, const void*, int32_t);
  int32_t (*SetUserSetting)(void*, int32_t, int32_t, const void*, int32_t);
  if (!Bind(lib, AddUser, "AddUser") || !Bind(lib, SetUserSetting, "SetUserSetting")) return;
  const char* domain = "example.test";
  std::printf("\ndelivery:\n");
  for (const char* alias : {"pop", "imap"}) {
    char rec[kAccountRecord] = {};
    // The alias list is written straight into the record, length byte first, while the password
    // and the layout below go through SetUserSetting by property number. Both ways edit the same
    // local record before AddUser reads it.
    rec[260] = static_cast<char>(std::strlen(alias));
    std::memcpy(rec + 261, alias, std::strlen(alias));
    const std::string password = std::string("pw-") + alias;
    SetUserSetting(rec, sizeof rec, prop::kPassword, password.data(),
                   static_cast<int32_t>(password.size()));
    const uint8_t layout = std::strcmp(alias, "imap") == 0 ? 1 : 0;  // property 25
    SetUserSetting(rec, sizeof rec, prop::kMailboxType, &layout, 1);
    std::printf("AddUser(%s, layout %s) -> %d\n", alias, layout ? "IMAP" : "POP3",
                AddUser(domain, rec, sizeof rec));
  }

  // This program's own copy of the store loads the installation.
  api::EnsureWired();
  // This spelling of the path is joined with backslashes and goes only to the project's own
  // functions. Calls to std::filesystem and dlopen-style paths use install with forward slashes,
  // so the two must not be swapped.
  const std::string win = core::AdjustTrailingBackslash(install, true, true);
  store::SetFolders(win, win + "config\\");
  store::LoadPathOverrides(win);
  // The library and this program hold separate copies of the store. The two accounts were added
  // through the library, so the load has to come after them to pick them up from the files. Later
  // demos also use the folders and settings that are put in place here.
  if (!store::LoadConfiguration(true, false)) {
    std::printf("the installation cannot be loaded\n");
    return;
  }
  // The message is generated from a template: the directives shape its
  // head, the variables are filled from the envelope. It is written in the
  // SMTP data form (a line starting with "." is doubled, a "." line ends it).
  const std::string templ =
      "$$SetSubject Welcome to %%Recipient_Domain%%$\r\n"
      "$$SetHeader X-Generated-For: %%Recipient_Email%% and one more$\r\n"
      "$$SetHeader X-Template: demo$\r\n"
      "Hello %%Recipient_Alias%%,\r\n"
      "this message was generated for %%Recipient%% by %%Sender_Email%%.\r\n"
      ".a line that starts with a dot\r\n";
  const std::string file = win + "spool.tmp";
  {
    // This context only supplies the envelope values for the template variables, and each
    // recipient in it ends with a semicolon. The delivery further down uses another context with a
    // different sender.
    delivery::TSMTPConnection vars;
    vars.Sender = "<postmaster@example.test>";
    vars.Recipients = "<pop@example.test>;<imap@example.test>;";
    delivery::TemplateContext varContext(vars), newContext(vars);
    // The surrounding block limits the life of the file object, so it is gone before the header
    // block and then the whole file are read back below.
    platform::File out;
    if (!out.Open(file, platform::OpenMode::Create)) return;
    std::string from = "postmaster@example.test", to = "pop@example.test, imap@example.test",
                subject = "(none)";
    // The message head is written first, and the empty line after it is what separates head from
    // body in a mail message. The body lines must not start before both have succeeded.
    if (!core::CreateMessageFromTemplate(&newContext, templ, &varContext, out, from, to, subject,
                                         nullptr) ||
        !out.TryWrite("\r\n"))
      return;
    // The template is walked a second time from its start, now for the body. A CR left at the end
    // of a line is removed because the full CR LF is put back when the line is written.
    for (std::string_view line : core::SplitLines(templ)) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // ExpandVariablesCore can clear this flag, and the line is then left out completely, without
      // even an empty line in its place. It has to be set again for each line.
      bool keep = true;
      std::string text = core::ExpandVariablesCore(varContext, line, keep, &out);
      if (!keep) continue;
      // The dot is doubled after the variables are filled in, so a line that only begins with a
      // dot because of an inserted value is covered as well. ".a line" is written as "..a line"
      // and can't be mistaken for the closing dot.
      if (!text.empty() && text.front() == '.') text.insert(0, ".");
      if (!out.TryWrite(text + "\r\n")) return;
    }
    if (!out.TryWrite(".\r\n")) return;
  }
  std::string head;
  core::ReadHeaderBlock(file, head);
  std::printf("generated from a template, its header block:\n%s", head.c_str());
  // The buffer that held the header block is reused for the whole file. If the read fails, spooled
  // is empty and the message size below becomes 0.
  const std::string spooled = platform::ReadWholeFile(file, head) ? head : std::string();
  delivery::TSMTPConnection c;
  c.MessageFile = file;
  c.MessageSize = static_cast<int32_t>(spooled.size());
  c.Sender = "<someone@remote.test>";
  const bool ok =
      delivery::DeliverMessageToRecipients(c, "pop@example.test;imap@example.test", true);
  std::printf("DeliverMessageToRecipients(pop@example.test;imap@example.test) -> %s\n",
              ok ? "true" : "false");

  PrintMailFiles(install, domain);
}

// An account with an autoresponder answers a message, and an account whose
// largest message is 1 kB refuses a longer one with the over-limit reply.
// The sender is a local account, so both replies land in its mailbox.
void ResponderDemo(void* lib, const std::string& install) {
  int32_t (*AddUser)(const char*, const void*, int32_t);
  int32_t (*SetUserSetting)(void*, int32_t, int32_t, const void*, int32_t);
  if (!Bind(lib, AddUser, "AddUser") || !Bind(lib, SetUserSetting, "SetUserSetting")) return;
  const char* domain = "example.test";
  std::printf("\nautoresponder and over-limit reply:\n");
  // Builds an account in a fixed order: alias list and password first, then the caller's own
  // changes through edit, then AddUser. As edit runs last, it can override anything set before it.
  auto add = [&](const char* alias, const std::function<void(char*)>& edit) {
    char rec[kAccountRecord] = {};
    SetUserSetting(rec, sizeof rec, prop::kAliasList, alias,
                   static_cast<int32_t>(std::strlen(alias)));
    const std::string password = std::string("pw-") + alias;
    SetUserSetting(rec, sizeof rec, prop::kPassword, password.data(),
                   static_cast<int32_t>(password.size()));
    edit(rec);
    std::printf("AddUser(%s) -> %d\n", alias, AddUser(domain, rec, sizeof rec));
  };
  add("asker", [](char*) {});
  // Inside these callbacks rec is a plain pointer, so sizeof rec would give the size of a pointer.
  // The record size is therefore passed as kAccountRecord.
  add("away", [&](char* rec) {
    const uint8_t mode = 1;  // property 42: answer every message
    SetUserSetting(rec, kAccountRecord, prop::kResponderMode, &mode, 1);
    const std::string text = "away.txt";  // property 46: the responder file
    SetUserSetting(rec, kAccountRecord, prop::kResponderFile, text.data(),
                   static_cast<int32_t>(text.size()));
  });
  add("small", [&](char* rec) {
    // The property is passed as a 4-byte integer, unlike the responder mode above, which is a
    // single byte. The size argument must match the variable whose address is given.
    const int32_t kb = 1;  // property 27: the largest message, kB
    SetUserSetting(rec, kAccountRecord, prop::kMaxMessageSize, &kb, 4);
  });
  const std::string autoresp = install + "config/" + domain + "/autoresp/";
  platform::CreateFolders(autoresp);
  // The account record holds only the file name, so the text has to lie in the domain's autoresp
  // folder before the first message is sent. For the message sent below, %%Subject%% stands for "A
  // question".
  platform::WriteFileAtomic(autoresp + "away.txt",
                            "$$SetHeader X-Responder: demo$\r\n"
                            "Thank you for your message \"%%Subject%%\".\r\n"
                            "I am away until the new year.\r\n");
  // File names are appended to this text with no separator between them, so the setting must
  // already end in one.
  const std::string temp = store::ConfigText(delivery::setting::kTempFolder);
  platform::CreateFolders(temp);
  // The body passed in has to end with CR LF, because the closing dot is appended right behind it
  // and must stand on a line of its own. Both calls reuse the same spool file name, so a message
  // is fully delivered before the next one is written.
  auto send = [&](const char* to, const std::string& body) {
    const std::string spooled = "From: asker@example.test\r\nTo: " + std::string(to) +
                                "\r\nSubject: A question\r\nDate: " + core::RFC822DateNow() +
                                "\r\n\r\n" + body + ".\r\n";
    const std::string file = temp + "ask.tmp";
    platform::WriteFileAtomic(file, spooled);
    delivery::TSMTPConnection c;
    c.MessageFile = file;
    c.MessageSize = static_cast<int32_t>(spooled.size());
    c.Sender = "<asker@example.test>";
    const bool ok = delivery::DeliverMessageToRecipients(c, to, true);
    std::printf("DeliverMessageToRecipients(%s, %zu bytes) -> %s\n", to, spooled.size(),
                ok ? "true" : "false");
  };
  namespace fs = std::filesystem;
  const std::string asker = install + "mail/" + domain + "/asker";
  // Lists the asker's message files directly in its folder. A folder that doesn't exist yet gives
  // an empty list instead of an exception, which matters because no mail may have arrived there so
  // far.
  auto messages = [&] {
    std::vector<fs::path> files;
    if (fs::is_directory(asker))
      for (const auto& e : fs::directory_iterator(asker))
        if (e.is_regular_file() && e.path().extension() == ".tmp") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
  };
  // The list is taken before anything is sent. The replies are then the files found afterwards
  // that aren't in it, so mail that was there earlier isn't printed as a reply.
  const std::vector<fs::path> before = messages();  // a welcome message, say
  send("away@example.test", "Are you there?\r\n");
  // The 3000 letters alone are well above the limit of 1 kB, so the refusal doesn't depend on how
  // the headers are counted. The short question to the other account is the one that gets the
  // automatic answer.
  send("small@example.test", std::string(3000, 'x') + "\r\n");

  std::vector<fs::path> files;
  for (const fs::path& f : messages())
    if (std::find(before.begin(), before.end(), f) == before.end()) files.push_back(f);
  for (const fs::path& f : files) {
    std::string bytes;
    platform::ReadWholeFile(f.string(), bytes);
    std::printf("-- reply in %s:\n", fs::relative(f, install + "mail").c_str());
    std::string shown;
    // Only the CR is dropped here, so the replies print as ordinary text, unlike the printout of
    // PrintMailFiles, which makes line ends visible.
    for (char ch : bytes)
      if (ch != '\r') shown += ch;
    std::printf("%s", shown.c_str());
  }
}

// An executable account of kind 2 calls the sample filter plug-in for each
// message it gets; the plug-in keeps the request it got beside the message.
void PluginDemo(void* lib, const std::string& install) {
  int32_t (*AddUser)(const char*, const void*, int32_t);
  int32_t (*SetUserSetting)(void*, int32_t, int32_t, const void*, int32_t);
  if (!Bind(lib, AddUser, "AddUser") || !Bind(lib, SetUserSetting, "SetUserSetting")) return;
  std::printf("\nfilter plug-in (executable account of kind 2):\n");
  char rec[kAccountRecord] = {};
  rec[0] = 2;  // executable
  const char alias[] = "plugin";
  rec[260] = static_cast<char>(std::strlen(alias));
  std::memcpy(rec + 261, alias, std::strlen(alias));
  // The path comes from a macro set by the build. The same library is named twice in this demo:
  // stored in the account for normal delivery, and passed directly to CallFilterPlugin.
  const std::string library = MA_SAMPLE_FILTER;
  const uint8_t kind = 2;
  SetUserSetting(rec, sizeof rec, prop::kExecProgram, library.data(),
                 static_cast<int32_t>(library.size()));
  SetUserSetting(rec, sizeof rec, prop::kExecNumber83, &kind, 1);
  // Prints the file name without its folder. When the path has no slash, rfind returns npos and
  // adding 1 wraps to 0, so the whole string is shown.
  std::printf("AddUser(plugin, kind 2, %s) -> %d\n",
              library.substr(library.rfind('/') + 1).c_str(), AddUser("example.test", rec, sizeof rec));
  // The account was added through the library, and this program's own store doesn't know it yet.
  // Without this reload the delivery below would look for the account in older data.
  store::LoadConfiguration(true, false);

  const std::string win = core::AdjustTrailingBackslash(install, true, true);
  for (const char* sender : {"<friend@remote.test>", "<reject-me@remote.test>"}) {
    // The message is written anew on each pass, so the second sender's run doesn't depend on what
    // the first one did with the file.
    const std::string file = win + "plugin.tmp";
    platform::WriteFileAtomic(file, "Subject: for the plug-in\r\n\r\nhello\r\n.\r\n");
    delivery::TSMTPConnection c;
    c.MessageFile = file;
    c.Sender = sender;
    delivery::SetContextRecipients(c, "<plugin@example.test>;");
    // Two results are kept apart: whether the plug-in could be called, and what it decided.
    // accepted starts as false, so it stays that way if the call fails before setting it.
    bool accepted = false;
    const bool called = delivery::CallFilterPlugin(c, library, true, accepted);
    std::printf("CallFilterPlugin(sender %s) -> %s, accepted %s\n", sender, called ? "true" : "false",
                accepted ? "true" : "false");
    // The account makes the same call for every message it gets.
    platform::DeleteFile(win + "plugin.tmp.req");
    c.State = 4;
    const bool delivered = delivery::DeliverMessage(c, false);
    // The request file left by the direct call was deleted just before, so "yes" can only mean
    // that the delivery itself called the plug-in again.
    std::printf("DeliverMessage to plugin@example.test -> %s, the plug-in wrote plugin.tmp.req: %s\n",
                delivered ? "true" : "false",
                platform::FileSize(win + "plugin.tmp.req") > 0 ? "yes" : "no");
  }
  // What is read here is the request from the last pass, the one with the reject-me sender,
  // because each pass removes the file and has it written again.
  std::string request;
  platform::ReadWholeFile(win + "plugin.tmp.req", request);
  std::printf("request file plugin.tmp.req (%zu bytes), record by record:\n", request.size());
  // Each record is a 2-byte tag, a 2-byte length, both low byte first, and then the value. The
  // test on p + 4 ensures a complete head, so a cut-off tail ends the loop. A record with length 5
  // moves p on by 9.
  for (size_t p = 0; p + 4 <= request.size();) {
    // The casts to uint8_t keep bytes from 0x80 upwards from turning negative where char is
    // signed, which would spoil the combined number. The bytes 2C 01, for example, give 0x012C, or
    // 300.
    const unsigned tag = static_cast<uint8_t>(request[p]) | static_cast<uint8_t>(request[p + 1]) << 8;
    const size_t length = static_cast<uint8_t>(request[p + 2]) | static_cast<uint8_t>(request[p + 3]) << 8;
    // The length includes one closing byte that isn't part of the text, so one less is taken, and
    // a length of 0 gives an empty value. substr stops at the end of the data if the length
    // reaches past it.
    const std::string value = request.substr(p + 4, length ? length - 1 : 0);
    // The value of tag 7 is cut down to what follows its last backslash. If it has none, the npos
    // + 1 wrap to 0 leaves it whole.
    std::printf("  tag %2u length %3zu \"%s\"\n", tag, length,
                tag == 7 ? value.substr(value.rfind('\\') + 1).c_str() : value.c_str());
    p += 4 + length;
    // A record with tag 0 closes the request. It is tested after printing, so the end record shows
    // up in the list as well.
    if (tag == 0) break;
  }
}

// A message to a remote address leaves a queue file for the SMTP service:
// envelope lines (the sender rewritten by SRS), then the message.
void RemoteDemo() {
  std::printf("\nremote hand-off:\n");
  // Sender rewriting is switched on just for this demo and off again at its end, so the messages
  // of the later demos keep their senders as given.
  store::SetConfigInt(delivery::setting::kSenderRewriting, 1);
  store::SetConfigText(delivery::setting::kSenderRewritingSecret, "demo secret");
  const std::string spooled =
      "Subject: To the world\r\nFrom: someone@remote.test\r\n\r\nHello from the demo.\r\n.\r\n";
  const std::string file = store::ConfigText(delivery::setting::kTempFolder) + "remote.tmp";
  platform::CreateFolders(store::ConfigText(delivery::setting::kTempFolder));
  platform::WriteFileAtomic(file, spooled);
  delivery::TSMTPConnection c;
  c.MessageFile = file;
  c.MessageSize = static_cast<int32_t>(spooled.size());
  c.Sender = "<someone@remote.test>";
  const bool ok = delivery::DeliverMessageToRecipients(c, "friend@far.test", true);
  std::printf("DeliverMessageToRecipients(friend@far.test) -> %s\n", ok ? "true" : "false");
  std::vector<platform::DirEntry> queue;
  // The folder is listed after the delivery because the queue file's name is chosen there and
  // isn't returned. Everything with this extension that waits in the folder is printed, not just
  // the message made above.
  platform::ListFolder(delivery::ForwardFolder(), "*.tmp", queue);
  for (const platform::DirEntry& e : queue) {
    std::string bytes;
    platform::ReadWholeFile(delivery::ForwardFolder() + e.name, bytes);
    std::printf("-- queue file %s (%zu bytes)\n", e.name.c_str(), bytes.size());
    std::string shown;
    for (char ch : bytes) {
      if (ch == '\r') shown += "\\r";
      else if (ch == '\n') shown += "\\n\n";
      else shown += ch;
    }
    std::printf("%s", shown.c_str());
  }
  store::SetConfigInt(delivery::setting::kSenderRewriting, 0);
}

// The Base64 body of a PEM text (its "-----" lines and line breaks left out).
std::string PemBody(const std::string& pem) {
  // A line counts only once its line feed has been seen, so the closing "-----" line is dropped
  // with or without one. "-----BEGIN-----", "AAAA", "BB==" and "-----END-----" on separate lines
  // give "AAAABB==".
  std::string body, line;
  for (char ch : pem) {
    if (ch != '\n') {
      line += ch;
      continue;
    }
    // rfind with position 0 can match only at the very start, which makes it a test for a prefix.
    // Dashes further along a line wouldn't count.
    if (line.rfind("-----", 0) != 0) body += line;
    line.clear();
  }
  return body;
}

// A fresh RSA key pair: the private key as PKCS#1 Base64 (one line, as
// domainkey.dat holds it) and the public key's Base64 for the key record.
bool NewDemoKey(std::string& privateKey, std::string& publicKey) {
  EVP_PKEY* pkey = EVP_RSA_gen(1024);
  if (!pkey) return false;
  // Runs one OpenSSL write function against a memory buffer and returns the text. A failed write
  // gives an empty string, which the final test of NewDemoKey turns into false.
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    std::string text;
    if (write(bio)) {
      char* data = nullptr;
      // data points into memory owned by the BIO, so the text must be copied before BIO_free
      // below.
      const long n = BIO_get_mem_data(bio, &data);
      text.assign(data, static_cast<size_t>(n));
    }
    BIO_free(bio);
    return text;
  };
  privateKey = PemBody(pem([&](BIO* b) {
    // The "traditional" writer is what gives the PKCS#1 form; the plain private key writer would
    // give PKCS#8. The null cipher leaves the key unencrypted, so PemBody finds only marker lines
    // and Base64.
    return PEM_write_bio_PrivateKey_traditional(b, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  }));
  // This writer puts out the public key together with its algorithm identifier, the form that the
  // p= tag of the key record carries.
  publicKey = PemBody(pem([&](BIO* b) { return PEM_write_bio_PUBKEY(b, pkey); }));
  EVP_PKEY_free(pkey);
  return !privateKey.empty() && !publicKey.empty();
}

// Sign an outgoing message of a local domain with its domainkey.dat, verify
// the signed copy, then verify a copy whose body was changed. The key record
// is answered from a table here (no DNS server runs in the demo).
void DomainKeyDemo(const std::string& install) {
  std::printf("\nDomainKeys:\n");
  std::string privateKey, publicKey;
  if (!NewDemoKey(privateKey, publicKey)) {
    std::printf("no RSA key could be made\n");
    return;
  }
  const std::string win = core::AdjustTrailingBackslash(install, true, true);
  // The key file lies in the config folder of the sender's domain, which has to match the domain
  // of the sender set further down, because the signing domain in the file is left empty.
  const std::string keyFile = store::ConfigFolder() + "example.test\\domainkey.dat";
  platform::CreateFolders(store::ConfigFolder() + "example.test");
  // enabled, selector, signing domain ("" = the sender's), nofws, the key
  platform::WriteFileAtomic(keyFile, "1\r\ndemo\r\n\r\n0\r\n" + privateKey + "\r\n");
  std::printf("wrote %s (selector demo, nofws, a new 1024-bit key)\n", keyFile.c_str());
  // The function stays registered after this statement, so it keeps its own copy of the public
  // key. It answers one name, made of the selector, "._domainkey." and the domain; every other
  // name gets an empty answer.
  antispam::SetDomainKeyLookup([publicKey](const std::string& name) -> std::string {
    if (name == "demo._domainkey.example.test") return "k=rsa; p=" + publicKey + "\r\n";
    return "";
  });

  const std::string spooled =
      "From: pop@example.test\r\nTo: someone@remote.test\r\nSubject: Signed\r\n\r\n"
      "This message is signed.\r\n.\r\n";
  const std::string file = win + "outgoing.tmp";
  platform::WriteFileAtomic(file, spooled);
  delivery::TSMTPConnection c;
  c.MessageFile = file;
  c.MessageSize = static_cast<int32_t>(spooled.size());
  c.Sender = "<pop@example.test>";
  std::string signedFile;
  const bool ok = delivery::SignForDomainKeys(c, signedFile);
  std::printf("SignForDomainKeys -> %s\n", ok ? "true" : "false");
  if (!ok) return;
  // The signature is read once from the signed file and passed to both checks. The second result
  // can then differ only because of the body.
  const std::string signature = core::GetFileHeader(signedFile, "DomainKey-Signature:");
  std::printf("  DomainKey-Signature: %.60s...\n", signature.c_str());
  std::printf("VerifyDomainKey(signed copy) -> %u\n",
              antispam::VerifyDomainKey(signedFile, signature, true));
  std::string bytes;
  platform::ReadWholeFile(signedFile, bytes);
  const size_t at = bytes.find("This message is signed.");
  // "This" is replaced by "That", which has the same four letters' length. The size and the line
  // breaks of the copy stay the same, so the changed letters alone decide the second result.
  if (at != std::string::npos) bytes.replace(at, 4, "That");
  const std::string changed = win + "changed.tmp";
  platform::WriteFileAtomic(changed, bytes);
  std::printf("VerifyDomainKey(copy with a changed body) -> %u\n",
              antispam::VerifyDomainKey(changed, signature, true));
  // The lookup is taken out again, so later demos don't get their key records from this table.
  antispam::SetDomainKeyLookup(nullptr);
  platform::DeleteFile(signedFile);
  platform::DeleteFile(changed);
  platform::DeleteFile(file);
}

// Content filters: a filter file with body, attachment, subject and size
// conditions evaluated over a multipart message in one scan of its text,
// and the message's Bayesian spam probability from a small generated
// word database.
void ContentFilterDemo(const std::string& install) {
  std::printf("\ncontent filters:\n");
  const std::string win = core::AdjustTrailingBackslash(install, true, true);
  const std::string filterFile = win + "config\\filters.xml";
  platform::WriteFileAtomic(
      filterFile,
      "<CONTENTFILTER><FILTER><TITLE>Demo</TITLE><ACTIVE>1</ACTIVE>"
      "<CONDITION><EXPRESSION>0</EXPRESSION><HEADERTYPE>2</HEADERTYPE><CONTAINTYPE>4</CONTAINTYPE>"
      "<CONTAIN>offer</CONTAIN></CONDITION>"
      "<CONDITION><AND>1</AND><EXPRESSION>0</EXPRESSION><HEADERTYPE>6</HEADERTYPE>"
      "<CONTAINTYPE>10</CONTAINTYPE><CONTAIN>cheap\\s+watch(es)?</CONTAIN></CONDITION>"
      "<CONDITION><EXPRESSION>0</EXPRESSION><HEADERTYPE>8</HEADERTYPE><CONTAINTYPE>3</CONTAINTYPE>"
      "<CONTAIN>.exe</CONTAIN></CONDITION>"
      "<CONDITION><AND>1</AND><EXPRESSION>0</EXPRESSION><HEADERTYPE>6</HEADERTYPE>"
      "<CONTAINTYPE>5</CONTAINTYPE><CONTAIN>unsubscribe</CONTAIN></CONDITION>"
      "<CONDITION><EXPRESSION>2</EXPRESSION><MESSAGESIZE>100000</MESSAGESIZE>"
      "<MESSAGESIZESMALLER>1</MESSAGESIZESMALLER></CONDITION>"
      "</FILTER></CONTENTFILTER>");
  // The text that the body conditions look at is partly Base64, so it has to be decoded before
  // "Cheap watches" can be found. The subject, the HTML part and the attachment name give the
  // other conditions something to test.
  const std::string message =
      "From: seller@remote.test\r\nSubject: Special offer\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      core::Base64Encode("Cheap watches and free money, buy now") +
      "\r\n--b1\r\nContent-Type: text/html\r\n\r\n<p>Limited <b>offer</b></p>\r\n"
      "--b1\r\nContent-Type: application/octet-stream; name=\"setup.exe\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nTVqQAAMAAAAEAAAA\r\n--b1--\r\n";
  const std::string file = win + "filter-demo.tmp";
  platform::WriteFileAtomic(file, message);

  delivery::TContentFilters filters;
  std::printf("LoadContentFilters -> %s\n",
              delivery::LoadContentFilters(filterFile, filters) ? "true" : "false");
  // Everything below uses filters[0], so an empty list after a failed load has to end the demo
  // here.
  if (filters.empty()) return;
  delivery::TSMTPConnection c;
  c.MessageFile = file;
  c.MessageSize = static_cast<int32_t>(message.size());
  c.Sender = "<seller@remote.test>";
  // One scan record is shared by all the calls below, so the message text doesn't have to be gone
  // through again for each condition. It points at the conditions inside filters, which must
  // therefore stay unchanged and alive while scan is in use.
  delivery::TContentFilterRecord scan;
  scan.Conditions = &filters[0].Conditions;
  // Has to be set before the first condition is evaluated, since the words for the probability at
  // the end of this function come from that same scan.
  scan.CollectWords = true;
  // The descriptions run parallel to the conditions in the filter file, in the same order. The
  // loop below counts conditions, not names, so a condition added to the file needs its line here
  // too.
  const char* names[] = {"subject contains \"offer\"", "body matches /cheap\\s+watch(es)?/",
                         "an attachment name ends with \".exe\"",
                         "body does not contain \"unsubscribe\"", "size below 100000 bytes"};
  for (size_t i = 0; i < filters[0].Conditions.size(); ++i)
    std::printf("  %-40s %s\n", names[i],
                delivery::EvaluateContentFilterCondition(c, filters[0].Conditions[i], scan)
                    ? "true"
                    : "false");
  std::printf("  filter \"%s\" (A AND B OR C AND D OR E) -> %s\n", filters[0].Title.c_str(),
              delivery::EvaluateContentFilter(c, filters[0].Conditions, scan) ? "true" : "false");
  std::printf("  text parts %d, HTML parts %d\n", scan.TextParts, scan.HtmlParts);

  // A small word database: words seen in spam and in genuine mail.
  std::string db = "8\t40\t60\t2024/5/1\tdemo\n";
  // Tab-separated rows, one word each. "meeting" is the word that speaks for genuine mail: its
  // last two numbers are 30 and 1, while "watches" has 0 and 22.
  const char* rows[] = {"buy\t45000\t2\t30",     "cheap\t45000\t1\t40", "free\t45000\t3\t35",
                        "limited\t45000\t4\t20", "meeting\t45000\t30\t1", "money\t45000\t2\t25",
                        "offer\t45000\t5\t30",   "watches\t45000\t0\t22"};
  for (const char* r : rows) db += std::string(r) + "\n";
  // The folder has to be set and the file written before the database is asked for, because the
  // load takes no path.
  antispam::SetSpamFolder(win);
  platform::WriteFileAtomic(win + "spam.db", db);
  auto database = antispam::EnsureBayesDatabaseLoaded();
  // The scan record keeps its word list behind a more general pointer and remains its owner. The
  // cast gives null when there is no list or it has another type, and the demo then ends without a
  // probability.
  auto* words = dynamic_cast<antispam::TScanWords*>(scan.WordList.get());
  if (!database || !words) return;
  std::printf("  words collected: %d\n", words->List.Count());
  double p = 0;
  antispam::ClassifyWordList(&words->List, database.get(), p, 1);
  std::printf("  Bayesian spam probability: %.4f\n", p);
}

// Challenge-response: a message from a new sender is held, the sender gets
// the challenge, the code from the confirmation page authorises the folder,
// and the held message is delivered.
void ChallengeDemo(const std::string& install) {
  std::printf("\nchallenge-response:\n");
  namespace fs = std::filesystem;
  const std::string win = core::AdjustTrailingBackslash(install, true, true);
  std::error_code ec;
  // The error code form is used so that a failed copy doesn't throw. If the library isn't there
  // afterwards, the load on the next line reports it.
  fs::copy_file(MA_DB_LIB, install + "libmadb.so", fs::copy_options::overwrite_existing, ec);
  if (!store::LoadDatabaseLibrary()) {
    std::printf("the database layer cannot be loaded\n");
    return;
  }
  // From here on the anti-spam code works in a folder of its own, no longer in the installation
  // root. The search for the held message below relies on this place.
  antispam::SetSpamFolder(win + "spam\\");
  platform::CreateFolders(win + "spam\\");
  antispam::SetSpamChallengeConnection(win + "challenge.db");
  const db::ShortText connection(win + "challenge.db");
  // The tables must exist before a message can be held, because the challenge entries are kept in
  // this new database.
  std::printf("DBChallengeCreateTables -> %d\n",
              store::DbEntries().DBChallengeCreateTables(connection.data()));
  antispam::UpdateSpamSettings([](antispam::SpamSettings& s) {
    s.SpamChallenge = true;
    s.SpamChallengeGroupWare = false;
    s.SpamChallengeURL = "https://mail.example.test/challenge/";
  });
  // The challenge goes to a remote sender: show it instead of queueing it.
  delivery::Hooks().handOffRemote = [](delivery::TSMTPConnection& c, const std::string& list) {
    std::string text;
    platform::ReadWholeFile(c.MessageFile, text);
    std::printf("challenge message to %s:\n%s", list.c_str(), text.c_str());
    return true;
  };
  const std::string message =
      "From: new.sender@remote.test\r\nTo: pop@example.test\r\nSubject: First contact\r\n\r\n"
      "Hello, we have not written before.\r\n.\r\n";
  const std::string file = win + "challenge-demo.tmp";
  platform::WriteFileAtomic(file, message);
  delivery::TSMTPConnection c;
  c.MessageFile = file;
  c.MessageSize = static_cast<int32_t>(message.size());
  c.Sender = "<new.sender@remote.test>";
  delivery::SetContextRecipients(c, "<pop@example.test>");
  bool handled = false, refuse = false;
  // A result of true means delivery may go on, and false means the message has been kept back.
  // handled and refuse are further results and start as false.
  const bool proceed = antispam::HoldForChallenge(c, handled, refuse, false);
  std::printf("HoldForChallenge -> %s (SpamAction %d)\n", proceed ? "proceed" : "held", c.SpamAction);
  std::string folder;
  // The folder name is chosen when the message is held and isn't returned, so it is read from the
  // disk. Just one message has been held in this installation, so one folder is expected; with
  // several, the last one seen would be used.
  for (const auto& e : fs::directory_iterator(install + "spam/challenge"))
    if (e.is_directory()) folder = e.path().filename().string();
  std::string record;
  platform::ReadWholeFile(antispam::GetChallengeFolderPath(folder) + "challenge.dat", record);
  // In the 1024-byte record the code starts at 512 with a length byte, and its text follows from
  // 513. Even the longest length, 255, ends at byte 767 and so stays inside the record. A file of
  // another size gives an empty code.
  const std::string code = record.size() == 1024 ? record.substr(513, static_cast<uint8_t>(record[512])) : "";
  std::printf("held in challenge\\%s\\, code \"%s\"\n", folder.c_str(), code.c_str());
  std::printf("list of pop@example.test: %s", antispam::GetChallengeList("pop@example.test", "").c_str());
  // The wrong code is tried first, while the message is still held. The other way round, the
  // folder would already have been dealt with and the refusal would prove nothing.
  std::printf("AuthorizeChallenge(wrong code) -> %s\n",
              antispam::AuthorizeChallenge(folder, "AAAA AAAA", false) ? "true" : "false");
  std::printf("AuthorizeChallenge(\"%s\") -> %s\n", code.c_str(),
              antispam::AuthorizeChallenge(folder, code, false) ? "true" : "false");
  std::printf("folder left: %s\n", fs::exists(install + "spam/challenge/" + folder) ? "yes" : "no");
  std::printf("list of pop@example.test: %s", antispam::GetChallengeList("pop@example.test", "").c_str());
  // The mailbox also holds mail from earlier demos, so the delivered message is picked out by its
  // subject text.
  for (const auto& e : fs::recursive_directory_iterator(install + "mail/example.test/pop")) {
    if (!e.is_regular_file()) continue;
    std::string text;
    platform::ReadWholeFile(e.path().string(), text);
    if (text.find("First contact") != std::string::npos)
      std::printf("delivered to pop@example.test (%s):\n%s", e.path().filename().c_str(), text.c_str());
  }
  delivery::Hooks().handOffRemote = nullptr;
  platform::DeleteFile(file);
  // Comes last because the DBChallenge functions belong to that library, and no challenge call may
  // follow once it is unloaded.
  store::UnloadDatabaseLibrary();
}

// The anti-spam check with the engine switched on: Debian's SpamAssassin
// rules score the package's two sample messages; the action step tags the
// subject and the anti-spam log gets one line each.
void SpamCheckDemo(const std::string& install) {
  std::printf("\nanti-spam check:\n");
  const std::string win = core::AdjustTrailingBackslash(install, true, true);
  const std::string folder = win + "antispam\\";
  const std::string rules = "/usr/share/spamassassin/";
  const std::string samples = "/usr/share/doc/spamassassin/examples/";
  platform::CreateFolders(folder + "rules");
  std::vector<platform::DirEntry> files;
  platform::ListFolder(rules, "*.cf", files);
  // Rule files whose names start with 1 to 9 are copied, such as "20_x.cf". Names starting with 0
  // or a letter are left out.
  for (const auto& e : files)
    if (!e.name.empty() && e.name[0] >= '1' && e.name[0] <= '9')
      platform::CopyFile(rules + e.name, folder + "rules\\" + e.name, false);
  antispam::SetSpamFolder(folder);
  // The Bayesian step stays off: the word database above holds eight words,
  // too few to say anything about these two messages.
  antispam::UpdateSpamSettings([](antispam::SpamSettings& s) {
    // The settings start again from their defaults, so nothing that the previous demo changed,
    // such as the challenge switch, carries over into this check.
    s = antispam::SpamSettings();
    s.SpamBayesian = false;
  });
  // Comes after the copy and the folder change, so that the rules are taken from the new folder
  // the next time they are needed.
  antispam::SetSpamAssassinRulesLoaded(false);
  antispam::SetSpamEngineSwitch(true);
  // The rule engine's DNS tests stay quiet: nothing leaves this machine.
  antispam::GetSpamCheckHooks().resolver = [] { return std::unique_ptr<core::TResolver>(); };
  // The level is given in two places: as a stored setting here, and in the log writer's own
  // settings below, where the log folder is set as well.
  store::SetConfigInt(store::setting::kAntispamLogLevel, 1);
  store::UpdateLogSettings([&](store::LogSettings& l) {
    l.logsFolder = win + "logs\\";
    l.levels[9] = 1;
  });
  for (const char* name : {"sample-spam.txt", "sample-nonspam.txt"}) {
    std::string text;
    if (!platform::TryReadWholeFile(samples + name, text)) {
      std::printf("  %s: not found (is Debian's spamassassin package installed?)\n", name);
      continue;
    }
    std::string crlf;
    // Each LF gets a CR in front of it, because mail files use CR LF. The samples are expected to
    // have plain LF line ends: "a\nb" becomes "a\r\nb", and the message size is taken from the
    // longer text.
    for (char ch : text) {
      if (ch == '\n') crlf += '\r';
      crlf += ch;
    }
    const std::string file = win + name;
    platform::WriteFileAtomic(file, crlf);
    delivery::TSMTPConnection c;
    c.MessageFile = file;
    c.MessageSize = static_cast<int32_t>(crlf.size());
    c.Sender = "<sender@example.net>";
    // The flag and the address go together: the flag says that there is a sending host to check.
    // The address is from a range reserved for documentation, so it belongs to no real host.
    c.HasRemoteIP = true;
    c.RemoteIP = "192.0.2.25";
    delivery::SetContextRecipients(c, "<ann@example.test>");
    delivery::SetMessageId(c, delivery::MakeMessageId());
    std::unique_ptr<delivery::TContentFilterRecord> record;
    antispam::CheckMessageSpam(c, record);
    bool handled = false, held = false;
    // Acts on the score, reasons and action that the check has just stored in c, so it can't run
    // before it. Both steps work on the same context, and the printout below reads the outcome
    // from there.
    antispam::ProcessSpamResult(c, handled, held);
    // The score is kept as a whole number of hundredths, so 512 prints as 5.12. The mask 0x7F
    // drops the top bit of the action byte before its name is looked up: 0x82 is named as action
    // 2.
    std::printf("  %s: score %s, reasons [%s], action %s%s\n", name,
                core::FloatToStrDecimals(2, c.SpamScore / 100.0).c_str(),
                antispam::GetSpamReasonText(c.SpamReasons, c, c.SpamBypass).c_str(),
                antispam::GetSpamActionName(static_cast<uint8_t>(c.SpamAction & 0x7F)).c_str(),
                handled ? " (handled)" : "");
    // Tagging the subject can leave c.MessageFile pointing to a new file, so the header is read
    // from there and not from file. Such a new file is then deleted; the sample's own copy stays.
    std::printf("    subject: %s\n", core::GetHeaderValue(c.MessageFile, "Subject:").c_str());
    if (c.MessageFile != file) platform::DeleteFile(c.MessageFile);
  }
  // Log lines may still be waiting in memory, so they are written out before the files are read
  // back.
  store::FlushLogBuffers();
  std::vector<platform::DirEntry> logs;
  platform::ListFolder(win + "logs\\antispam\\", "*.log", logs);
  for (const auto& e : logs) {
    std::string log;
    (void)platform::TryReadWholeFile(win + "logs\\antispam\\" + e.name, log);
    for (std::string_view line : core::SplitLines(log)) {
      std::string shown(line);
      if (!shown.empty() && shown.back() == '\r') shown.pop_back();
      std::printf("  log: %s\n", shown.c_str());
    }
  }
  // The engine is turned off again so that the message rules shown after this demo work without
  // it.
  antispam::SetSpamEngineSwitch(false);
}

}  // namespace

// A group publishes its mailbox as a shared IMAP folder; a member's rights
// come from the access list written for its level.
void SharedFolderDemo(void* lib, const std::string& install) {
  int32_t (*AddUser)(const char*, const void*, int32_t);
  if (!Bind(lib, AddUser, "AddUser")) return;
  std::printf("\nshared IMAP folder:\n");
  const std::string win = core::AdjustTrailingBackslash(install, true, true);
  platform::CreateFolders(win + "config\\groups");
  // One member per line, address and level separated by a semicolon: mary has level 1 and ann
  // level 0. The file must exist before the group that names it is added.
  platform::WriteFileAtomic(win + "config\\groups\\team.txt",
                            "mary@example.test;1\r\nann@example.test;0\r\n");
  // The record is filled through named offsets here, not by raw byte positions as in the account
  // demos. It has the same size and goes to the same AddUser.
  platform::Record group(store::kUserRecordSize);
  group.SetU8(store::useroff::kAccountType, store::kGroupAccount);
  group.SetText(store::useroff::kAliasList, 255, "team");
  group.SetText(store::useroff::kNameAndComment, 254, "Team");
  // The path is relative to the config folder, where the member list was written above.
  group.SetText(store::useroff::kListDefinition, 255, "groups\\team.txt");
  group.SetU8(store::useroff::kGroupWareShare, 1);
  std::printf("AddUser(team, a group sharing its mailbox) -> %d\n",
              AddUser("example.test", group.data(), static_cast<int32_t>(group.size())));
  std::string list;
  // Read after AddUser, so the print shows what adding the sharing group left in the file.
  platform::ReadWholeFile(win + "config\\sharedimap.dat", list);
  std::printf("sharedimap.dat: %s", list.c_str());
  // Two addresses are in the member list with different levels and the third isn't in it at all,
  // so the three cases of the access list can be compared side by side.
  for (const char* member : {"mary@example.test", "ann@example.test", "other@example.test"}) {
    std::string rights;
    const bool stated = store::GetSharedFolderRights("Team", member, rights);
    std::printf("rights of %s in Team: \"%s\"%s\n", member, rights.c_str(),
                stated ? "" : " (none stated)");
  }
}

// The sample installation's welcome message: messages.dat names one file
// for every domain ("*"), so each new account finds it in its mailbox.
void WriteWelcomeMessage(const std::string& install) {
  // The files alone don't send anything: main also switches on the setting for welcome messages
  // before the accounts are added. The text has no closing dot line, and its last line tests how a
  // leading dot is treated on the way into the mailbox.
  platform::WriteFileAtomic(install + "config/messages.dat", "*=welcome.eml\r\n");
  platform::WriteFileAtomic(install + "config/welcome.eml",
                            "From: postmaster@example.test\r\n"
                            "To: %%Recipient_Email%%\r\n"
                            "Subject: Welcome, %%Recipient_Alias%%\r\n"
                            "\r\n"
                            "Your mailbox %%Recipient_Email%% is ready.\r\n"
                            ".a line that starts with a dot\r\n");
}

// The POP3 account of the delivery demo changes its layout to IMAP and
// back; SaveUser converts the mailbox each time.
void ConversionDemo(void* lib, const std::string& install) {
  int32_t (*LoadUser)(const char*, int32_t, void*, int32_t);
  int32_t (*SaveUser)(const char*, int32_t, const void*, int32_t);
  int32_t (*GetUserIndex)(const char*, const char*);
  int32_t (*SetUserSetting)(void*, int32_t, int32_t, const void*, int32_t);
  if (!Bind(lib, LoadUser, "LoadUser") || !Bind(lib, SaveUser, "SaveUser") ||
      !Bind(lib, GetUserIndex, "GetUserIndex") || !Bind(lib, SetUserSetting, "SetUserSetting"))
    return;
  const char* domain = "example.test";
  std::printf("\nmailbox conversion:\nbefore, POP3 layout:\n");
  PrintMailFiles(install, "example.test/pop");
  // Layout 1 is IMAP and 0 is POP3. Ending on 0 puts the account back in the layout it had at the
  // start.
  for (uint8_t layout : {1, 0}) {
    const int32_t index = GetUserIndex(domain, "pop");
    char rec[kAccountRecord] = {};
    // SaveUser takes the complete record, so it is loaded first and only the layout is changed. A
    // record built from zeros would also replace the alias list and the password.
    LoadUser(domain, index, rec, sizeof rec);
    SetUserSetting(rec, sizeof rec, prop::kMailboxType, &layout, 1);
    std::printf("SetUserSetting(25, %s) + SaveUser -> %d\n", layout ? "IMAP" : "POP3",
                SaveUser(domain, index, rec, sizeof rec));
    std::printf("after, %s layout:\n", layout ? "IMAP" : "POP3");
    PrintMailFiles(install, "example.test/pop");
  }
}

// A global filter.dat deletes one sender's mail and marks another's as
// spam; a third sender passes untouched.
void RulesDemo(const std::string& install) {
  std::printf("\nmessage rules:\n");
  const std::string win = core::AdjustTrailingBackslash(install, true, true);
  // The first rule gives a bare address and the second an "S=" form with angle brackets. The three
  // senders below match the first rule, the second rule and neither, in that order.
  const std::string rules =
      "# the global rules\r\n"
      "2:drop@remote.test\r\n"
      "3:S=<ads@bulk.test>\r\n";
  platform::WriteFileAtomic(win + "config\\filter.dat", rules);
  std::printf("config\\filter.dat:\n%s", rules.c_str());
  store::SetConfigInt(store::setting::kRulesDeliveryOption, 1);
  const std::string file = win + "rules-demo.tmp";
  const std::string message = "From: someone\r\nSubject: Hello\r\n\r\nHi\r\n.\r\n";
  platform::WriteFileAtomic(file, message);
  for (const char* sender : {"<drop@remote.test>", "<ads@bulk.test>", "<friend@remote.test>"}) {
    // A new context for each sender, so the spam mark and the reasons set for one message can't
    // show up in the next line.
    delivery::TSMTPConnection c;
    c.MessageFile = file;
    c.MessageSize = static_cast<int32_t>(message.size());
    c.Sender = sender;
    delivery::SetContextRecipients(c, "<pop@example.test>;");
    bool deleted = false;
    const bool passes = delivery::ApplyMessageRules(c, deleted);
    std::printf("  from %-22s passes %-5s deleted %-5s spam %-5s reasons 0x%02x\n", sender,
                passes ? "true" : "false", deleted ? "true" : "false", c.IsSpam ? "true" : "false",
                c.SpamReasons);
  }
  platform::DeleteFile(file);
}

int main(int argc, char** argv) {
  const char* libPath = argc > 1 ? argv[1] : MA_API_LIB;
  // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/mailadmin-demo-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  // The slash is added once here because the demos append names directly to install.
  std::string install = std::string(tmpl) + "/";
  // Set before the library is loaded and initialised, so that both this program and the library,
  // which share one environment, see the same value.
  setenv("MA_RUN_DIR", (install + "run").c_str(), 1);
  std::printf("installation folder: %s\n", install.c_str());
  if (!store::CreateSampleInstallation(install, "mail.example.test")) {
    std::fprintf(stderr, "cannot create the installation\n");
    return 1;
  }
  WriteWelcomeMessage(install);

  // RTLD_LOCAL keeps the library's symbols out of the lookup for other modules. This program has
  // store code of its own linked in, and the two keep separate state. RTLD_NOW resolves every
  // function at once, so an unresolved one fails here and not in the middle of a demo.
  void* lib = dlopen(libPath, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  Api api{};
  if (!Bind(lib, api.Init, "Init") || !Bind(lib, api.Done, "Done") ||
      !Bind(lib, api.SaveConfig, "SaveConfig") ||
      !Bind(lib, api.GetConfigSetting, "GetConfigSetting") ||
      !Bind(lib, api.SetConfigSetting, "SetConfigSetting"))
    return 1;

  std::printf("Init -> %d\n", api.Init(install.c_str()));
  Show(api, "after the first load:");

  // The variable has four bytes but only two are passed. On a little-endian machine these are the
  // low ones: 2525 is 0x09DD, stored as DD 09 00 00, so the two bytes hold the full port number.
  uint32_t port = 2525;
  // The blanks at both ends are deliberate and are counted in the length passed, 19 bytes for a
  // 15-letter name. The second Show prints what has become of them.
  const char host[] = "  mx.example.test  ";
  std::printf("SetConfigSetting(27, 2525) -> %d\n",
              api.SetConfigSetting(setting::kSmtpPort, &port, 2));
  const uint32_t welcome = 1;  // new accounts get the welcome message of messages.dat
  std::printf("SetConfigSetting(69, 1) -> %d\n",
              api.SetConfigSetting(setting::kWelcomeMessageNewUsers, &welcome, 4));
  std::printf("SetConfigSetting(11, \"%s\") -> %d\n", host,
              api.SetConfigSetting(setting::kHostName, host,
                                   static_cast<int32_t>(std::strlen(host))));
  // The changes have to be saved before the second Init, because that call reads the settings from
  // the file again.
  std::printf("SaveConfig -> %d (no service runs here, so nobody answers)\n", api.SaveConfig());
  std::printf("Init again (settings.cfg changed, so it reloads) -> %d\n", api.Init(install.c_str()));
  Show(api, "after save and reload:");
  // The order matters. AccountDemo makes the domain that later demos use, DeliveryDemo loads this
  // program's own store and creates the account that ConversionDemo changes, and the demos after
  // it build on those folders and accounts.
  DomainDemo(lib);
  AccountDemo(lib);
  EnumerationDemo(lib);
  BackupDemo(lib, install);
  DeliveryDemo(lib, install);
  ConversionDemo(lib, install);
  ResponderDemo(lib, install);
  PluginDemo(lib, install);
  RemoteDemo();
  DomainKeyDemo(install);
  SharedFolderDemo(lib, install);
  ContentFilterDemo(install);
  ChallengeDemo(install);
  SpamCheckDemo(install);
  RulesDemo(install);
  // Done runs while the library is still loaded. After dlclose every function pointer bound from
  // it is invalid, so no demo may follow.
  api.Done();
  dlclose(lib);
  // The installation is removed unless MA_DEMO_KEEP is set (to look at it).
  if (!getenv("MA_DEMO_KEEP")) {
    platform::DeleteTree(install);
  } else {
    std::printf("\ninstallation kept in %s\n", install.c_str());
  }
  return 0;
}
