// AccountObject: one account, its 2,848-byte record held as a private copy,
// its domain and its position there; the enumeration of a domain's
// accounts, logins, access checks and mailbox conversion.
#include <cstring>

#include "api/account_settings.h"
#include "api/accounts.h"
#include "api/buffers.h"
#include "api/com/comserver.h"
#include "api/domains.h"
#include "api/enumeration.h"
#include "api/frame.h"
#include "api/state.h"
#include "core/lists.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/record.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/auth.h"
#include "store/config.h"
#include "store/defaults.h"
#include "store/domains.h"
#include "store/password.h"
#include "store/setting_numbers.h"

namespace api::com {

namespace {

namespace uo = store::useroff;

constexpr int32_t kRecordSize = static_cast<int32_t>(store::kUserRecordSize);
// ValidateAccountAccess for no particular service: the general checks only.
constexpr uint8_t kAnyService = 9;
constexpr size_t kHashExtraMax = 255;

class AccountObject : public ObjectBase {
 public:
  AccountObject();
  ~AccountObject() override { EndEnumeration(); }

  void EndEnumeration() {
    if (enumeration) APIDoneUsersImpl(enumeration);
    enumeration = nullptr;
  }
  // Clear ends an open enumeration too (its open file goes with it).
  void Clear() {
    EndEnumeration();
    record.Zero();
    isNew = true;
    domain.clear();
    index = -1;
    defaultsApplied = false;
    loadedAlias.clear();
  }
  std::string Aliases() const { return record.Text(uo::kAliasList, store::kAliasListMax); }
  HeldAccount Held() const { return {domain, index, loadedAlias}; }
  std::string FirstAlias() const { return core::FirstListItem(Aliases()); }
  // Once per new account: a user gets the account keys of default.ini (the
  // domain's own file first) while setting 77 is on, and mailbox type 1
  // first where the form keeps defaults and held writes together.
  void DefaultsStep() {
    if (!isNew || defaultsApplied) return;
    defaultsApplied = true;
    if (record.U8(uo::kAccountType) != store::kUserAccount) return;
    if (Form().accountSaving == AccountSaving::DefaultsAndHeldWrites)
      record.SetU8(uo::kMailboxType, 1);
    if (store::ConfigInt(store::setting::kApplyDefaultIni) != 0)
      store::ApplyDefaultsIni(store::DefaultsMode::Account, domain, record);
  }

  int32_t lastErr = 0;
  platform::Record record{store::kUserRecordSize};
  bool isNew = true;
  std::string domain;
  int32_t index = -1;
  void* enumeration = nullptr;
  bool defaultsApplied = false;
  // The first alias of the account at `index` as it was loaded or stored:
  // how a later Save or Delete knows the account again after other
  // accounts of the domain were deleted.
  std::string loadedAlias;
};

template <class F>
HRESULT Run(IAccountObject* This, F&& body) {
  return RunOn<AccountObject>(This, IID_IAccountObject, u"QuorvelServer.AccountObject",
                              std::forward<F>(body));
}

std::string PrimaryDomain() { return store::GetDomainNameByIndex(0); }

HeldAccountEntries HeldEntries() { return {Form().flat.saveUserHeld, Form().flat.deleteUserHeld}; }

HRESULT GetLastErr(IAccountObject* This, int32_t* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](AccountObject& self) { *result = ReadLastErr(self.lastErr); });
}

HRESULT GetDomain(IAccountObject* This, BSTR* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](AccountObject& self) {
    self.lastErr = 0;
    *result = ToBstr(self.domain);
  });
}

HRESULT New(IAccountObject* This, BSTR email, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](AccountObject& self) {
    self.Clear();
    self.lastErr = 0;
    std::string alias;
    SplitAliasDomain(NameFromBstr(email), PrimaryDomain(), alias, self.domain);
    self.record.SetText(uo::kAliasList, store::kAliasListMax, alias);
    *result = VARIANT_TRUE;
  });
}

