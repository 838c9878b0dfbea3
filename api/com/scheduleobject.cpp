// ScheduleObject: one 284-byte schedule (api/schedules.h) with up to seven
// entries, one of them selected for property access. Schedules cross
// between objects by the object's token (Data), never by address.
#include <cstring>

#include "api/com/comserver.h"
#include "api/schedules.h"
#include "platform/record.h"

namespace api::com {

namespace {

// The entry count is a 16-bit value at the start of the record, ahead of the entries.
constexpr size_t kCountOffset = 0;

// Keeps the schedule as raw record bytes, with `selected` as the entry that GetProperty and
// SetProperty act on. Other objects reach the bytes through StoreSchedule and LoadSchedule, which
// do not pass through Run and so take the mutex themselves. The selection is independent of the
// count: it may point at a slot the count does not cover.
class ScheduleObject : public ObjectBase {
 public:
  ScheduleObject();
  bool StoreSchedule(const std::string& bytes) override {
    // Only a record of exactly the right length is taken; otherwise schedule and selection stay as
    // they were.
    if (bytes.size() != static_cast<size_t>(kScheduleRecordSize)) return false;
    std::lock_guard<std::recursive_mutex> l(Mutex());
    schedule.SetBytes(0, bytes);
    // The old selection belonged to the schedule just replaced.
    selected = 0;
    return true;
  }
  // Copies the whole record under the lock, so the caller gets one consistent state and later
  // edits here do not reach its copy.
  bool LoadSchedule(std::string& bytes) override {
    std::lock_guard<std::recursive_mutex> l(Mutex());
    bytes = schedule.ToBytes();
    return true;
  }
  // Read from the record each time, so the count travels with the bytes when a schedule is stored
  // or loaded.
  uint16_t Count() const { return schedule.U16(kCountOffset); }
  void SetCount(uint16_t n) { schedule.SetU16(kCountOffset, n); }

  int32_t lastErr = 0;
  int32_t selected = 0;
  platform::Record schedule{static_cast<size_t>(kScheduleRecordSize)};
};

template <class F>
HRESULT Run(IScheduleObject* This, F&& body) {
  return RunOn<ScheduleObject>(This, IID_IScheduleObject, u"QuorvelServer.ScheduleObject",
                               std::forward<F>(body));
}

HRESULT GetLastErr(IScheduleObject* This, int32_t* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](ScheduleObject& self) { *result = ReadLastErr(self.lastErr); });
}

HRESULT GetData(IScheduleObject* This, int32_t* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](ScheduleObject& self) { *result = self.Token(); });
}

// A new last entry (the bytes already in its place), selected; True when
// there was room for it.
HRESULT Add(IScheduleObject* This, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](ScheduleObject& self) {
    // A full schedule answers False and keeps its count and selection.
    if (self.Count() >= kScheduleEntryCount) return;
    self.SetCount(static_cast<uint16_t>(self.Count() + 1));
    // Positions start at 0: going from two entries to three selects entry 2.
    self.selected = self.Count() - 1;
    *result = VARIANT_TRUE;
  });
}

// Removes entry Index (the later ones move down); an index at or past the
// count changes nothing. True when an entry went.
HRESULT Delete(IScheduleObject* This, int32_t index, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](ScheduleObject& self) {
    const int32_t count = self.Count();
    // The last test keeps the index inside the seven slots whatever count the record carries.
    if (index < 0 || index >= count || index >= kScheduleEntryCount) return;
    // Entries change position below, so an old selection could mean a different entry.
    self.selected = 0;
    // Removing entry 1 of 4 copies entry 2 to slot 1, then entry 3 to slot 2. The order must be
    // ascending, or an entry would be overwritten before it was moved. Slot 3 keeps its old bytes,
    // and a following Add would bring them back.
    for (int32_t n = index + 1; n < count; n++) {
      const size_t from = kScheduleFirstEntry + kScheduleEntrySize * static_cast<size_t>(n);
      self.schedule.SetBytes(from - kScheduleEntrySize, self.schedule.Bytes(from, kScheduleEntrySize));
    }
    self.SetCount(static_cast<uint16_t>(count - 1));
    *result = VARIANT_TRUE;
  });
}

