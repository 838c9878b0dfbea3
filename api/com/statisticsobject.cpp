// StatisticsObject: whether a server service runs, starting and stopping
// it, its counters (the last 120-byte record polled) and its sessions. A
// service is named by its short name ("SMTP", "POP3", ...); a name that
// names no service selects nothing, so nothing is asked, started or
// stopped.
#include <optional>

#include "api/com/comserver.h"
#include "api/schedules.h"
#include "core/servicecmd.h"
#include "core/services.h"
#include "core/sessions.h"
#include "platform/codepage.h"
#include "store/config.h"
#include "store/setting_numbers.h"

namespace api::com {

namespace {

constexpr uint32_t kRunning = 4;
// Services that run inside another service only while a setting turns
// them on: LDAP and FTP, both in the control service.
struct SettingGate {
  uint8_t service;
  int setting;
};
constexpr SettingGate kGates[] = {{7, store::setting::kLdapSwitch},
                                  {10, store::setting::kLdapMirrorAndFtpSwitch}};
// Service numbers the short names are looked for in.
constexpr uint8_t kLastServiceNumber = 15;
constexpr size_t kStartOffset = 8;  // the start date-time in the counter record

// The choice of names belongs to the serving library, so callers must expect none for a name it
// does not know.
std::optional<uint8_t> SelectService(const std::string& name) { return Form().selectService(name); }

// For a gated service the setting is asked first: with a value of 0 the answer is False, whatever
// state the service manager would report. Other services depend on the state alone.
bool Running(uint8_t service) {
  for (const auto& gate : kGates)
    if (gate.service == service && store::ConfigInt(gate.setting) == 0) return false;
  return core::IsServiceInState(service, kRunning);
}

// Keeps the counters between calls: Poll fills them, GetProperty reads single values out of them
// and Reset replaces them. A client therefore polls a service before it reads properties, and
// polling another service replaces what the first one left.
class StatisticsObject : public ObjectBase {
 public:
  StatisticsObject();
  // Zeroed first, so a service that is not running shows zeros and not the figures of an earlier
  // poll. Running is tested before the service is asked for its counters.
  bool Poll(uint8_t n) {
    counters.Zero();
    return Running(n) && core::PollServiceStatistics(n, counters, true);
  }

  core::TServiceStatistics counters;
  uint8_t service = 0;
};

template <class F>
HRESULT Run(IStatisticsObject* This, F&& body) {
  return RunOn<StatisticsObject>(This, IID_IStatisticsObject, u"QuorvelServer.StatisticsObject",
                                 std::forward<F>(body));
}

// Runs `body` with the service Name selects (stored in the object); an
// unknown name leaves the result as cleared.
template <class F>
HRESULT WithService(IStatisticsObject* This, const std::string& name, F&& body) {
  return Run(This, [&](StatisticsObject& self) {
    std::optional<uint8_t> n = SelectService(name);
    // The body is not run and the service stored earlier is kept.
    if (!n) return;
    self.service = *n;
    body(self, *n);
  });
}

HRESULT IsRunning(IStatisticsObject* This, BSTR name, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  // Asks for the state only; the counters polled last stay readable.
  return WithService(This, FromBstr(name),
                     [&](StatisticsObject&, uint8_t n) { *result = Bool(Running(n)); });
}

// The start date-time stays: the service restarts every counter at 0.
HRESULT Reset(IStatisticsObject* This, BSTR name, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return WithService(This, FromBstr(name), [&](StatisticsObject& self, uint8_t n) {
    if (Running(n)) {
      // The start time must come from the service now, not from an older poll. If it cannot be
      // read, nothing is reset and the answer is False.
      if (!self.Poll(n)) return;
      // Has to be saved before Zero wipes it. Of the 120 bytes only the eight from offset 8 to 15
      // are put back; the other 112 go to the service as zeros.
      const double start = self.counters.F64(kStartOffset);
      self.counters.Zero();
      self.counters.SetF64(kStartOffset, start);
    }
    *result = Bool(core::ResetServiceStatistics(n, self.counters, true));
  });
}

HRESULT Poll(IStatisticsObject* This, BSTR name, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](StatisticsObject& self) {
    // Comes before the name is looked up, so an unknown name also clears the old counters.
    // WithService would skip its body for such a name, which is why this member does the selection
    // itself.
    self.counters.Zero();
    std::optional<uint8_t> n = SelectService(FromBstr(name));
    if (!n) return;
    self.service = *n;
    *result = Bool(self.Poll(*n));
  });
}

HRESULT GetProperty(IStatisticsObject* This, VARIANT command, VARIANT* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](StatisticsObject& self) {
    // Takes no service name: the value comes from the record held here and does not change until
    // the next Poll or Reset. The pattern's result is not kept, as this class has no lastErr.
    GetPropertyPattern(
        command, PropFamily::Statistics,
        [&](int32_t id, void* buf, int32_t size) {
          return GetServiceStatistic(self.counters.data(),
                                     static_cast<int32_t>(core::kServiceStatisticsSize), id, buf,
                                     size);
        },
        result);
  });
}