HRESULT Open(IAccountObject* This, BSTR email, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](AccountObject& self) {
    self.Clear();
    std::string alias;
    SplitAliasDomain(NameFromBstr(email), PrimaryDomain(), alias, self.domain);
    {
      // No delete of this process comes between the lookup and the load.
      AccountPositionsGuard positions;
      self.index = Form().flat.getUserIndex(self.domain.c_str(), alias.c_str());
      self.lastErr = self.index;
      if (self.index >= 0)
        self.lastErr =
            Form().flat.loadUser(self.domain.c_str(), self.index, self.record.data(), kRecordSize);
    }
    if (self.lastErr < 0) self.index = -1;
    else self.loadedAlias = self.FirstAlias();
    self.isNew = false;
    *result = Bool(IsResultOK(self.lastErr));
  });
}

// A new account as the form adds it: with the defaults and a made-up
// password, held at the position AddUser answers (a failed add leaves it
// new); or as it is, held at the position of its first alias (no longer
// new either way).
void AddNewAccount(AccountObject& self) {
  const auto& flat = Form().flat;
  if (Form().accountSaving == AccountSaving::PlainRecord) {
    self.lastErr = flat.addUser(self.domain.c_str(), self.record.data(), kRecordSize);
    if (self.lastErr >= 0) {
      self.loadedAlias = self.FirstAlias();
      self.index = flat.getUserIndex(self.domain.c_str(), self.loadedAlias.c_str());
    }
    self.isNew = false;
    return;
  }
  self.DefaultsStep();
  if (self.record.U8(uo::kAccountType) == store::kUserAccount &&
      self.record.Text(uo::kPassword, store::kPasswordMax).empty())
    self.record.SetText(uo::kPassword, store::kPasswordMax, store::GeneratePassword());
  self.lastErr = flat.addUser(self.domain.c_str(), self.record.data(), kRecordSize);
  if (self.lastErr >= 0) {
    self.index = self.lastErr;
    self.isNew = false;
    self.loadedAlias = self.FirstAlias();
  }
}

// A new account is added; a held one is written where it is now, never
// over a neighbour (both forms: a plain write at a position another
// caller's delete moved would overwrite the next account); gone: -1.
HRESULT Save(IAccountObject* This, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](AccountObject& self) {
    if (self.domain.empty()) self.domain = PrimaryDomain();
    if (self.isNew) {
      AddNewAccount(self);
    } else {
      HeldAccount held = self.Held();
      self.lastErr = SaveHeldAccount(held, self.record.data(), kRecordSize, HeldEntries());
      self.index = held.index;
      self.loadedAlias = held.firstAlias;
    }
    *result = Bool(IsResultOK(self.lastErr));
  });
}

HRESULT Delete(IAccountObject* This, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](AccountObject& self) {
    self.lastErr = self.isNew ? kFailed : DeleteHeldAccount(self.Held(), HeldEntries());
    self.Clear();
    *result = Bool(IsResultOK(self.lastErr));
  });
}

// The defaults step runs before the first setter, so the client's value
// wins over default.ini's.
HRESULT SetProperty(IAccountObject* This, VARIANT command, VARIANT value, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](AccountObject& self) {
    self.DefaultsStep();
    self.lastErr = SetPropertyPattern(
        command, value, PropFamily::Account, [&](int32_t id, const void* data, int32_t length) {
          return Form().flat.setUserSetting(self.record.data(), kRecordSize, id, data, length);
        });
    *result = Bool(IsResultOK(self.lastErr));
  });
}

HRESULT GetProperty(IAccountObject* This, VARIANT command, VARIANT* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](AccountObject& self) {
    self.lastErr = GetPropertyPattern(
        command, PropFamily::Account,
        [&](int32_t id, void* buf, int32_t size) {
          return Form().flat.getUserSetting(self.record.data(), kRecordSize, id, buf, size);
        },
        result);
  });
}

HRESULT AuthenticateUser(IAccountObject* This, BSTR user, BSTR password, BSTR ip,
                         VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](AccountObject& self) {
    const std::string u = NameFromBstr(user), p = FromBstr(password), i = FromBstr(ip);
    int32_t domainIndex = -1;
    self.lastErr = Form().flat.authenticateUser(u.c_str(), p.c_str(), i.c_str(), &domainIndex,
                                                self.record.data(), kRecordSize);
    if (self.lastErr >= 0) self.domain = store::GetDomainNameByIndex(domainIndex);
    *result = Bool(IsResultOK(self.lastErr));
  });
}

