#include "store/ldap.h"

#include <dlfcn.h>
#include <lber.h>
#include <ldap.h>
#include <sys/time.h>

#include <mutex>

#include "core/fileops.h"
#include "core/folders.h"
#include "core/lists.h"
#include "core/state.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/auth.h"
#include "store/config.h"
#include "store/folders.h"
#include "store/locks.h"
#include "store/setting_numbers.h"

namespace store {

namespace {

namespace uo = useroff;

constexpr uint8_t kLDAPSyncLock = 1;

// The library's run-time names, newest first; the unversioned name is the
// development link, present wherever the headers this was built with are.
constexpr const char* kLibraryNames[] = {"libldap.so.2", "libldap-2.5.so.0", "libldap.so"};

// The function table, bound by name from the loaded library.
struct LDAPFunctions {
  decltype(&::ldap_initialize) initialize = nullptr;
  decltype(&::ldap_set_option) set_option = nullptr;
  decltype(&::ldap_get_option) get_option = nullptr;
  decltype(&::ldap_sasl_bind) sasl_bind = nullptr;
  decltype(&::ldap_sasl_bind_s) sasl_bind_s = nullptr;
  decltype(&::ldap_unbind_ext) unbind_ext = nullptr;
  decltype(&::ldap_add_ext) add_ext = nullptr;
  decltype(&::ldap_modify_ext) modify_ext = nullptr;
  decltype(&::ldap_delete_ext) delete_ext = nullptr;
  decltype(&::ldap_result) result = nullptr;
  decltype(&::ldap_parse_result) parse_result = nullptr;
  decltype(&::ldap_abandon_ext) abandon_ext = nullptr;
  decltype(&::ldap_msgfree) msgfree = nullptr;
  decltype(&::ber_set_option) ber_set_option = nullptr;
};

struct LDAPState {
  LDAPHooks hooks;
  std::mutex mu;  // leaf: the table and the slapd.conf values
  bool loaded = false;
  LDAPFunctions fn;
  bool confPending = true;  // slapd.conf is read at the first synchronisation
  std::string userSuffix, rootDN, rootPassword;
};

LDAPState& State() { return core::ModuleState<LDAPState>(); }

template <class F>
bool BindName(void* lib, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(lib, name));
  return slot != nullptr;
}

// A copy of the table, taken once the library is loaded.
bool Functions(LDAPFunctions& out) {
  if (!LoadLDAPLibrary()) return false;
  auto& st = State();
  std::lock_guard<std::mutex> l(st.mu);
  out = st.fn;
  return true;
}

timeval TimeoutValue() {
  timeval tv{};
  tv.tv_sec = kLDAPTimeoutMs / 1000;
  tv.tv_usec = static_cast<suseconds_t>((kLDAPTimeoutMs % 1000) * 1000);
  return tv;
}

// A host name or an IP address: letters, digits, ".", "-", "_" and, for
// IPv6, ":". Anything else could change what the URL asks for.
bool PlainHost(std::string_view host) {
  if (host.empty()) return false;
  for (char ch : host) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// One connection of one operation; closed (ldap_unbind_ext) when it goes.
class Session {
 public:
  explicit Session(const LDAPFunctions& fn) : fn_(fn) {}
  ~Session() {
    if (ld_) fn_.unbind_ext(ld_, nullptr, nullptr);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ldap_initialize of "ldap://host:port" with protocol 3, bounded
  // connecting and answers, no referrals followed (a referral would carry
  // the credentials elsewhere) and no debug output.
  bool Open(const std::string& host, uint16_t port) {
    if (!PlainHost(host)) return false;
    const bool v6 = host.find(':') != std::string::npos;
    const std::string url =
        "ldap://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    if (fn_.initialize(&ld_, url.c_str()) != LDAP_SUCCESS || !ld_) {
      ld_ = nullptr;
      return false;
    }
    const int version = LDAP_VERSION3;
    const int zero = 0;
    const timeval tv = TimeoutValue();
    return fn_.set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version) == LDAP_OPT_SUCCESS &&
           fn_.set_option(ld_, LDAP_OPT_NETWORK_TIMEOUT, &tv) == LDAP_OPT_SUCCESS &&
           fn_.set_option(ld_, LDAP_OPT_TIMEOUT, &tv) == LDAP_OPT_SUCCESS &&
           fn_.set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) == LDAP_OPT_SUCCESS &&
           fn_.set_option(ld_, LDAP_OPT_DEBUG_LEVEL, &zero) == LDAP_OPT_SUCCESS;
  }
  LDAP* get() const { return ld_; }

