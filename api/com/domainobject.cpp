// DomainObject: one domain, its record (of the library profile's size)
// held as a private copy,
// its position in the domain list and its IP binding text; and the
// domain's accounts (listed, opened and created through AccountObject).
#include "api/accounts.h"
#include "api/buffers.h"
#include "api/com/comserver.h"
#include "api/domains.h"
#include "api/frame.h"
#include "core/lists.h"
#include "core/state.h"
#include "platform/codepage.h"
#include "platform/record.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/domain_fields.h"
#include "store/domains.h"
#include "store/iplists.h"

namespace api::com {

namespace {

// The size comes from the library's profile at run time. The record buffers are allocated with it
// and the flat functions are told the same number, so the profile must be in place before an
// object is constructed.
int32_t RecordSize() { return static_cast<int32_t>(core::Library().profile().domainRecordSize); }
constexpr const char* kPostmasterAliases =
    "postmaster;admin;administrator;supervisor;hostmaster;webmaster;abuse";
// Room for one account's primary alias in GetUserList's answer.
constexpr size_t kAccountListEntry = 256;

// An object is in one of two states. With isNew set, Save adds the record under `name`; otherwise
// Save writes back to the domain remembered in `opened`. Between Open or New and Save, property
// and binding changes touch only the copies held here. `name` is what the client sees and may set,
// and the account members work with it.
class DomainObject : public ObjectBase {
 public:
  DomainObject();
  // lastErr is deliberately out of this list: Delete sets it, clears the object and then still
  // builds its answer from it. `loaded` stays too, as the add path of Save does not read it.
  void Clear() {
    record.Zero();
    name.clear();
    opened.clear();
    isNew = true;
    binding.clear();
    index = -1;
  }
  // The position of the domain this object opened or added: `index` while
  // the list still has that domain there, else where it is now; -1 when it
  // is gone. Callers hold the configuration files' lock.
  int32_t CurrentIndex() const {
    // Without a remembered name, index is -1 or the negative result of a failed lookup, so callers
    // see "no such domain".
    if (opened.empty()) return index;
    const auto same = [&](int32_t i) {
      return i >= 0 && platform::AnsiLowerCase(store::GetDomainNameByIndex(i)) ==
                           platform::AnsiLowerCase(opened);
    };
    // The remembered position is tried first. If the domain was opened at 3 and now stands at 2,
    // the name at 3 no longer matches and the search supplies 2.
    if (same(index)) return index;
    const int32_t now = Form().flat.findDomain(opened);
    // The found position is compared by name too, so a hit whose list name differs from `opened`
    // counts as gone and is not written to.
    return same(now) ? now : -1;
  }
  void NewDomain(const std::string& domain) {
    // Clearing comes first, since it zeroes the record and empties the name that the lines below
    // fill. For the same reason `domain` must not refer to this object's own name.
    Clear();
    const platform::FieldDef* f = store::FindDomainField(store::domainprop::kAdminAlias);
    record.SetText(f->offset, f->size, kPostmasterAliases);
    Form().flat.setDomainDefaults(record.data(), RecordSize(), 0);
    lastErr = 0;
    name = domain;
  }

  int32_t lastErr = 0;
  std::string name;
  std::string opened;  // the list's name of the domain at `index`
  platform::Record record{static_cast<size_t>(RecordSize())};
  // The record as loaded or last saved: a save writes only what changed
  // since over the record as stored then.
  platform::Record loaded{static_cast<size_t>(RecordSize())};
  int32_t index = -1;
  bool isNew = true;
  std::string binding;
};

// Ties each member below to the shared frame: the body receives the object with its lock held, and
// an exception it throws reaches the client as an HRESULT with this interface and source name.
template <class F>
HRESULT Run(IDomainObject* This, F&& body) {
  return RunOn<DomainObject>(This, IID_IDomainObject, u"QuorvelServer.DomainObject",
                             std::forward<F>(body));
}

HRESULT GetLastErr(IDomainObject* This, int32_t* result) {
  if (!ClearOut(result)) return E_POINTER;
  // Leaves the stored code untouched, so it can be read repeatedly. After an account count of 12
  // it reads 0; a stored -3 reads -3.
  return Run(This, [&](DomainObject& self) { *result = ReadLastErr(self.lastErr); });
}

HRESULT GetName(IDomainObject* This, BSTR* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](DomainObject& self) {
    // Reading the name resets the error, so a client has to fetch LastErr from an earlier call
    // before this.
    self.lastErr = 0;
    *result = ToBstr(self.name);
  });
}