HRESULT Select(IScheduleObject* This, int32_t index, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](ScheduleObject& self) {
    // The limit is the seven slots, not the count: with two entries Select(4) works, while
    // Select(7) is refused and keeps the earlier selection.
    if (index < 0 || index >= kScheduleEntryCount) return;
    self.selected = index;
    *result = VARIANT_TRUE;
  });
}

HRESULT GetProperty(IScheduleObject* This, VARIANT command, VARIANT* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](ScheduleObject& self) {
    self.lastErr = GetPropertyPattern(
        command, PropFamily::Schedule,
        [&](int32_t id, void* buf, int32_t size) {
          // The selected entry goes along with the setting number, so Select or Add has to come
          // before reading an entry other than the first.
          return Form().flat.getScheduleSetting(self.schedule.data(), kScheduleRecordSize, self.selected,
                                        id, buf, size);
        },
        result);
  });
}

// Edits this object's own copy. To change an account's schedule, a client takes it with
// GetSchedule, edits it here, hands it back with SetSchedule and then calls the account's Save.
HRESULT SetProperty(IScheduleObject* This, VARIANT command, VARIANT value, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](ScheduleObject& self) {
    self.lastErr = SetPropertyPattern(
        command, value, PropFamily::Schedule, [&](int32_t id, const void* data, int32_t length) {
          return Form().flat.setScheduleSetting(self.schedule.data(), kScheduleRecordSize, self.selected,
                                        id, data, length);
        });
    *result = Bool(IsResultOK(self.lastErr));
  });
}

HRESULT GetCount(IScheduleObject* This, int32_t* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](ScheduleObject& self) { *result = self.Count(); });
}

// 0 to 7 are stored; a value above 7 or below 0 is refused.
HRESULT PutCount(IScheduleObject* This, int32_t value) {
  return Run(This, [&](ScheduleObject& self) {
    // There is no out value and lastErr is not set, so a refused count shows only when Count is
    // read again.
    if (value < 0 || value > kScheduleEntryCount) return;
    // Only the number changes: lowering it keeps the bytes of the entries beyond it, and raising
    // it makes them count again.
    self.SetCount(static_cast<uint16_t>(value));
  });
}

const IScheduleObjectVtbl kVtbl = {MACOM_DISPATCH_INIT(IScheduleObject),
                                   GetLastErr,
                                   GetData,
                                   Add,
                                   Delete,
                                   Select,
                                   GetProperty,
                                   SetProperty,
                                   GetCount,
                                   PutCount};
// Nine members, since reading and writing Count take a slot each.
static_assert(sizeof(IScheduleObjectVtbl) == (7 + 9) * sizeof(void*));

using V = IScheduleObjectVtbl;
// Listed in slot order, not by number. The two Count entries share number 206, as a property's
// getter and setter do; the kind of call tells them apart.
const MACOM_MEMBER kMembers[] = {
    MACOM_GET(V, get_LastErr, "LastErr", 201),
    MACOM_GET(V, get_Data, "Data", 202),
    MACOM_METHOD_RET(V, Add, 203),
    MACOM_METHOD_RET(V, Delete, 204),
    MACOM_METHOD_RET(V, Select, 205),
    MACOM_METHOD_RET(V, GetProperty, 207),
    MACOM_METHOD_RET(V, SetProperty, 208),
    MACOM_GET(V, get_Count, "Count", 206),
    MACOM_PUT(V, put_Count, "Count", 206),
};
const MACOM_INTERFACE kInfo = {"IScheduleObject", &IID_IScheduleObject,
                               sizeof kMembers / sizeof kMembers[0], kMembers};

ScheduleObject::ScheduleObject() : ObjectBase(&kVtbl, kInfo, Com().counts) { Publish(); }

}  // namespace

IDispatch* CreateScheduleObject() {
  InitForObject();
  return (new ScheduleObject)->Dispatch();
}

}  // namespace api::com