 private:
  const LDAPFunctions& fn_;
  LDAP* ld_ = nullptr;
};

berval Credentials(const std::string& password) {
  berval cred{};
  cred.bv_len = static_cast<ber_len_t>(password.size());
  cred.bv_val = const_cast<char*>(password.data());
  return cred;
}

std::string Utf8(std::string_view cp1252) { return platform::Cp1252ToUtf8(cp1252); }

std::string FirstAlias(const platform::RecordView& r) {
  return core::FirstListItem(r.Text(uo::kAliasList, kAliasListMax));
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) > 127) return false;
  }
  return true;
}

}  // namespace

LDAPHooks& GetLDAPHooks() { return State().hooks; }

// ---- the binding ----

bool LoadLDAPLibrary() {
  auto& st = State();
  std::lock_guard<std::mutex> l(st.mu);
  if (st.loaded) return true;
  void* lib = nullptr;
  for (const char* name : kLibraryNames) {
    // Never unloaded: another thread may be inside it at any time.
    lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (lib) break;
  }
  if (!lib) return false;
  LDAPFunctions fn;
  const bool all =
      BindName(lib, "ldap_initialize", fn.initialize) &&
      BindName(lib, "ldap_set_option", fn.set_option) &&
      BindName(lib, "ldap_get_option", fn.get_option) &&
      BindName(lib, "ldap_sasl_bind", fn.sasl_bind) &&
      BindName(lib, "ldap_sasl_bind_s", fn.sasl_bind_s) &&
      BindName(lib, "ldap_unbind_ext", fn.unbind_ext) &&
      BindName(lib, "ldap_add_ext", fn.add_ext) &&
      BindName(lib, "ldap_modify_ext", fn.modify_ext) &&
      BindName(lib, "ldap_delete_ext", fn.delete_ext) &&
      BindName(lib, "ldap_result", fn.result) &&
      BindName(lib, "ldap_parse_result", fn.parse_result) &&
      BindName(lib, "ldap_abandon_ext", fn.abandon_ext) &&
      BindName(lib, "ldap_msgfree", fn.msgfree) &&
      BindName(lib, "ber_set_option", fn.ber_set_option);
  if (!all) return false;
  // The first option call initialises the library's global state (done
  // here, under the lock, before any thread opens a connection). Debug
  // output is switched off for the whole library: at higher levels it
  // dumps the bind requests, passwords included.
  int version = 0;
  if (fn.get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS) return false;
  const int zero = 0;
  fn.set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &zero);
  fn.ber_set_option(nullptr, LBER_OPT_DEBUG_LEVEL, &zero);
  st.fn = fn;
  st.loaded = true;
  return true;
}

void FreeLDAPLibrary() {}

// ---- slapd.conf ----