// The held name only: no rename, the record and index stay.
HRESULT PutName(IDomainObject* This, BSTR value) {
  return Run(This, [&](DomainObject& self) {
    self.lastErr = 0;
    // After this on an opened domain, Save still writes to the one in `opened`, while the account
    // list, count and lookups follow the new name.
    self.name = NameFromBstr(value);
  });
}

HRESULT GetIPAddress(IDomainObject* This, BSTR* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](DomainObject& self) {
    self.lastErr = 0;
    *result = ToBstr(self.binding);
  });
}

HRESULT PutIPAddress(IDomainObject* This, BSTR value) {
  return Run(This, [&](DomainObject& self) {
    self.lastErr = 0;
    // Held only; the binding is stored when Save succeeds in writing the record.
    self.binding = FromBstr(value);
  });
}

HRESULT Open(IDomainObject* This, BSTR domain, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](DomainObject& self) {
    self.Clear();
    // The object is already cleared here, so a refused name leaves it as an empty new domain.
    self.name = NameFromBstr(domain);
    // Set before the lookup on purpose: after an Open that finds nothing, Save takes the update
    // path, gets a negative index and fails, instead of adding the domain.
    self.isNew = false;
    Form().beforeDomainLookup();
    self.index = Form().flat.findDomain(self.name);
    // Holds the lookup's error code when the index is negative; otherwise the result of loading
    // replaces it.
    self.lastErr = self.index;
    if (self.index >= 0) {
      self.opened = store::GetDomainNameByIndex(self.index);
      self.lastErr = Form().flat.loadDomain(self.index, self.record.data(), RecordSize());
      // Taken straight after loading, as the baseline Save passes on to tell the client's changes
      // from what was there.
      self.loaded = self.record;
      self.binding = Form().flat.getDomainBinding(self.index);
    }
    *result = Bool(IsResultOK(self.lastErr));
  });
}

// A new domain is added (a failed add leaves it new); an opened one is
// written at its current position (never at a neighbour's), then its
// binding file and the configuration.
HRESULT Save(IDomainObject* This, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](DomainObject& self) {
    // Held from finding the position to writing the configuration, so that the index stays true
    // for the record and the binding alike.
    store::ConfigFilesLock filesLock;
    if (self.isNew) {
      Form().beforeDomainLookup();
      self.lastErr = Form().flat.addDomain(self.name.c_str(), self.record.data(), RecordSize());
      if (self.lastErr >= 0) {
        // The add's result is used only as success or failure; the position is looked up
        // afterwards. From here on the object behaves as an opened one.
        self.index = Form().flat.findDomain(self.name);
        self.opened = store::GetDomainNameByIndex(self.index);
        self.isNew = false;
      }
    } else {
      self.index = self.CurrentIndex();
      self.lastErr = self.index < 0 ? kFailed
                                    : Form().flat.saveDomainChanges(self.index, self.record.data(),
                                                                    self.loaded.data(), RecordSize());
    }
    if (self.lastErr >= 0) {
      // The baseline moves only after a successful write. After a failed one the old baseline
      // remains, so the next Save still carries the same changes.
      self.loaded = self.record;
      Form().flat.setDomainBinding(self.index, self.binding);
      Form().flat.saveConfig();
    }
    *result = Bool(IsResultOK(self.lastErr));
  });
}

HRESULT New(IDomainObject* This, BSTR domain, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](DomainObject& self) {
    // Nothing is stored until Save. The name is checked before the object is cleared, so a refused
    // one leaves the previous contents in place.
    self.NewDomain(NameFromBstr(domain));
    *result = VARIANT_TRUE;
  });
}

HRESULT GetAccountCount(IDomainObject* This, int32_t* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](DomainObject& self) {
    // One value serves as both count and error code; the lookup is by name, so the domain need not
    // have been opened through this object.
    self.lastErr = GetUserCountImpl(self.name.c_str());
    *result = self.lastErr;
  });
}

HRESULT GetAccountList(IDomainObject* This, BSTR* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](DomainObject& self) {
    const char* name = self.name.c_str();
    std::string buf;
    // The callback re-reads the count on each round, and the buffer gets 256 bytes per account
    // plus one.
    int32_t r = ReadZeroList([&] { return GetUserCountImpl(name); }, kAccountListEntry,
                             [&](void* b, int32_t n) { return GetUserListImpl(name, b, n); }, buf);
    self.lastErr = r;
    *result = ToBstr(ZeroListText(buf, r));
  });
}

