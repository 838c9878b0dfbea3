/*
 * Turns a service number and its arguments into request bytes, sends them over the channel named
 * by the service table and decodes what comes back. The senders share one path: the long service
 * name, a local TPipeClient, a Connected test, one write and at most one read, so the connection
 * ends with the call. Short replies come through ReadString, session lists and groupware answers
 * through ReadBlock. PostServiceCommand and SendServiceCommandWait test the running state first;
 * the other senders find out by connecting.
 */
#include "core/servicecmd.h"

#include <algorithm>

#include "core/codecs.h"
#include "core/pipe.h"
#include "core/services.h"
#include "platform/scm.h"

namespace core {

// Rows follow the record layout, not the type numbers: types 23 and 24 lie between 8 and 11. Bytes
// 4 to 7 belong to no row, so the 8-byte values start at multiples of 8. The last row ends at 116
// + 4 = 120, the record size.
const ServiceStatisticsField kServiceStatisticsFields[] = {
    {25, 0, 4},  {0, 8, 8},   {1, 16, 8},  {2, 24, 8},  {3, 32, 8},  {4, 40, 8},
    {5, 48, 4},  {6, 52, 4},  {7, 56, 4},  {8, 60, 4},  {23, 64, 4}, {24, 68, 4},
    {11, 72, 4}, {12, 76, 4}, {13, 80, 4}, {14, 84, 4}, {15, 88, 4}, {16, 92, 4},
    {17, 96, 4}, {18, 100, 4}, {19, 104, 4}, {20, 108, 4}, {21, 112, 4}, {22, 116, 4},
};
const size_t kServiceStatisticsFieldCount =
    sizeof kServiceStatisticsFields / sizeof kServiceStatisticsFields[0];

// Null for a type without a row, such as 9, 10 or 26, so callers must test the result before using
// the offset.
const ServiceStatisticsField* FindServiceStatisticsField(int type) {
  for (const auto& f : kServiceStatisticsFields)
    if (f.type == type) return &f;
  return nullptr;
}

namespace {

std::string Int32Bytes(int32_t v) {
  platform::Record r(4);
  r.SetI32(0, v);
  return r.ToBytes();
}

}  // namespace

std::string BuildCommandRequest(bool waitAnswer, int32_t msg, int32_t wParam, int32_t lParam) {
  platform::Record r(20);
  r.SetI32(0, waitAnswer ? kRequestCommandWait : kRequestCommand);
  r.SetI32(4, msg);
  r.SetI32(8, wParam);
  r.SetI32(12, lParam);
  r.SetI32(16, 0);  // the message's result field is always sent as 0
  return r.ToBytes();
}

std::string BuildCallRequest(int32_t code, std::string_view name, std::string_view p1,
                             std::string_view p2, std::string_view p3, std::string_view p4) {
  std::string payload = Base64Encode(name) + ";" + Base64Encode(p1) + ";" + Base64Encode(p2) +
                        ";" + Base64Encode(p3) + ";" + Base64Encode(p4);
  // The length counts its own 4 bytes but not the code. A name "AB" with four empty parameters
  // gives the payload "QUI=;;;;" of 8 bytes, so the length is 12 and the whole request 16 bytes.
  // Base64 text never contains ";", which keeps the five parts separable.
  return Int32Bytes(code) + Int32Bytes(static_cast<int32_t>(payload.size() + 4)) + payload;
}

int32_t SendServicePipeMessage(uint8_t service, int32_t msg, int32_t wParam, int32_t lParam,
                               bool waitAnswer) {
  int32_t result = 0;
  TPipeClient pipe(GetServiceName(service, false));
  if (!pipe.Connected()) return 0;
  bool written = pipe.WriteString(BuildCommandRequest(waitAnswer, msg, wParam, lParam));
  if (!waitAnswer) return written ? 1 : 0;
  std::string reply;
  // The size test must come before the view, which reads 4 bytes. A failed write, a failed read
  // and a short reply all leave 0, so callers can't tell them from a real answer of 0.
  if (written && pipe.ReadString(reply, kMaxReplyRead) && reply.size() >= 4)
    result = platform::RecordView(reply.data(), 4).I32(0);
  return result;
}

int32_t PostServiceCommand(uint8_t service, int32_t msg, int32_t wParam, int32_t lParam) {
  if (!IsServiceInState(service, platform::kServiceRunning)) return 0;
  return SendServicePipeMessage(service, msg, wParam, lParam, false);
}

int32_t SendServiceCommandWait(uint8_t service, int32_t msg, int32_t wParam, int32_t lParam) {
  if (!IsServiceInState(service, platform::kServiceRunning)) return 0;
  return SendServicePipeMessage(service, msg, wParam, lParam, true);
}

bool PollServiceStatistics(uint8_t service, TServiceStatistics& stats, bool connect) {
  stats.Zero();
  if (!connect) return false;
  TPipeClient pipe(GetServiceName(service, false));
  if (!pipe.Connected()) return false;
  std::string req = Int32Bytes(kRequestStatistics);
  req.push_back(static_cast<char>(service));
  if (!pipe.WriteString(req)) return false;
  std::string reply;
  if (!pipe.ReadString(reply, kMaxReplyRead)) return false;
  // A longer reply is cut to the record size. A 60-byte reply sets bytes 0 to 59, leaves the rest
  // zero and still counts as success.
  stats.SetBytes(0, std::string_view(reply).substr(0, std::min(reply.size(), kServiceStatisticsSize)));
  return true;
}

bool ResetServiceStatistics(uint8_t service, const TServiceStatistics& stats, bool connect) {
  if (!connect) return false;
  TPipeClient pipe(GetServiceName(service, false));
  if (!pipe.Connected()) return false;
  std::string req = Int32Bytes(kRequestResetStatistics);
  req.push_back(static_cast<char>(service));
  std::string body = stats.Bytes(0, kServiceStatisticsSize);
  // Keeps the body at exactly 120 bytes, so the request is 4 + 1 + 120 = 125 bytes.
  body.resize(kServiceStatisticsSize, '\0');
  req += body;
  if (!pipe.WriteString(req)) return false;
  std::string ack;
  return pipe.ReadString(ack, kMaxReplyRead);
}

void GetServiceSessions(uint8_t service, bool history, std::string& records) {
  records.clear();
  TPipeClient pipe(GetServiceName(service, false));
  if (!pipe.Connected()) return;
  // The number goes out as decimal digits, not as a byte: service 4 with history gives "4;1" after
  // the code.
  std::string req = Int32Bytes(kRequestSessions) + std::to_string(service) + ";" +
                    (history ? "1" : "0");
  if (!pipe.WriteString(req)) return;
  std::string block;
  // Read into a local block first, so a partly read block never reaches the caller.
  if (pipe.ReadBlock(block)) records = std::move(block);
}

bool CallGroupWareFunction(std::string& reply, std::string_view name, std::string_view p1,
                           std::string_view p2, std::string_view p3, std::string_view p4) {
  return SendGroupWareRequest(reply, name, p1, p2, p3, p4, 4, kRequestGroupWare);
}

bool SendGroupWareRequest(std::string& reply, std::string_view name, std::string_view p1,
                          std::string_view p2, std::string_view p3, std::string_view p4,
                          uint8_t service, int32_t code) {
  reply.clear();
  TPipeClient pipe(GetServiceName(service, false));
  if (!pipe.Connected()) return false;
  // A failed write shows in the read that follows.
  pipe.WriteString(BuildCallRequest(code, name, p1, p2, p3, p4));
  if (pipe.ReadBlock(reply)) return true;
  reply.clear();  // a failed read gives an empty text
  return false;
}

}  // namespace core