bool LoadSlapdConf() {
  auto& st = State();
  std::lock_guard<std::mutex> l(st.mu);
  st.confPending = false;
  std::string file = platform::ExecutableFolder() + "ldap\\slapd.conf";
  if (platform::ExecutableFolder().empty() || !platform::IsFile(file)) {
    const std::string install = platform::RegistryReadString(
        "HKEY_LOCAL_MACHINE\\Software\\Wrenhaven\\Halvoric MailServer", "InstallDir");
    if (install.empty()) return false;
    file = core::AdjustTrailingBackslash(install, true, false) + "ldap\\slapd.conf";
    if (!platform::IsFile(file)) return false;
  }
  const std::string text = core::LoadFileToString(file);
  std::string suffix, userSuffix;
  for (std::string_view raw : core::SplitLines(text)) {
    std::string line = core::Trim(raw);
    if (line.empty()) continue;
    for (char& c : line) {
      if (c == '\t') c = ' ';
    }
    const size_t space = line.find(' ');
    const std::string key =
        platform::AnsiLowerCase(space == std::string::npos ? line : line.substr(0, space));
    // Blanks between key and value (tabs aligned in columns) are not part
    // of the value, so its quotes are found behind them.
    std::string value =
        space == std::string::npos ? std::string() : core::TrimLeft(line.substr(space + 1));
    if (!value.empty() && value.front() == '"') value.erase(0, 1);
    if (!value.empty() && value.back() == '"') value.pop_back();
    value = core::Trim(value);
    if (key == "suffix") {
      suffix = value;
    } else if (key == "usersuffix") {
      userSuffix = value;
    } else if (key == "rootdn") {
      st.rootDN = value;
    } else if (key == "rootpw") {
      st.rootPassword = value;
    }
  }
  st.userSuffix = userSuffix.empty() ? suffix : userSuffix;
  return true;
}

std::string LDAPUserSuffix() {
  auto& st = State();
  std::lock_guard<std::mutex> l(st.mu);
  return st.userSuffix;
}

std::string LDAPRootDN() {
  auto& st = State();
  std::lock_guard<std::mutex> l(st.mu);
  return st.rootDN;
}

// ---- texts ----

std::string EscapeDNValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\0') {
      out += "\\00";
      continue;
    }
    const bool special = c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' ||
                         c == '\\' || c == '=';
    const bool edge = (i == 0 && (c == '#' || c == ' ')) || (i + 1 == value.size() && c == ' ');
    if (special || edge) out += '\\';
    out += c;
  }
  return out;
}

std::string EscapeFilterValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
      const unsigned char u = static_cast<unsigned char>(c);
      out += '\\';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string FillSuffix(std::string_view suffix, std::string_view domain) {
  std::string out(suffix);
  if (out.find("%s") == std::string::npos) return out;
  core::ReplaceSubstring(out, "%s", EscapeDNValue(Utf8(domain)), true, true);
  return out;
}

// ---- attribute lists ----

int AddLDAPAttribute(TLDAPAttribs& attribs, int operation, const char* name, int index,
                     std::string value) {
  if (index < 0 || static_cast<size_t>(index) >= attribs.size()) {
    TLDAPAttrib a;
    a.operation = operation;
    a.name = name;
    attribs.push_back(std::move(a));
    index = static_cast<int>(attribs.size() - 1);
  }
  attribs[static_cast<size_t>(index)].values.push_back(std::move(value));
  return index;
}

bool FreeLDAPAttribs(TLDAPAttribs& attribs) {
  attribs.clear();
  return true;
}

// ---- the mirror ----

std::string BuildAccountDN(const platform::RecordView& account, std::string_view domain) {
  std::string suffix;
  {
    auto& st = State();
    std::lock_guard<std::mutex> l(st.mu);
    suffix = st.userSuffix;
  }
  const std::string address = Utf8(FirstAlias(account) + "@" + std::string(domain));
  return "cn=" + EscapeDNValue(address) + "," + FillSuffix(suffix, domain);
}

