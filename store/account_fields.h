// The account record (TUserRecord, 2,848 bytes) by property number: every
// property as one row of data (number, offset, kind, size, the account
// types whose layout holds it, and the rule of a composite property).
//
// Offsets 0 to 515 are common to every account type; 516 to 2847 hold one
// layout per type (0 user, 1 mailing list, 2 executable, 3 notification,
// 4 content-filter routed, 5 catalog, 6 list server, 7 group; 1, 6 and 7
// share the list layout). A property of one type applied to a record of
// another type reads or writes the same bytes: the types are documentation
// and for callers that want them, never a check.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/record.h"
#include "store/account_numbers.h"

namespace store {

// The record's size is core::kUserRecordSize (core/accountrecord.h).

// Offsets of the fields the stores and the API use by name.
namespace useroff {
constexpr size_t kAccountType = 0;       // byte
constexpr size_t kAntiSpamIndex = 2;     // 16-bit
constexpr size_t kNameAndComment = 4;    // text 254: full name ";" comment
constexpr size_t kServiceFlags = 259;    // bit 0 anti-virus on, bit 1 SIP refused
constexpr size_t kAliasList = 260;       // text 255
// user (type 0)
constexpr size_t kMailboxName = 516;     // text 127
constexpr size_t kAccountDisabled = 644;
constexpr size_t kExpires = 645;
constexpr size_t kExpiryDate = 648;      // double
constexpr size_t kInactivityAndMore = 660;  // 32-bit: low half, high half = inactivity days
constexpr size_t kAuthMode = 664;
constexpr size_t kMailboxType = 665;
constexpr size_t kDeliveryFolder = 666;  // text 91
constexpr size_t kPassword = 772;        // text 127
constexpr size_t kAuthModeValue = 900;   // text 116
constexpr size_t kAdminFlag1 = 1022;
constexpr size_t kMailboxPath = 1028;    // text 127
constexpr size_t kAdminFlag2 = 1284;
constexpr size_t kResponder = 1293;      // bits 0-1 mode, bits 2-7 options
constexpr size_t kServiceRefusals = 1294;  // bit set = service refused
constexpr size_t kSkipWelcomeMessage = 1295;
constexpr size_t kResponderText = 1552;  // text 127: file ";" start "-" end
// lists, list servers and groups (types 1, 6, 7)
constexpr size_t kListDefinition = 774;  // text 255
constexpr size_t kListServerFlag = 1030;
constexpr size_t kGroupWareShare = 2469;
// files deleted with the account
constexpr size_t kNotificationConditionFile = 1304;  // type 3, text 255
constexpr size_t kRoutingConditionFile = 773;        // type 4, text 255
constexpr size_t kCatalogFile = 516;                 // type 5, text 255
}  // namespace useroff

// Account types as bits of UserField::types.
enum : uint8_t {
  kTypeUser = 1u << 0,
  kTypeList = 1u << 1,
  kTypeExecutable = 1u << 2,
  kTypeNotification = 1u << 3,
  kTypeRouted = 1u << 4,
  kTypeCatalog = 1u << 5,
  kTypeListServer = 1u << 6,
  kTypeGroup = 1u << 7,
  kTypeLists = kTypeList | kTypeListServer | kTypeGroup,
  kTypeAll = 0xFF,
};

// How a property maps onto its field. Plain properties follow their kind
// (U8 and U16 and U32: integer; Bool: the stored byte; Bit: the bit; Text:
// text cut to its size; F64: 8 bytes). The others are composites.
enum class UserFieldRule : uint8_t {
  Plain,
  InvertedBit,        // true when the bit is clear; true clears, false sets
  LowHalf,            // low 16 bits of a 32-bit field, the high half kept
  HighHalf,           // high 16 bits of a 32-bit field, the low half kept
  LowTwoBits,         // bits 0-1 of a byte, the other bits kept
  HighSixBits,        // bits 2-7 of a byte, bits 0-1 kept
  SplitWords,         // 32-bit value: high word at `offset`, low word at `offset2`
  ThreeState,         // 0/1/2 in the bytes at `offset` (1) and `offset2` (2)
  FullName,           // text before the first ";"; the rest kept
  Comment,            // text after the first ";", trimmed; the first item kept
  AliasesPart,        // aliases of the alias list; the numbers kept
  NumbersPart,        // phone numbers of the alias list; the aliases kept
  WholeRecord,        // the record as compressed text
  Password,           // read as the displayed password
  FirstItemKeepSecond,  // first ";" item; set: value ";" old second item
  FirstItemKeepRest,    // first ";" item; set: value ";" old text after the first ";"
  SecondItemKeepRest,   // second ";" item; set: first ";" value, old text from the third on
  SecondItemOnly,       // second ";" item; set: first ";" value
  ResponderStart,     // part before "-" of the second ";" item
  ResponderEnd,       // part after "-" of the second ";" item
  BarFirst,           // first of two items split at byte 255 (when held) or "|"
  BarSecond,          // second of those items
  ListValues,         // the five values of a list definition
  ListMembers,        // the member list of a list definition's first item
  Character,          // one character
};

struct UserField {
  platform::FieldDef field;  // number, offset, kind, size
  uint8_t types;             // account types whose layout holds the field
  UserFieldRule rule;
  uint32_t offset2;          // second offset of SplitWords and ThreeState, else 0
};

// Every property number, in number order (named in account_numbers.h).
// Numbers without a row are not properties.
extern const UserField kUserFields[];
extern const size_t kUserFieldCount;

// The row of a property number, nullptr for a number without one.
const UserField* FindUserField(int number);

// The alias list's split into aliases and phone numbers (properties 79 and
// 85) is the account store's: store/accounts.h.

}  // namespace store
