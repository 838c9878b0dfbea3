// RemoteAccountObject: one remote (collected) account of remote.cfg, its
// 1,828-byte record held as a private copy, and its position. Its
// collection schedule crosses to and from a ScheduleObject by token.
#include <optional>

#include "api/buffers.h"
#include "api/com/comserver.h"
#include "api/remote.h"
#include "api/schedules.h"
#include "platform/record.h"
#include "store/domains.h"
#include "store/remote.h"

namespace api::com {

namespace {

// The flat routines take and return lengths as int32_t, so the store's size is converted once here
// and passed with each call that hands over the record.
constexpr int32_t kRecordSize = static_cast<int32_t>(store::kRemoteAccountSize);
constexpr int kDomainId = 235;  // the account's domain, a text of at most 63

// Finds the domain's offset and size in the field table by setting number. The result is
// dereferenced at once, so the table must keep an entry numbered 235.
const platform::FieldDef& DomainField() {
  return *platform::FindField(kRemoteAccountFields, kRemoteAccountFields + kRemoteAccountFieldCount,
                              kDomainId);
}

// Holds one account in one of three states: new (isNew, index -1, no identity), held (not new,
// index 0 or more, identity set), or left by a failed Open (not new, index -1, no identity). Save
// and Delete choose what to do from these three fields, so they have to change together. Property
// and schedule members work on `record` alone and do not look at the state.
class RemoteAccountObject : public ObjectBase {
 public:
  RemoteAccountObject();
  // Back to the new state with a zeroed record. lastErr is left alone on purpose: Delete clears
  // the object after its work and then still answers from lastErr.
  void Clear() {
    record.Zero();
    isNew = true;
    index = -1;
    opened.reset();
  }

  // Result of the last operation that records one; Count and the two schedule members leave it as
  // it was. A value of 0 or more counts as success when the state is updated.
  int32_t lastErr = 0;
  platform::Record record{store::kRemoteAccountSize};
  bool isNew = true;
  int32_t index = -1;
  // The account at `index` as it was loaded or stored: a save or delete
  // acts only while remote.cfg still holds it there.
  std::optional<store::RemoteAccountIdentity> opened;
};

// Entry for the members below: turns the interface pointer into the object and runs `body` on it.
// The bodies capture their arguments by reference, so they must be finished when RunOn returns.
template <class F>
HRESULT Run(IRemoteAccountObject* This, F&& body) {
  return RunOn<RemoteAccountObject>(This, IID_IRemoteAccountObject,
                                    u"QuorvelServer.RemoteAccountObject", std::forward<F>(body));
}

HRESULT GetLastErr(IRemoteAccountObject* This, int32_t* result) {
  // The out value is checked and cleared before Run, here and in the other members that have one.
  // A body that returns early therefore answers with the cleared value.
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](RemoteAccountObject& self) { *result = ReadLastErr(self.lastErr); });
}

HRESULT GetData(IRemoteAccountObject* This, int32_t* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](RemoteAccountObject& self) { *result = self.Token(); });
}

// Unsaved edits are dropped, not written, and the next Save appends.
HRESULT New(IRemoteAccountObject* This, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](RemoteAccountObject& self) {
    self.Clear();
    self.lastErr = 0;
    *result = VARIANT_TRUE;
  });
}

// Not new afterwards; a failed Open keeps no position (index -1).
HRESULT Open(IRemoteAccountObject* This, int32_t index, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](RemoteAccountObject& self) {
    self.lastErr = Form().flat.loadRA(index, self.record.data(), kRecordSize);
    // Cleared even when the load failed, so that a Save after a failed Open is refused and does
    // not append whatever the record holds.
    self.isNew = false;
    // With index 3, a result of 0 holds position 3; a result of -1 holds none.
    self.index = self.lastErr >= 0 ? index : -1;
    // Taken before SetProperty can edit the record, so it describes the account as the file has
    // it.
    if (self.lastErr >= 0) self.opened = store::IdentityOfRemoteAccount(self.record);
    else self.opened.reset();
    *result = Bool(IsResultOK(self.lastErr));
  });
}

// A new record is appended and keeps the position the append gave it (a
// failed append leaves it new); a held one replaces the record at its
// position only while that still is the account opened.
HRESULT Save(IRemoteAccountObject* This, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](RemoteAccountObject& self) {
    const platform::FieldDef& domain = DomainField();
    // An account without a domain gets the first one. This happens before either kind of write,
    // and the name stays in the held copy even if the write fails.
    if (self.record.Text(domain.offset, domain.size).empty())
      self.record.SetText(domain.offset, domain.size, store::GetDomainNameByIndex(0));
    if (self.isNew) {
      int32_t at = -1;
      // Position -1 and no expected identity ask for an append; `at` receives the new position.
      self.lastErr = SaveRAExpecting(-1, self.record.data(), kRecordSize, nullptr, &at);
      // If the append answers position 4, the object now holds 4 and a second Save replaces that
      // record. Without this change of state it would append the account twice.
      if (self.lastErr >= 0) {
        self.index = at;
        self.isNew = false;
      }
    } else if (self.index < 0 || !self.opened) {
      // Reached after a failed Open: there is no position to write to and no identity to compare.
      self.lastErr = kFailed;
    } else {
      self.lastErr = SaveRAExpecting(self.index, self.record.data(), kRecordSize,
                                     &*self.opened, nullptr);
    }
    // The edits may have changed the fields the identity is made from. Keeping the old identity
    // would make the next Save look for an account the file no longer holds.
    if (self.lastErr >= 0) self.opened = store::IdentityOfRemoteAccount(self.record);
    *result = Bool(IsResultOK(self.lastErr));
  });
}