TLDAPAttribs BuildAccountAttribs(const platform::RecordView& account, std::string_view domain,
                                 int operation) {
  const std::string aliases = account.Text(uo::kAliasList, kAliasListMax);
  const std::string firstAlias = core::FirstListItem(aliases);
  // The name field up to its first ";" (the rest is a comment); the first
  // word is the given name, the rest the surname.
  const std::string name =
      core::Trim(core::ExtractField(account.Text(uo::kNameAndComment, kNameAndCommentMax), 0, ';'));
  const size_t space = name.find(' ');
  std::string given = name.substr(0, space);
  std::string surname = space == std::string::npos ? std::string() : core::Trim(name.substr(space));
  if (given.empty()) given = firstAlias;
  if (surname.empty()) {
    surname = given;
    given.clear();
  }
  const std::string cn = name.empty() ? surname : name;
  // The entry's RDN value must stay among its cn values, or the directory
  // refuses the change (naming attribute not present).
  const std::string address = firstAlias + "@" + std::string(domain);

  TLDAPAttribs attribs;
  AddLDAPAttribute(attribs, operation, "objectClass", -1, "inetOrgPerson");
  const int cnIndex = AddLDAPAttribute(attribs, operation, "cn", -1, Utf8(cn));
  if (platform::AnsiLowerCase(core::Trim(cn)) != platform::AnsiLowerCase(address)) {
    AddLDAPAttribute(attribs, operation, "cn", cnIndex, Utf8(address));
  }
  // A replace names givenName and mail even without values, so that values
  // the account no longer has leave the entry.
  const bool replace = operation == kLDAPModReplace;
  if (!given.empty()) {
    AddLDAPAttribute(attribs, operation, "givenName", -1, Utf8(given));
  } else if (replace) {
    attribs.push_back(TLDAPAttrib{operation, "givenName", {}});
  }
  AddLDAPAttribute(attribs, operation, "sn", -1, Utf8(surname));
  // mail is an IA5 (ASCII) string: an address that is not ASCII cannot be
  // one of its values.
  int mailIndex = -1;
  if (replace) {
    attribs.push_back(TLDAPAttrib{operation, "mail", {}});
    mailIndex = static_cast<int>(attribs.size() - 1);
  }
  std::vector<std::string> items;
  core::SplitToArray(aliases, ';', items, false);
  for (const std::string& item : items) {
    if (item.empty()) continue;
    const std::string mail = item + "@" + std::string(domain);
    if (!IsAscii(mail)) continue;
    mailIndex = AddLDAPAttribute(attribs, operation, "mail", mailIndex, mail);
  }
  return attribs;
}

int SendLDAPChange(ldap* session, const std::string& dn, const TLDAPAttribs& attribs,
                   bool replace) {
  LDAPFunctions fn;
  if (!session || !Functions(fn)) return -1;
  // The modification list: one record per attribute, each with its
  // nil-terminated value pointers, the list itself nil-terminated.
  std::vector<std::vector<char*>> values(attribs.size());
  std::vector<LDAPMod> mods(attribs.size());
  std::vector<LDAPMod*> list;
  for (size_t i = 0; i < attribs.size(); ++i) {
    for (const std::string& v : attribs[i].values) values[i].push_back(const_cast<char*>(v.c_str()));
    values[i].push_back(nullptr);
    mods[i].mod_op = attribs[i].operation;
    mods[i].mod_type = const_cast<char*>(attribs[i].name);
    mods[i].mod_values = values[i].data();
    list.push_back(&mods[i]);
  }
  list.push_back(nullptr);
  int msgid = -1;
  const int rc = replace ? fn.modify_ext(session, dn.c_str(), list.data(), nullptr, nullptr, &msgid)
                         : fn.add_ext(session, dn.c_str(), list.data(), nullptr, nullptr, &msgid);
  return rc == LDAP_SUCCESS ? msgid : -1;
}

int WaitLDAPResult(ldap* session, int msgid) {
  LDAPFunctions fn;
  if (!session || !Functions(fn)) return kLDAPLocalError;
  if (msgid < 0) return kLDAPLocalError;
  timeval tv = TimeoutValue();
  LDAPMessage* msg = nullptr;
  const int got = fn.result(session, msgid, LDAP_MSG_ONE, &tv, &msg);
  if (got == 0) {
    // No answer in time: the request is given up, never read later.
    fn.abandon_ext(session, msgid, nullptr, nullptr);
    return kLDAPTimeout;
  }
  if (got < 0 || !msg) {
    if (msg) fn.msgfree(msg);
    int code = 0;
    fn.get_option(session, LDAP_OPT_RESULT_CODE, &code);
    return code != 0 ? code : kLDAPServerDown;
  }
  int code = kLDAPLocalError;
  const int parsed = fn.parse_result(session, msg, &code, nullptr, nullptr, nullptr, nullptr, 1);
  return parsed == LDAP_SUCCESS ? code : parsed;
}