// Success 0, the end or a refusal -1.
HRESULT FindInitQueryImpl(IAccountObject* This, BSTR domain, BSTR query, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](AccountObject& self) {
    self.Clear();
    const std::string d = NameFromBstr(domain), q = FromBstr(query);
    const bool ok = APIInitUsersQueryImpl(&self.enumeration, d.c_str(), q.empty() ? nullptr : q.c_str());
    if (!ok) self.enumeration = nullptr;
    self.lastErr = ok ? kOk : kFailed;
    *result = Bool(ok);
  });
}

HRESULT FindInit(IAccountObject* This, BSTR domain, VARIANT_BOOL* result) {
  return FindInitQueryImpl(This, domain, nullptr, result);
}

// The object becomes the account found: not new, so Save writes it back.
HRESULT FindNext(IAccountObject* This, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](AccountObject& self) {
    bool ok = self.enumeration && APINextUserImpl(self.enumeration, self.record.data(), kRecordSize);
    if (ok) ok = EnumerationPosition(self.enumeration, self.index, self.domain);
    if (ok) {
      self.isNew = false;
      self.loadedAlias = self.FirstAlias();
    }
    self.lastErr = ok ? kOk : kFailed;
    *result = Bool(ok);
  });
}

HRESULT FindDone(IAccountObject* This) {
  return Run(This, [&](AccountObject& self) {
    self.EndEnumeration();
    self.lastErr = 0;
  });
}

// True when the mailbox name is free in the domain tested (Domain, else
// the held domain); False for a domain that does not exist.
HRESULT CanCreateMailbox(IAccountObject* This, BSTR alias, BSTR mailbox, BSTR password,
                         BSTR domain, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](AccountObject& self) {
    self.lastErr = 0;
    std::string tested = NameFromBstr(domain);
    if (tested.empty()) tested = self.domain;
    if (!State().initialised || DomainIndexOf(tested) < 0) return;
    const bool taken = store::CheckForMailbox(NameFromBstr(mailbox), FromBstr(password),
                                              NameFromBstr(alias), tested);
    *result = Bool(!taken);
  });
}

HRESULT GetData(IAccountObject* This, int32_t* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](AccountObject& self) { *result = self.Token(); });
}

HRESULT MailboxConvertMessages(IAccountObject* This, BSTR path, VARIANT_BOOL fromIMAP,
                               VARIANT_BOOL recursive, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](AccountObject&) {
    const std::string p = NameFromBstr(path);
    *result = Bool(MailboxConvertMessagesImpl(p.c_str(), fromIMAP != 0, recursive != 0));
  });
}

HRESULT FindInitQuery(IAccountObject* This, BSTR domain, BSTR query, VARIANT_BOOL* result) {
  return FindInitQueryImpl(This, domain, query, result);
}

HRESULT GetEmailAddress(IAccountObject* This, BSTR* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](AccountObject& self) { *result = ToBstr(self.FirstAlias() + "@" + self.domain); });
}

}  // namespace

bool HashLoginWithExtraData(const std::string& user, const std::string& hash,
                            const std::string& ip, const std::string& method,
                            platform::RecordView record, std::string& domain) {
  const size_t bar = method.find('|');
  const std::string name = method.substr(0, bar);
  std::string extra = bar == std::string::npos
                          ? std::string()
                          : core::TrimBlanks(std::string_view(method).substr(bar + 1));
  if (extra.size() > kHashExtraMax) extra.resize(kHashExtraMax);
  const uint8_t number =
      name.empty() ? static_cast<uint8_t>(store::kAuthPlain) : store::HashMethodFromName(name);
  domain = extra;
  return store::AuthenticateLogin(number, user, hash, extra, record, domain, ip, /*noDelay=*/false,
                                  /*byAddress=*/false, /*countFailures=*/true);
}

