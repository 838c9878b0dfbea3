/*
 * Fills session records, keeps finished ones in memory by service and turns raw record bytes into
 * XML. InitSessionRecord stamps the start time from which AddSessionToHistory works out the
 * duration, so it has to come first. GetSessionHistory joins the stored copies into one byte
 * string, the same form that SessionsToXML cuts up again by record size. The history lists are
 * shared module state and are touched only under the module's lock.
 */
#include "platform/process.h"
#include "core/sessions.h"

#include <unistd.h>

#include <cmath>
#include <deque>
#include <mutex>

#include "core/address.h"
#include "core/state.h"
#include "core/xml.h"

namespace core {

namespace {

struct SessionModule {
  SessionSettings settings;
  // Stands for global lock 0 around the history lists.
  std::mutex lock;
  std::deque<std::string> lists[kSessionHistoryLists];  // 122-byte copies, newest first
};

SessionModule& Module() { return ModuleState<SessionModule>(); }

}  // namespace

SessionSettings& GetSessionSettings() { return Module().settings; }

void InitSessionRecord(TSessionRecord& rec, uint8_t service, std::string_view ip, uint8_t server,
                       uint32_t handle) {
  // Clears what is not set below, including the status: AddSessionToHistory takes 0 there as "not
  // set yet".
  rec.Zero();
  rec.SetU32(SessionField::Id, platform::CurrentThreadId());
  rec.SetF64(SessionField::Start, platform::Now());
  rec.SetText(SessionField::IP, SessionField::IPMax, ip.substr(0, SessionField::IPMax));
  rec.SetU32(SessionField::Handle, handle);
  rec.SetU8(SessionField::Service, service);
  rec.SetU8(SessionField::Server, server);
}

// Changes the caller's record as well, setting its duration and perhaps its status. With history
// off or a service number beyond the lists, it returns before touching the record.
void AddSessionToHistory(TSessionRecord& rec) {
  SessionModule& m = Module();
  if (m.settings.historyOff) return;
  uint8_t service = rec.Service();
  if (service >= kSessionHistoryLists) return;
  std::lock_guard<std::mutex> l(m.lock);
  double seconds = std::trunc((platform::Now() - rec.Start()) * 86400.0);
  // Converting a NaN, infinite or too large double to an integer is undefined in C++, so such a
  // value counts as 0 seconds.
  int64_t whole = std::isfinite(seconds) && std::fabs(seconds) < 9e18 ? static_cast<int64_t>(seconds) : 0;
  // Only the low 16 bits fit the field: 70000 seconds are stored as 70000 - 65536 = 4464, and a
  // start one second in the future gives 65535.
  rec.SetU16(SessionField::Duration, static_cast<uint16_t>(static_cast<uint64_t>(whole) & 0xFFFF));
  if (rec.Status() == 0) rec.SetStatus(1);
  auto& list = m.lists[service];
  // Stores a copy, so later changes to rec don't reach the history.
  list.push_front(rec.ToBytes());
  while (list.size() > kSessionHistoryMax) list.pop_back();
}

std::string GetSessionHistory(uint8_t service) {
  SessionModule& m = Module();
  if (service >= kSessionHistoryLists) return {};
  std::lock_guard<std::mutex> l(m.lock);
  std::string out;
  for (const auto& r : m.lists[service]) out += r;
  return out;
}

void SessionsToXML(std::string_view data, std::string& xml) {
  xml.clear();
  // Whole records only: 250 bytes give 2 records of 122, and the last 6 bytes are ignored. With
  // less than one record the result is an empty text, not an empty "sessions" element.
  size_t n = data.size() / kSessionRecordSize;
  if (n == 0) return;
  TXMLObject root;
  TXMLObject* sessions = root.AddChild("sessions");
  for (size_t i = 0; i < n; ++i) {
    platform::Record r = platform::Record::FromBytes(data.substr(i * kSessionRecordSize, kSessionRecordSize),
                                                     kSessionRecordSize);
    TXMLObject* item = sessions->AddChild("item");
    item->AddAttribute("id", std::to_string(r.U32(SessionField::Id)), true);
    // to_string widens the byte to an int, so status 1 is written as the digit "1" and not as a
    // raw character.
    item->AddAttribute("status", std::to_string(r.U8(SessionField::Status)), true);
    item->AddAttribute("duration", std::to_string(r.U16(SessionField::Duration)), true);
    item->AddAttribute("handle", std::to_string(r.U32(SessionField::Handle)), true);
    item->AddAttribute("start", std::to_string(DateTimeToUnix(r.F64(SessionField::Start))), true);
    item->AddAttribute("server", std::to_string(r.U8(SessionField::Server)), true);
    item->AddAttribute("volume", std::to_string(r.U32(SessionField::Volume)), true);
    // Empty values add no attribute.
    item->AddAttribute("ip", r.Text(SessionField::IP, SessionField::IPMax), true);
    item->AddAttribute("val", r.Text(SessionField::Val, SessionField::ValMax), true);
  }
  xml = root.GetXML(true, false);
}

}  // namespace core