// True when the service manager took the request.
HRESULT StartStop(IStatisticsObject* This, const VARIANT& name, bool start, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  // A variant without text is looked up as an empty name. The wait flag is the reverse of `start`:
  // a stop is asked to wait, a start is not, so after Start answers True the service may still be
  // coming up and IsRunning tells when it is there.
  return WithService(This, VariantText(name).value_or(""), [&](StatisticsObject&, uint8_t n) {
    *result = Bool(core::StartStopService(n, start, /*wait=*/!start));
  });
}

HRESULT Start(IStatisticsObject* This, VARIANT name, VARIANT_BOOL* result) {
  return StartStop(This, name, true, result);
}

HRESULT Stop(IStatisticsObject* This, VARIANT name, VARIANT_BOOL* result) {
  return StartStop(This, name, false, result);
}

HRESULT GetSessions(IStatisticsObject* This, BSTR name, VARIANT_BOOL history, BSTR* result) {
  if (!ClearOut(result)) return E_POINTER;
  // The sessions are fetched as raw records, turned into XML and returned as a BSTR, which the
  // caller frees.
  return WithService(This, FromBstr(name), [&](StatisticsObject&, uint8_t n) {
    std::string records, xml;
    // Compared with 0 because VARIANT_TRUE is -1; other non-zero values also select the history.
    core::GetServiceSessions(n, history != 0, records);
    core::SessionsToXML(records, xml);
    *result = ToBstr(xml);
  });
}

const IStatisticsObjectVtbl kVtbl = {MACOM_DISPATCH_INIT(IStatisticsObject),
                                     IsRunning,
                                     Reset,
                                     Poll,
                                     GetProperty,
                                     Start,
                                     Stop,
                                     GetSessions};
// Seven IDispatch slots and seven members; the short table below has the same size.
static_assert(sizeof(IStatisticsObjectVtbl) == (7 + 7) * sizeof(void*));

using V = IStatisticsObjectVtbl;
// Shared by both interface descriptions. The short one uses the first six entries, so GetSessions
// has to stay last.
const MACOM_MEMBER kMembers[] = {
    MACOM_METHOD_RET(V, IsRunning, 201),   MACOM_METHOD_RET(V, Reset, 202),
    MACOM_METHOD_RET(V, Poll, 203),        MACOM_METHOD_RET(V, GetProperty, 204),
    MACOM_METHOD_RET(V, Start, 205),       MACOM_METHOD_RET(V, Stop, 206),
    MACOM_METHOD_RET(V, GetSessions, 207),
};
static_assert(sizeof kMembers / sizeof kMembers[0] == 7);
const MACOM_INTERFACE kInfo = {"IStatisticsObject", &IID_IStatisticsObject, 7, kMembers};

// The interface without GetSessions.
constexpr size_t kShortMembers = 6;
// Keeps the slot of GetSessions, so the table's layout is the same; a client that calls it gets
// E_NOTIMPL.
const IStatisticsObjectVtbl kShortVtbl = {MACOM_DISPATCH_INIT(IStatisticsObject),
                                          IsRunning,
                                          Reset,
                                          Poll,
                                          GetProperty,
                                          Start,
                                          Stop,
                                          NOT_IMPLEMENTED(GetSessions)};
// With a count of 6, GetSessions is not among the members described, so it cannot be found by
// name.
const MACOM_INTERFACE kShortInfo = {"IStatisticsObject", &IID_IStatisticsObject,
                                    static_cast<UINT>(kShortMembers), kMembers};

// Table and description are chosen by the same test, since both must agree on whether GetSessions
// exists. A member count other than 6 gives the full interface.
StatisticsObject::StatisticsObject()
    : ObjectBase(Form().statisticsObjectMembers == kShortMembers ? &kShortVtbl : &kVtbl,
                 Form().statisticsObjectMembers == kShortMembers ? kShortInfo : kInfo,
                 Com().counts) {}

}  // namespace

std::optional<uint8_t> SelectServiceByTableName(const std::string& name) {
  // Makes the lookup ignore case: "smtp" finds "SMTP". The names compared with must themselves be
  // upper case.
  const std::string upper = platform::AnsiUpperCase(name);
  // An empty name would otherwise match a number that has no name.
  if (upper.empty()) return std::nullopt;
  // The last number is included, so 0 to 15 are tried and the lowest match wins.
  for (uint8_t n = 0; n <= kLastServiceNumber; n++)
    if (core::GetServiceStatisticsName(n) == upper) return n;
  return std::nullopt;
}

IDispatch* CreateStatisticsObject() {
  // Needed before the constructor, which reads Form() and Com().
  InitForObject();
  return (new StatisticsObject)->Dispatch();
}

}  // namespace api::com
