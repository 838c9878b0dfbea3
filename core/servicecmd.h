// The service command sender: the only way the libraries talk to the running
// services. Each request opens the service's channel (core/pipe.h), writes
// one request, reads at most one reply and closes the channel. Failures give
// 0, false or an empty text; nothing is raised.
//
// Wire forms (all numbers little-endian, every request starts with a signed
// 32-bit request code):
//   4096 / 4099  command, 20 bytes: code, message, wParam, lParam, 0.
//                4099 wants an answer: the first 4 bytes of a reply of at
//                most 2048 bytes.
//   4098         counters, 5 bytes: code, service number byte. Reply: the
//                120-byte TServiceStatistics (at most 2048 bytes read).
//   4102         counter reset, 125 bytes: code, service byte, 120-byte
//                record. Reply: an acknowledgement (not examined).
//   4110         sessions: code, then ASCII "<service>;<1 or 0>" (1: the
//                closed sessions). Reply: a length-prefixed block of
//                122-byte TSessionRecord records.
//   4105 / 4107  groupware / challenge-response call: code, 32-bit length of
//                what follows the code (this field plus the payload), payload
//                Base64(name) ";" Base64(p1) ";" ... Base64(p4). Reply: a
//                length-prefixed block with the answer text.
//   4100         migration status of the POP3 service (4 bytes; the reply is
//                read by the migration module).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/record.h"

namespace core {

constexpr int32_t kRequestCommand = 4096;
constexpr int32_t kRequestCommandWait = 4099;
constexpr int32_t kRequestStatistics = 4098;
constexpr int32_t kRequestMigrationStatus = 4100;
constexpr int32_t kRequestResetStatistics = 4102;
constexpr int32_t kRequestGroupWare = 4105;
constexpr int32_t kRequestChallengeResponse = 4107;
constexpr int32_t kRequestSessions = 4110;

constexpr uint32_t kMaxReplyRead = 2048;

// The 120-byte counter record of a service.
constexpr size_t kServiceStatisticsSize = 120;
class TServiceStatistics : public platform::Record {
 public:
  TServiceStatistics() : platform::Record(kServiceStatisticsSize) {}
};

// Where each statistics type (the numbers Parts reading counters use) lies:
// 32-bit signed counters, the start time (8-byte date-time) and 64-bit byte
// counters. Types 9 and 10 have no field; type 26 (seconds since the start)
// is computed from type 0.
struct ServiceStatisticsField {
  int type;
  uint32_t offset;
  uint32_t size;  // 4: int32, 8: date-time (type 0) or int64 byte counter
};
extern const ServiceStatisticsField kServiceStatisticsFields[];
extern const size_t kServiceStatisticsFieldCount;
const ServiceStatisticsField* FindServiceStatisticsField(int type);

// Builders of the request bytes (used by the senders below).
std::string BuildCommandRequest(bool waitAnswer, int32_t msg, int32_t wParam, int32_t lParam);
std::string BuildCallRequest(int32_t code, std::string_view name, std::string_view p1,
                             std::string_view p2, std::string_view p3, std::string_view p4);

// One command over the channel whatever the running state. Without
// waitAnswer: 1 when written, else 0. With it: the answer, 0 when fewer
// than 4 bytes came.
int32_t SendServicePipeMessage(uint8_t service, int32_t msg, int32_t wParam, int32_t lParam,
                               bool waitAnswer);
// Sent only when the service runs (IsServiceInState(service, 4)); else 0.
int32_t PostServiceCommand(uint8_t service, int32_t msg, int32_t wParam, int32_t lParam);
int32_t SendServiceCommandWait(uint8_t service, int32_t msg, int32_t wParam, int32_t lParam);

// stats is zeroed first; a reply shorter than 120 bytes fills its length.
bool PollServiceStatistics(uint8_t service, TServiceStatistics& stats, bool connect);
bool ResetServiceStatistics(uint8_t service, const TServiceStatistics& stats, bool connect);
// records receives the raw session records ("" on any failure).
void GetServiceSessions(uint8_t service, bool history, std::string& records);

bool CallGroupWareFunction(std::string& reply, std::string_view name, std::string_view p1,
                           std::string_view p2, std::string_view p3, std::string_view p4);
bool SendGroupWareRequest(std::string& reply, std::string_view name, std::string_view p1,
                          std::string_view p2, std::string_view p3, std::string_view p4,
                          uint8_t service, int32_t code);

}  // namespace core
