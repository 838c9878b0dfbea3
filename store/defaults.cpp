#include "store/defaults.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/accountrecord.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "store/config.h"

namespace store {

namespace {

// How a value of default.ini becomes bytes of the record.
enum class Conv : uint8_t {
  Number,          // StrToNum, stored in `size` bytes (1, 2 or 4), low bytes
  Flag,            // 1 when the number is 1, else 0; one byte
  Text,            // length-prefixed text of at most `size` characters
  DaysAhead,       // 8-byte date: today's midnight + number; byte `extra` := 1
  SpamFilter,      // 16 bits := 2 when the number is 1, else unchanged
  MailboxType,     // byte: 0 -> 0, 1 -> 2, 2 -> 1, others unchanged
  NumberSendLimit, // the send-count limit in its two 16-bit words
  ShiftLeft16,     // 32 bits := number shifted left by 16
  SetBitIfOne,     // bit `size` of the byte set when the number is 1
  SetBitIfNotOne,  // bit `size` of the byte set when the number is not 1
};

struct DefaultKey {
  const char* key;
  Conv conv;
  uint32_t offset;
  uint32_t size;   // width in bytes, text length, or bit number
  uint32_t extra;  // DaysAhead: offset of the "expires" byte
};

// Account record (TUserRecord, 2,848 bytes).
constexpr DefaultKey kAccountKeys[] = {
    {"AntiSpamIndex", Conv::Number, 2, 2, 0},
    {"SpamFilter", Conv::SpamFilter, 2, 2, 0},
    {"IMAP4", Conv::Number, 665, 1, 0},
    {"MailboxType", Conv::MailboxType, 665, 1, 0},
    {"RespondWith", Conv::Number, 1293, 1, 0},
    {"Responder", Conv::Number, 1293, 1, 0},
    {"RespondWithFile", Conv::Text, 1552, 127, 0},
    {"ValidityWarningFile", Conv::Text, 2064, 255, 0},
    {"ForwardTo", Conv::Text, 1296, 255, 0},
    {"LimitMailboxSize", Conv::Flag, 1285, 1, 0},
    {"LimitMailboxSizeValue", Conv::Number, 1288, 4, 0},
    {"MegabyteSendLimit", Conv::Number, 1026, 2, 0},
    {"NumberSendLimit", Conv::NumberSendLimit, 0, 0, 0},
    {"MaxMessageSize", Conv::Number, 760, 4, 0},
    {"LocalMailOnly", Conv::SetBitIfOne, 1294, 0, 0},
    {"DeleteMailOlder", Conv::Flag, 2320, 1, 0},
    {"DeleteMailOlderValue", Conv::Number, 2324, 4, 0},
    {"IncomingCopy", Conv::Text, 1808, 127, 0},
    {"OutgoingCopy", Conv::Text, 1936, 127, 0},
    {"ExpiresIfInactive", Conv::ShiftLeft16, 660, 4, 0},
    {"DeleteAccountWhenExpired", Conv::Flag, 770, 1, 0},
    {"ExpiresInDays", Conv::DaysAhead, 648, 8, 645},
    {"XEnvelopeTo", Conv::Flag, 656, 1, 0},
    {"NoMailingList", Conv::Flag, 765, 1, 0},
    {"AuthMode", Conv::Number, 664, 1, 0},
    {"AuthModeValue", Conv::Text, 900, 116, 0},
    {"ServicesAccessSMTP", Conv::SetBitIfNotOne, 1294, 1, 0},
    {"ServicesAccessPOP3IMAP", Conv::SetBitIfNotOne, 1294, 2, 0},
    {"ServicesAccessIM", Conv::SetBitIfNotOne, 1294, 3, 0},
    {"ServicesAccessWebMail", Conv::SetBitIfNotOne, 1294, 4, 0},
    {"ServicesAccessInstantAntiSpam", Conv::SetBitIfNotOne, 1294, 5, 0},
    {"ServicesAccessCalendar", Conv::SetBitIfNotOne, 1294, 6, 0},
    {"ServicesAccessChallengeResponse", Conv::SetBitIfNotOne, 1294, 7, 0},
    {"ServicesAccessAV", Conv::SetBitIfOne, 259, 0, 0},
    {"ServicesAccessSIP", Conv::SetBitIfNotOne, 259, 1, 0},
    {"SpamFolderMode", Conv::Number, 766, 1, 0},
};

// Domain record (TDomainRecord, 1,169 bytes).
constexpr DefaultKey kDomainKeys[] = {
    {"AdministratorAlias", Conv::Text, 128, 255, 0},
    {"AdministratorEmail", Conv::Text, 384, 255, 0},
    {"InfoToAdmin", Conv::Flag, 897, 1, 0},
    {"ForwardUnknown", Conv::Number, 640, 1, 0},
    {"ForwardUnknownTo", Conv::Text, 641, 233, 0},
    {"DomainAdminLimit", Conv::Number, 62, 2, 0},
    {"DomainDiskQuota", Conv::Number, 57, 4, 0},
    {"DomainMailboxSize", Conv::Number, 881, 4, 0},
    {"DomainMBLimit", Conv::Number, 885, 4, 0},
    {"DomainNumberLimit", Conv::Number, 889, 4, 0},
    {"DomainMaxMessageSize", Conv::Number, 893, 4, 0},
    {"DomainMIAS", Conv::Flag, 879, 1, 0},
    {"DomainAV", Conv::SetBitIfOne, 61, 0, 0},
    {"DomainSIP", Conv::SetBitIfOne, 61, 1, 0},
    {"DomainGW", Conv::Flag, 877, 1, 0},
    {"DomainIM", Conv::Flag, 876, 1, 0},
    {"DomainChallengeResponse", Conv::Flag, 878, 1, 0},
    {"DomainExpiresInDays", Conv::DaysAhead, 899, 8, 898},
    {"DeleteDomainWhenExpired", Conv::Flag, 912, 1, 0},
    {"DomainNotifyBeforeExpiration", Conv::Flag, 907, 1, 0},
    {"DomainNotifyBeforeExpirationValue", Conv::Number, 908, 4, 0},
};

void Apply(const DefaultKey& k, const std::string& value, platform::RecordView rec) {
  if (k.conv == Conv::Text) {
    rec.SetText(k.offset, k.size, value);
    return;
  }
  const int32_t number = core::StrToNum(value);
  const uint32_t bits = static_cast<uint32_t>(number);
  switch (k.conv) {
    case Conv::Number:
      if (k.size == 1) rec.SetU8(k.offset, static_cast<uint8_t>(bits));
      else if (k.size == 2) rec.SetU16(k.offset, static_cast<uint16_t>(bits));
      else rec.SetU32(k.offset, bits);
      break;
    case Conv::Flag:
      rec.SetU8(k.offset, number == 1 ? 1 : 0);
      break;
    case Conv::DaysAhead:
      rec.SetF64(k.offset, std::floor(platform::Now()) + number);
      rec.SetU8(k.extra, 1);
      break;
    case Conv::SpamFilter:
      if (number == 1) rec.SetU16(k.offset, 2);
      break;
    case Conv::MailboxType:
      if (number == 0) rec.SetU8(k.offset, 0);
      else if (number == 1) rec.SetU8(k.offset, 2);
      else if (number == 2) rec.SetU8(k.offset, 1);
      break;
    case Conv::NumberSendLimit:
      core::AccessNumberSendLimit(rec, number, true);
      break;
    case Conv::ShiftLeft16:
      rec.SetU32(k.offset, bits << 16);
      break;
    case Conv::SetBitIfOne:
      if (number == 1) rec.SetU8(k.offset, static_cast<uint8_t>(rec.U8(k.offset) | (1u << k.size)));
      break;
    case Conv::SetBitIfNotOne:
      if (number != 1) rec.SetU8(k.offset, static_cast<uint8_t>(rec.U8(k.offset) | (1u << k.size)));
      break;
    case Conv::Text:
      break;
  }
}

// The file to read: the domain folder's own default.ini when the domain
// names a folder inside the configuration folder and the file is there.
std::string DefaultsFile(std::string_view domain) {
  const std::string config = ConfigFolder();
  const std::string common = config + "default.ini";
  if (domain.size() > 255) domain = domain.substr(0, 255);
  if (domain.empty()) return common;
  const std::string folder = config + std::string(domain) + "\\";
  // A domain text that would lead out of the configuration folder (a ".."
  // component, a leading separator, a drive) names no domain folder.
  const bool leaves = platform::HasParentReference(domain) || domain[0] == '\\' ||
                      domain[0] == '/' || domain.find(':') != std::string_view::npos;
  if (leaves) return common;
  const std::string own = folder + "default.ini";
  return platform::IsFile(own) ? own : common;
}

}  // namespace

void ApplyDefaultsIni(DefaultsMode mode, std::string_view domain, platform::RecordView record,
                      std::initializer_list<std::string_view> leftOut) {
  std::string data;
  if (!platform::TryReadWholeFile(DefaultsFile(domain), data)) return;
  const DefaultKey* begin = mode == DefaultsMode::Account ? std::begin(kAccountKeys)
                                                          : std::begin(kDomainKeys);
  const DefaultKey* end = mode == DefaultsMode::Account ? std::end(kAccountKeys)
                                                        : std::end(kDomainKeys);
  size_t start = 0;
  while (start < data.size()) {
    size_t stop = data.find_first_of("\r\n", start);
    if (stop == std::string::npos) stop = data.size();
    const std::string line = core::Trim(core::StripComments(
        std::string_view(data).substr(start, stop - start)));
    start = stop + 1;
    if (stop < data.size() && data[stop] == '\r' && start < data.size() && data[start] == '\n') {
      ++start;
    }
    const size_t eq = line.find('=');
    if (line.empty() || eq == std::string::npos) continue;
    const std::string key = core::Trim(std::string_view(line).substr(0, eq));
    std::string value = core::Trim(std::string_view(line).substr(eq + 1));
    if (value.empty()) continue;
    if (value == "\"\"") value.clear();
    if (std::any_of(leftOut.begin(), leftOut.end(),
                    [&key](std::string_view k) { return platform::AnsiSameText(key, k); }))
      continue;
    for (const DefaultKey* k = begin; k != end; ++k) {
      if (platform::AnsiSameText(key, k->key)) Apply(*k, value, record);
    }
  }
}

}  // namespace store
