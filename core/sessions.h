// Session lists (SessionUnit): the 122-byte session record that services
// report over the command channel, the history of closed sessions that this
// library keeps for the sessions it runs itself (14 lists, one per service
// number 0 to 13, newest first, at most 100 each), and the XML form of a
// block of records.
#pragma once
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/datetime.h"
#include "platform/record.h"

namespace core {

// TSessionRecord, packed little-endian; the same bytes in memory, in the
// history and on the wire.
constexpr size_t kSessionRecordSize = 122;
struct SessionField {
  static constexpr size_t Id = 0;         // uint32: the serving thread's id
  static constexpr size_t Status = 4;     // uint8: 0 when filled; 1 when closed at 0
  static constexpr size_t Duration = 5;   // uint16: seconds, modulo 65,536
  static constexpr size_t Spare = 7;      // uint8: zero
  static constexpr size_t Handle = 8;     // uint32: the socket handle
  static constexpr size_t Service = 12;   // uint8: the service number
  static constexpr size_t Start = 13;     // 8-byte date-time, local
  static constexpr size_t Server = 21;    // uint8
  static constexpr size_t Volume = 22;    // uint32 byte counter
  static constexpr size_t IP = 26;        // length byte + 31 characters
  static constexpr size_t Val = 58;       // length byte + 63 characters
  static constexpr size_t IPMax = 31;
  static constexpr size_t ValMax = 63;
};

class TSessionRecord : public platform::Record {
 public:
  TSessionRecord() : platform::Record(kSessionRecordSize) {}

  uint32_t Id() const { return U32(SessionField::Id); }
  uint8_t Status() const { return U8(SessionField::Status); }
  void SetStatus(uint8_t v) { SetU8(SessionField::Status, v); }
  uint16_t Duration() const { return U16(SessionField::Duration); }
  uint32_t Handle() const { return U32(SessionField::Handle); }
  uint8_t Service() const { return U8(SessionField::Service); }
  platform::DateTime Start() const { return F64(SessionField::Start); }
  void SetStart(platform::DateTime v) { SetF64(SessionField::Start, v); }
  uint8_t Server() const { return U8(SessionField::Server); }
  uint32_t Volume() const { return U32(SessionField::Volume); }
  void SetVolume(uint32_t v) { SetU32(SessionField::Volume, v); }
  std::string IP() const { return Text(SessionField::IP, SessionField::IPMax); }
  std::string Val() const { return Text(SessionField::Val, SessionField::ValMax); }
  void SetVal(std::string_view v) { SetText(SessionField::Val, SessionField::ValMax, v); }
};

// Settings the configuration load fills.
struct SessionSettings {
  // configuration setting 447: no session history (a reload sets it while
  // sessions end on other threads)
  std::atomic<bool> historyOff{false};
};
SessionSettings& GetSessionSettings();

// Fills a record for a session that starts now: all bytes zeroed, the
// current thread's id, the local date-time, the address cut to 31
// characters, and the given handle, service and server byte.
void InitSessionRecord(TSessionRecord& rec, uint8_t service, std::string_view ip, uint8_t server,
                       uint32_t handle);

// Closes the record (Duration = whole seconds since Start, low 16 bits;
// Status 1 when still 0) and stores a copy at the head of its service's
// history, dropping the oldest beyond 100. Nothing happens while the history
// is switched off, and records of services above 13 are left as they are.
void AddSessionToHistory(TSessionRecord& rec);

// The stored records of a service, newest first, as one block of 122-byte
// records ("" for none or a number above 13).
std::string GetSessionHistory(uint8_t service);

constexpr size_t kSessionHistoryLists = 14;
constexpr size_t kSessionHistoryMax = 100;

// The XML text of a block of records: a "sessions" element with one "item"
// per whole record (a shorter tail is ignored); "" when there is no record.
void SessionsToXML(std::string_view data, std::string& xml);

}  // namespace core