HRESULT GetAccount(IDomainObject* This, int32_t index, BSTR* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](DomainObject& self) {
    // The account is loaded into a scratch record and only its first alias is handed out. A failed
    // load gives an empty string, with the reason in LastErr.
    platform::Record scratch(store::kUserRecordSize);
    self.lastErr = Form().flat.loadUser(self.name.c_str(), index, scratch.data(),
                                        static_cast<int32_t>(store::kUserRecordSize));
    std::string alias;
    if (self.lastErr >= 0)
      alias = core::FirstListItem(scratch.Text(store::useroff::kAliasList, store::kAliasListMax));
    *result = ToBstr(alias);
  });
}

// Deletes the account holding `alias`: found by the alias, then deleted
// as held by its first alias, which the store checks again under the
// delete's lock (another process may delete in the domain meanwhile).
int32_t DeleteAccountByAlias(const std::string& domain, const std::string& alias) {
  platform::Record r(store::kUserRecordSize);
  // Each round starts again from the alias, since positions can shift between the steps. If "info"
  // is found at 4 but the record read there belongs to someone else, the next lookup may give 3.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int32_t at = GetUserIndexImpl(domain.c_str(), alias.c_str());
    if (at < 0) return at;
    if (LoadUserImpl(domain.c_str(), at, r.data(), static_cast<int32_t>(r.size())) < 0) continue;
    const std::string aliases = r.Text(store::useroff::kAliasList, store::kAliasListMax);
    if (!store::ListsIntersect(aliases, alias, true)) continue;  // moved meanwhile
    const int32_t done =
        Form().flat.deleteUserHeld(domain.c_str(), at, core::FirstListItem(aliases));
    // A failed delete is final only if the alias is gone as well. While the alias can still be
    // found, the account has probably moved and another round is worthwhile.
    if (done >= 0 || GetUserIndexImpl(domain.c_str(), alias.c_str()) < 0) return done;
  }
  return kFailed;
}

HRESULT DeleteAccount(IDomainObject* This, BSTR email, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](DomainObject& self) {
    std::string alias, domain;
    // An address that names another domain is deleted there; this object's name serves only when
    // the address has no domain part.
    SplitAliasDomain(NameFromBstr(email), self.name, alias, domain);
    // No delete may come between the lookup and the delete.
    AccountPositionsGuard positions;
    self.lastErr = DeleteAccountByAlias(domain, alias);
    *result = Bool(IsResultOK(self.lastErr));
  });
}

HRESULT Delete(IDomainObject* This, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](DomainObject& self) {
    {
      // The inner block ends the lock before the object is cleared; finding the position and
      // deleting must both happen under it.
      store::ConfigFilesLock filesLock;
      const int32_t at = self.CurrentIndex();
      self.lastErr = at < 0 ? kFailed : Form().flat.deleteDomain(at);
    }
    // Done even when the delete failed. The object is then an unnamed new domain, and a second
    // Delete finds index -1 and returns kFailed.
    self.Clear();
    *result = Bool(IsResultOK(self.lastErr));
  });
}

HRESULT GetProperty(IDomainObject* This, VARIANT command, VARIANT* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](DomainObject& self) {
    self.lastErr = GetPropertyPattern(
        command, PropFamily::Domain,
        [&](int32_t id, void* buf, int32_t size) {
          // Reads the held copy, so the client sees its own unsaved changes and not what others
          // have stored since Open.
          return Form().flat.getDomainSetting(self.record.data(), RecordSize(), id, buf, size);
        },
        result);
  });
}

HRESULT SetProperty(IDomainObject* This, VARIANT command, VARIANT value, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](DomainObject& self) {
    self.lastErr = SetPropertyPattern(
        command, value, PropFamily::Domain, [&](int32_t id, const void* data, int32_t length) {
          // Changes the held copy only. A value that cannot be converted never gets here, and
          // lastErr becomes kFailed.
          return Form().flat.setDomainSetting(self.record.data(), RecordSize(), id, data, length);
        });
    *result = Bool(IsResultOK(self.lastErr));
  });
}