namespace {

// The login of the form's hash method; the account found becomes the
// object's record and its domain the object's.
HRESULT AuthenticateUserHash(IAccountObject* This, BSTR user, BSTR hash, BSTR ip, BSTR method,
                             VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](AccountObject& self) {
    if (!State().initialised) return;
    platform::Record found(store::kUserRecordSize);
    std::string domain;
    if (!Form().hashLogin(NameFromBstr(user), FromBstr(hash), FromBstr(ip), FromBstr(method),
                          found, domain))
      return;
    self.record.SetBytes(0, found.Bytes(0, store::kUserRecordSize));
    self.domain = domain;
    *result = VARIANT_TRUE;
  });
}

HRESULT ValidateUser(IAccountObject* This, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](AccountObject& self) {
    if (!State().initialised) return;
    *result = Bool(store::ValidateAccountAccess(self.record, kAnyService, "", ""));
  });
}

const IAccountObjectVtbl kVtbl = {
    MACOM_DISPATCH_INIT(IAccountObject),
    GetLastErr, GetDomain, New, Open, Save, Delete, SetProperty, GetProperty, AuthenticateUser,
    FindInit, FindNext, FindDone, CanCreateMailbox, GetData, MailboxConvertMessages, FindInitQuery,
    GetEmailAddress, AuthenticateUserHash, ValidateUser};
static_assert(sizeof(IAccountObjectVtbl) == (7 + 19) * sizeof(void*));

using V = IAccountObjectVtbl;
const MACOM_MEMBER kMembers[] = {
    MACOM_GET(V, get_LastErr, "LastErr", 201),
    MACOM_GET(V, get_Domain, "Domain", 202),
    MACOM_METHOD_RET(V, New, 203),
    MACOM_METHOD_RET(V, Open, 204),
    MACOM_METHOD_RET(V, Save, 205),
    MACOM_METHOD_RET(V, Delete, 206),
    MACOM_METHOD_RET(V, SetProperty, 207),
    MACOM_METHOD_RET(V, GetProperty, 208),
    MACOM_METHOD_RET(V, AuthenticateUser, 211),
    MACOM_METHOD_RET(V, FindInit, 212),
    MACOM_METHOD_RET(V, FindNext, 213),
    MACOM_METHOD(V, FindDone, 214),
    MACOM_METHOD_RET(V, CanCreateMailbox, 209),
    MACOM_GET(V, get_Data, "Data", 210),
    MACOM_METHOD_RET(V, MailboxConvertMessages, 215),
    MACOM_METHOD_RET(V, FindInitQuery, 216),
    MACOM_GET(V, get_EmailAddress, "EmailAddress", 217),
    MACOM_METHOD_RET(V, AuthenticateUserHash, 218),
    MACOM_METHOD_RET(V, ValidateUser, 219),
};
static_assert(sizeof kMembers / sizeof kMembers[0] == 19);
const MACOM_INTERFACE kInfo = {"IAccountObject", &IID_IAccountObject, 19, kMembers};

// The interface without ValidateUser.
constexpr size_t kShortMembers = 18;
const IAccountObjectVtbl kShortVtbl = {
    MACOM_DISPATCH_INIT(IAccountObject),
    GetLastErr, GetDomain, New, Open, Save, Delete, SetProperty, GetProperty, AuthenticateUser,
    FindInit, FindNext, FindDone, CanCreateMailbox, GetData, MailboxConvertMessages, FindInitQuery,
    GetEmailAddress, AuthenticateUserHash, NOT_IMPLEMENTED(ValidateUser)};
const MACOM_INTERFACE kShortInfo = {"IAccountObject", &IID_IAccountObject,
                                    static_cast<UINT>(kShortMembers), kMembers};

AccountObject::AccountObject()
    : ObjectBase(Form().accountObjectMembers == kShortMembers ? &kShortVtbl : &kVtbl,
                 Form().accountObjectMembers == kShortMembers ? kShortInfo : kInfo, Com().counts) {
  Publish();
  Clear();
}

}  // namespace

IDispatch* CreateAccountObject() {
  InitForObject();
  return (new AccountObject)->Dispatch();
}

}  // namespace api::com