int SendAccountEntry(ldap* session, const platform::RecordView& account, std::string_view domain,
                     bool replace) {
  TLDAPAttribs attribs =
      BuildAccountAttribs(account, domain, replace ? kLDAPModReplace : kLDAPModAdd);
  const int msgid = SendLDAPChange(session, BuildAccountDN(account, domain), attribs, replace);
  const int code = msgid < 0 ? kLDAPLocalError : WaitLDAPResult(session, msgid);
  FreeLDAPAttribs(attribs);
  return code;
}

void SyncAccountToLDAP(const platform::RecordView& account, std::string_view domain, int mode) {
  if (account.U8(uo::kAccountType) != kUserAccount) return;
  try {
    GlobalLockGuard g(kLDAPSyncLock);
    bool pending;
    {
      auto& st = State();
      std::lock_guard<std::mutex> l(st.mu);
      pending = st.confPending;
    }
    if (pending) LoadSlapdConf();
    std::string rootDN, rootPassword;
    {
      auto& st = State();
      std::lock_guard<std::mutex> l(st.mu);
      if (st.userSuffix.empty()) return;
      rootDN = st.rootDN;
      rootPassword = st.rootPassword;
    }
    const std::string bypass = ConfigFolder() + "ldapbypass.dat";
    if (platform::IsFile(bypass)) {
      const auto& check = GetLDAPHooks().checkAddressListFile;
      if (!check) return;  // the list cannot be checked: mirror nothing
      if (check(FirstAlias(account) + "@" + std::string(domain), bypass) == 0) return;
    }
    // An empty password would make the bind an unauthenticated one.
    if (rootPassword.empty()) return;
    LDAPFunctions fn;
    if (!Functions(fn)) return;
    Session session(fn);
    const uint16_t port = static_cast<uint16_t>(ConfigInt(setting::kLdapPort));
    if (!session.Open(GetLocalServerAddress(), port)) return;
    // Nothing is sent before the bind has answered, and a refused bind
    // changes nothing.
    const std::string dn = Utf8(rootDN);
    const std::string password = Utf8(rootPassword);
    berval cred = Credentials(password);
    int msgid = -1;
    if (fn.sasl_bind(session.get(), dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                     &msgid) != LDAP_SUCCESS)
      return;
    if (WaitLDAPResult(session.get(), msgid) != kLDAPSuccess) return;
    switch (mode) {
      case 1:
        if (SendAccountEntry(session.get(), account, domain, true) != kLDAPNoSuchObject) break;
        [[fallthrough]];
      case 0:
        SendAccountEntry(session.get(), account, domain, false);
        break;
      case 2: {
        const std::string entry = BuildAccountDN(account, domain);
        int id = -1;
        if (fn.delete_ext(session.get(), entry.c_str(), nullptr, nullptr, &id) == LDAP_SUCCESS) {
          WaitLDAPResult(session.get(), id);
        }
        break;
      }
      default:
        break;
    }
  } catch (...) {
    // a synchronisation never fails the account write
  }
}

// ---- the password check ----

bool LDAPSimpleBind(const std::string& host, uint16_t port, const std::string& bindDN,
                    const std::string& password) {
  if (password.empty()) return false;
  LDAPFunctions fn;
  if (!Functions(fn)) return false;
  Session session(fn);
  if (!session.Open(host, port)) return false;
  const std::string dn = Utf8(bindDN);
  const std::string pw = Utf8(password);
  berval cred = Credentials(pw);
  return fn.sasl_bind_s(session.get(), dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                        nullptr) == LDAP_SUCCESS;
}

void WireLDAP() {
  AccountHooks().syncAccountToLDAP = [](const platform::RecordView& record,
                                        const std::string& domain, int mode) {
    SyncAccountToLDAP(record, domain, mode);
  };
  GetAuthHooks().ldapSimpleBind = [](const std::string& host, uint16_t port,
                                     const std::string& bindDN, const std::string& password) {
    return LDAPSimpleBind(host, port, bindDN, password);
  };
}

}  // namespace store