// An AccountObject opened on (or prepared as) an address of this domain
// (an address without "@" is in this domain).
HRESULT AccountSibling(IDomainObject* This, BSTR email, VARIANT* result, const char* member) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](DomainObject& self) {
    std::string alias, domain;
    SplitAliasDomain(NameFromBstr(email), self.name, alias, domain);
    // This string stays ours, as OpenSibling only borrows it; it is therefore freed both on the
    // exception path and after a normal return.
    BSTR address = ToBstr(alias + "@" + domain);
    IDispatch* obj = nullptr;
    try {
      obj = OpenSibling("PeltoCOM.AccountObject", member, address, &self.lastErr);
    } catch (...) {
      SysFreeString(address);
      throw;
    }
    SysFreeString(address);
    // When the account member answered False, the result stays VT_EMPTY and the call itself still
    // succeeds; lastErr then holds the code copied from the account object.
    if (obj) {
      result->vt = VT_DISPATCH;
      result->pdispVal = obj;
    }
  });
}

HRESULT OpenAccount(IDomainObject* This, BSTR email, VARIANT* result) {
  return AccountSibling(This, email, result, "Open");
}

HRESULT NewAccount(IDomainObject* This, BSTR email, VARIANT* result) {
  return AccountSibling(This, email, result, "New");
}

HRESULT GetAccountIndexByAlias(IDomainObject* This, BSTR email, int32_t* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](DomainObject& self) {
    std::string alias, domain;
    SplitAliasDomain(NameFromBstr(email), self.name, alias, domain);
    // The position goes to the client directly and negative codes come back the same way, so a
    // result below 0 means no index.
    self.lastErr = Form().flat.getUserIndex(domain.c_str(), alias.c_str());
    *result = self.lastErr;
  });
}

HRESULT GetData(IDomainObject* This, int32_t* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](DomainObject& self) { *result = self.Token(); });
}

// The order must follow the interface's declaration slot by slot. Save and Delete have the same
// signature, so swapping them would compile and pass the size check below, yet clients would call
// the wrong one.
const IDomainObjectVtbl kVtbl = {
    MACOM_DISPATCH_INIT(IDomainObject),
    GetLastErr, GetName, PutName, GetIPAddress, PutIPAddress, Open, Save, New, GetAccountCount,
    GetAccountList, GetAccount, DeleteAccount, Delete, GetProperty, SetProperty, OpenAccount,
    NewAccount, GetAccountIndexByAlias, GetData};
static_assert(sizeof(IDomainObjectVtbl) == (7 + 19) * sizeof(void*));

using V = IDomainObjectVtbl;
// The 19 rows carry 17 dispatch ids, 201 to 217, because reading and writing Name share 202 and
// IPAddress shares 203. Late-bound callers depend on these names and numbers.
const MACOM_MEMBER kMembers[] = {
    MACOM_GET(V, get_LastErr, "LastErr", 201),
    MACOM_GET(V, get_Name, "Name", 202),
    MACOM_PUT(V, put_Name, "Name", 202),
    MACOM_GET(V, get_IPAddress, "IPAddress", 203),
    MACOM_PUT(V, put_IPAddress, "IPAddress", 203),
    MACOM_METHOD_RET(V, Open, 204),
    MACOM_METHOD_RET(V, Save, 205),
    MACOM_METHOD_RET(V, New, 206),
    MACOM_METHOD_RET(V, GetAccountCount, 207),
    MACOM_METHOD_RET(V, GetAccountList, 208),
    MACOM_METHOD_RET(V, GetAccount, 209),
    MACOM_METHOD_RET(V, DeleteAccount, 210),
    MACOM_METHOD_RET(V, Delete, 211),
    MACOM_METHOD_RET(V, GetProperty, 212),
    MACOM_METHOD_RET(V, SetProperty, 213),
    MACOM_METHOD_RET(V, OpenAccount, 214),
    MACOM_METHOD_RET(V, NewAccount, 215),
    MACOM_METHOD_RET(V, GetAccountIndexByAlias, 216),
    MACOM_GET(V, get_Data, "Data", 217),
};
static_assert(sizeof kMembers / sizeof kMembers[0] == 19);
const MACOM_INTERFACE kInfo = {"IDomainObject", &IID_IDomainObject, 19, kMembers};

// A fresh object has its token at once and starts as a new domain without a name, so its
// properties can be set before Open or New is called.
DomainObject::DomainObject() : ObjectBase(&kVtbl, kInfo, Com().counts) {
  Publish();
  NewDomain("");
}

}  // namespace

IDispatch* CreateDomainObject() {
  // Must come before the constructor, whose member initialisers read the profile's record size and
  // whose body calls into the form.
  InitForObject();
  return (new DomainObject)->Dispatch();
}

}  // namespace api::com