HRESULT Delete(IRemoteAccountObject* This, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](RemoteAccountObject& self) {
    // A new account, or one whose Open failed, has nothing stored to delete, and remote.cfg is not
    // touched.
    self.lastErr = self.isNew || self.index < 0 || !self.opened
                       ? kFailed
                       : DeleteRAExpecting(self.index, *self.opened);
    // Must follow the delete, which still needs index and identity. It runs after a failure too,
    // so a second Delete answers kFailed.
    self.Clear();
    *result = Bool(IsResultOK(self.lastErr));
  });
}

HRESULT SetProperty(IRemoteAccountObject* This, VARIANT command, VARIANT value,
                    VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](RemoteAccountObject& self) {
    // The pattern turns command and value into a setting number and raw bytes; the lambda puts
    // them into the held record. remote.cfg changes only at Save.
    self.lastErr = SetPropertyPattern(
        command, value, PropFamily::RemoteAccount,
        [&](int32_t id, const void* data, int32_t length) {
          return Form().flat.setRASetting(self.record.data(), kRecordSize, id, data, length);
        });
    *result = Bool(IsResultOK(self.lastErr));
  });
}

HRESULT GetProperty(IRemoteAccountObject* This, VARIANT command, VARIANT* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](RemoteAccountObject& self) {
    self.lastErr = GetPropertyPattern(
        command, PropFamily::RemoteAccount,
        [&](int32_t id, void* buf, int32_t size) {
          return Form().flat.getRASetting(self.record.data(), kRecordSize, id, buf, size);
        },
        result);
  });
}

HRESULT DeleteIndex(IRemoteAccountObject* This, int32_t index, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](RemoteAccountObject& self) {
    // Works by position alone and leaves the held account's state as it is. Should another account
    // now stand at the held position, the identity check makes the next Save or Delete fail.
    self.lastErr = Form().flat.deleteRA(index);
    *result = Bool(IsResultOK(self.lastErr));
  });
}

HRESULT Count(IRemoteAccountObject* This, int32_t* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](RemoteAccountObject&) { *result = GetRACountImpl(); });
}

HRESULT GetSchedule(IRemoteAccountObject* This, VARIANT command, VARIANT* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](RemoteAccountObject& self) {
    const int32_t id = ResolveCommand(command, nullptr, PropFamily::RemoteAccount).number;
    IDispatch* obj = ScheduleSibling([&](void* buf, int32_t size) {
      return Form().flat.getRASetting(self.record.data(), kRecordSize, id, buf, size);
    });
    // Without an object the variant stays cleared, and lastErr does not tell why.
    if (obj) {
      // No AddRef here: the reference goes to the caller along with the variant, and the caller
      // releases it.
      result->vt = VT_DISPATCH;
      result->pdispVal = obj;
    }
  });
}

// Into the held copy; Save stores it.
HRESULT SetSchedule(IRemoteAccountObject* This, VARIANT command, VARIANT schedule,
                    VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](RemoteAccountObject& self) {
    const int32_t id = ResolveCommand(command, nullptr, PropFamily::RemoteAccount).number;
    std::string bytes;
    // A variant that yields no schedule leaves the record untouched and the answer False. The
    // setter below is given the fixed record size, not bytes.size(), so ScheduleOf must deliver
    // that many bytes.
    if (!ScheduleOf(schedule, bytes)) return;
    *result = Bool(IsResultOK(
        Form().flat.setRASetting(self.record.data(), kRecordSize, id, bytes.data(), kScheduleRecordSize)));
  });
}

// The order is the interface's slot order, which clients call by position.
const IRemoteAccountObjectVtbl kVtbl = {MACOM_DISPATCH_INIT(IRemoteAccountObject),
                                        GetLastErr,
                                        GetData,
                                        New,
                                        Open,
                                        Save,
                                        Delete,
                                        SetProperty,
                                        GetProperty,
                                        DeleteIndex,
                                        Count,
                                        GetSchedule,
                                        SetSchedule};
// Seven slots of IDispatch (three of them IUnknown's) and twelve members. This catches a missing
// or extra slot, not two swapped ones.
static_assert(sizeof(IRemoteAccountObjectVtbl) == (7 + 12) * sizeof(void*));

using V = IRemoteAccountObjectVtbl;
// Names and dispatch numbers for late-bound calls. Clients may have the numbers compiled in, so
// existing ones must not be reused or moved.
const MACOM_MEMBER kMembers[] = {
    MACOM_GET(V, get_LastErr, "LastErr", 201), MACOM_GET(V, get_Data, "Data", 202),
    MACOM_METHOD_RET(V, New, 203),             MACOM_METHOD_RET(V, Open, 204),
    MACOM_METHOD_RET(V, Save, 205),            MACOM_METHOD_RET(V, Delete, 206),
    MACOM_METHOD_RET(V, SetProperty, 207),     MACOM_METHOD_RET(V, GetProperty, 208),
    MACOM_METHOD_RET(V, DeleteIndex, 209),     MACOM_METHOD_RET(V, Count, 210),
    MACOM_METHOD_RET(V, GetSchedule, 211),     MACOM_METHOD_RET(V, SetSchedule, 212),
};
static_assert(sizeof kMembers / sizeof kMembers[0] == 12);
const MACOM_INTERFACE kInfo = {"IRemoteAccountObject", &IID_IRemoteAccountObject, 12, kMembers};

RemoteAccountObject::RemoteAccountObject() : ObjectBase(&kVtbl, kInfo, Com().counts) {
  Publish();
  Clear();
}

}  // namespace

// InitForObject goes first because the constructor already uses Com(). No pointer is kept here;
// the object's life depends on the references its users hold.
IDispatch* CreateRemoteAccountObject() {
  InitForObject();
  return (new RemoteAccountObject)->Dispatch();
}

}  // namespace api::com
