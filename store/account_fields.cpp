/*
 * Keeps the fixed map from a property number to its place in the account record, and the binary
 * search that finds a row in it. Nothing here touches a record: a caller gets a row back and
 * applies its kind and rule to the bytes itself. Several rows may name the same bytes and differ
 * only in rule or bit, so a change of one offset often concerns its sibling rows too. The search
 * relies on ascending numbers, so a new row goes where its number belongs, not beside the rows of
 * its account type.
 */
#include "store/account_fields.h"

#include "core/accountrecord.h"

#include <algorithm>


namespace store {

namespace {

using platform::FieldKind;
using R = UserFieldRule;

// Marks rows whose bytes lie in the part common to all types. Row 85 carries it amid the
// executable rows because the table is ordered by number and its bytes are the alias list at 260.
constexpr uint8_t kAll = kTypeAll;
constexpr uint8_t kU = kTypeUser;
// Three bits at once: 0x02 | 0x40 | 0x80 = 0xC2. Test a type against a row with &, not ==: a
// mailing list (0x02) shares a bit with 0xC2 but does not equal it.
constexpr uint8_t kL = kTypeLists;
constexpr uint8_t kX = kTypeExecutable;
constexpr uint8_t kN = kTypeNotification;
// Offset 516 shows how the layouts overlap: row 192 sees one byte there, while rows 16, 80, 112,
// 160 and 213 see text.
constexpr uint8_t kF = kTypeRouted;
// Offsets need not rise with the numbers: row 208 lies at 776 and row 212 at 772.
constexpr uint8_t kC = kTypeCatalog;

constexpr FieldKind U8 = FieldKind::U8;
constexpr FieldKind U16 = FieldKind::U16;
// Size 4 is the width of the value, not always a run of four bytes. Under SplitWords, row 58 keeps
// 0x00020003 as 2 at 1018 and 3 at 1024, with row 36's byte at 1022 between them. Rows 23 and 65
// share the four bytes at 660, one half each.
constexpr FieldKind U32 = FieldKind::U32;
constexpr FieldKind B = FieldKind::Bool;
// Neighbouring bits belong to other properties, so a write must keep them. Byte 1294 is fully used
// by row 43 and rows 69 to 75; when it is 0, row 43 reads false and the seven inverted ones read
// true. Numbers do not follow bit order there: bit 3 is row 74, bit 7 is row 73.
constexpr FieldKind Bit = FieldKind::Bit;
// A text field occupies one byte more than its size: row 3 starts at 260 with 255 characters, and
// 260 + 255 + 1 = 516, where the type layouts begin. Raising a size by one can therefore run into
// the next field.
constexpr FieldKind T = FieldKind::Text;
constexpr FieldKind F64 = FieldKind::F64;
// Used by row 6 alone, which spans the record from offset 0 and so overlaps every other row. Its
// size comes from the core constant and follows the record's size.
constexpr FieldKind Blk = FieldKind::Bytes;

}  // namespace

// {{number, offset, kind, size}, types, rule, second offset}
// Bit rows: size = the bit number. Text rows: size = the most characters.
const UserField kUserFields[] = {
    // common part
    {{0, 0, U8, 1}, kAll, R::Plain, 0},
    {{1, 2, U16, 2}, kAll, R::Plain, 0},
    {{2, 4, T, 254}, kAll, R::FullName, 0},
    {{3, 260, T, 255}, kAll, R::Plain, 0},
    {{4, 259, Bit, 0}, kAll, R::Plain, 0},
    {{5, 4, T, 254}, kAll, R::Comment, 0},
    {{6, 0, Blk, core::kUserRecordSize}, kAll, R::WholeRecord, 0},
    // user
    {{16, 516, T, 127}, kU, R::Plain, 0},
    {{17, 644, U8, 1}, kU, R::Plain, 0},
    {{18, 645, B, 1}, kU, R::Plain, 0},
    {{19, 648, F64, 8}, kU, R::Plain, 0},
    {{22, 658, B, 1}, kU, R::Plain, 0},
    {{23, 660, U32, 4}, kU, R::LowHalf, 0},
    {{24, 664, U8, 1}, kU, R::Plain, 0},
    {{25, 665, U8, 1}, kU, R::Plain, 0},
    {{26, 666, T, 91}, kU, R::Plain, 0},
    {{27, 760, U32, 4}, kU, R::Plain, 0},
    {{30, 769, B, 1}, kU, R::Plain, 0},
    {{31, 770, B, 1}, kU, R::Plain, 0},
    {{32, 771, B, 1}, kU, R::Plain, 0},
    {{33, 772, T, 127}, kU, R::Password, 0},
    {{34, 900, T, 116}, kU, R::Plain, 0},
    {{36, 1022, B, 1}, kU, R::Plain, 0},
    {{37, 1028, T, 127}, kU, R::Plain, 0},
    {{38, 1284, B, 1}, kU, R::Plain, 0},
    {{39, 1285, B, 1}, kU, R::Plain, 0},
    {{40, 1288, U32, 4}, kU, R::Plain, 0},
    {{42, 1293, U8, 1}, kU, R::LowTwoBits, 0},
    {{43, 1294, Bit, 0}, kU, R::Plain, 0},
    {{44, 1295, B, 1}, kU, R::Plain, 0},
    {{45, 1296, T, 255}, kU, R::Plain, 0},
    {{46, 1552, T, 127}, kU, R::FirstItemKeepSecond, 0},
    {{47, 1808, T, 127}, kU, R::Plain, 0},
    {{48, 1936, T, 127}, kU, R::Plain, 0},
    {{49, 2064, T, 255}, kU, R::Plain, 0},
    {{50, 2320, B, 1}, kU, R::Plain, 0},
    {{51, 2324, U32, 4}, kU, R::Plain, 0},
    {{52, 2328, B, 1}, kU, R::Plain, 0},
    {{53, 2332, U32, 4}, kU, R::Plain, 0},
    {{54, 2336, T, 255}, kU, R::Plain, 0},
    {{55, 2592, T, 127}, kU, R::Plain, 0},
    {{57, 1026, U16, 2}, kU, R::Plain, 0},
    {{58, 1018, U32, 4}, kU, R::SplitWords, 1024},
    {{59, 765, B, 1}, kU, R::Plain, 0},
    {{60, 656, B, 1}, kU, R::Plain, 0},
    {{61, 1680, T, 63}, kU, R::Plain, 0},
    {{62, 1292, B, 1}, kU, R::Plain, 0},
    {{63, 764, B, 1}, kU, R::Plain, 0},
    {{64, 766, U8, 1}, kU, R::Plain, 0},
    {{65, 660, U32, 4}, kU, R::HighHalf, 0},
    {{66, 1293, U8, 1}, kU, R::HighSixBits, 0},
    {{67, 767, U8, 1}, kU, R::Plain, 0},
    {{68, 1552, T, 127}, kU, R::ResponderStart, 0},
    {{69, 1294, Bit, 1}, kU, R::InvertedBit, 0},
    {{70, 1294, Bit, 2}, kU, R::InvertedBit, 0},
    {{71, 1294, Bit, 4}, kU, R::InvertedBit, 0},
    {{72, 1294, Bit, 5}, kU, R::InvertedBit, 0},
    {{73, 1294, Bit, 7}, kU, R::InvertedBit, 0},
    {{74, 1294, Bit, 3}, kU, R::InvertedBit, 0},
    {{75, 1294, Bit, 6}, kU, R::InvertedBit, 0},
    {{76, 1552, T, 127}, kU, R::ResponderEnd, 0},
    {{77, 1156, T, 127}, kU, R::Plain, 0},
    // common part again
    {{78, 259, Bit, 1}, kAll, R::InvertedBit, 0},
    {{79, 260, T, 255}, kAll, R::AliasesPart, 0},
    // executable
    {{80, 516, T, 255}, kX, R::Plain, 0},
    {{81, 772, T, 255}, kX, R::Plain, 0},
    {{82, 1028, T, 255}, kX, R::Plain, 0},
    {{83, 1284, U8, 1}, kX, R::Plain, 0},
    {{84, 1285, T, 255}, kX, R::Plain, 0},
    {{85, 260, T, 255}, kAll, R::NumbersPart, 0},
    // lists, list servers, groups
    {{112, 516, T, 255}, kL, R::Plain, 0},
    {{113, 772, B, 1}, kL, R::Plain, 0},
    {{114, 773, U8, 1}, kL, R::Plain, 0},
    {{115, 774, T, 255}, kL, R::FirstItemKeepRest, 0},
    {{116, 1030, B, 1}, kL, R::Plain, 0},
    {{117, 1031, B, 1}, kL, R::Plain, 0},
    {{118, 1032, T, 255}, kL, R::FirstItemKeepSecond, 0},
    {{119, 1288, U8, 1}, kL, R::Plain, 0},
    {{120, 1289, T, 255}, kL, R::Plain, 0},
    {{121, 1545, T, 255}, kL, R::Plain, 0},
    {{122, 1801, U8, 1}, kL, R::ThreeState, 2460},
    {{123, 1802, T, 127}, kL, R::Plain, 0},
    {{124, 1930, B, 1}, kL, R::Plain, 0},
    {{125, 1931, B, 1}, kL, R::Plain, 0},
    {{126, 1932, U32, 4}, kL, R::Plain, 0},
    {{127, 1936, U8, 1}, kL, R::Plain, 0},
    {{128, 1937, T, 127}, kL, R::Plain, 0},
    {{129, 2065, T, 255}, kL, R::Plain, 0},
    {{130, 2321, B, 1}, kL, R::Plain, 0},
    {{131, 2322, U8, 1}, kL, R::Plain, 0},
    {{132, 2323, U8, 1}, kL, R::Plain, 0},
    {{133, 2324, T, 127}, kL, R::BarFirst, 0},
    {{134, 2452, B, 1}, kL, R::Plain, 0},
    {{135, 2453, B, 1}, kL, R::Plain, 0},
    {{136, 2454, B, 1}, kL, R::Plain, 0},
    {{137, 2455, B, 1}, kL, R::Plain, 0},
    {{138, 2456, B, 1}, kL, R::Plain, 0},
    {{139, 2457, B, 1}, kL, R::Plain, 0},
    {{140, 2458, U8, 1}, kL, R::Plain, 0},
    {{141, 2459, B, 1}, kL, R::Plain, 0},
    {{143, 2461, Bit, 0}, kL, R::Plain, 0},
    {{144, 2462, B, 1}, kL, R::Plain, 0},
    {{145, 2464, U32, 4}, kL, R::Plain, 0},
    {{146, 2468, Bit, 0}, kL, R::Plain, 0},
    {{147, 2468, Bit, 2}, kL, R::InvertedBit, 0},
    {{148, 2468, Bit, 1}, kL, R::InvertedBit, 0},
    {{149, 774, T, 255}, kL, R::ListValues, 0},
    {{150, 774, T, 255}, kL, R::SecondItemKeepRest, 0},
    {{151, 1032, T, 255}, kL, R::SecondItemOnly, 0},
    {{152, 2324, T, 127}, kL, R::BarSecond, 0},
    {{153, 2461, Bit, 1}, kL, R::Plain, 0},
    {{154, 2468, Bit, 3}, kL, R::InvertedBit, 0},
    {{155, 2463, U8, 1}, kL, R::Plain, 0},
    {{156, 774, T, 255}, kL, R::ListMembers, 0},
    {{157, 2469, B, 1}, kL, R::Plain, 0},
    {{158, 2470, U8, 1}, kL, R::Character, 0},
    // notification
    {{160, 516, T, 255}, kN, R::Plain, 0},
    {{161, 772, B, 1}, kN, R::Plain, 0},
    {{162, 776, U32, 4}, kN, R::Plain, 0},
    {{163, 780, B, 1}, kN, R::Plain, 0},
    {{164, 781, B, 1}, kN, R::Plain, 0},
    {{165, 782, B, 1}, kN, R::Plain, 0},
    {{166, 783, B, 1}, kN, R::Plain, 0},
    {{167, 784, B, 1}, kN, R::Plain, 0},
    {{168, 786, B, 1}, kN, R::Plain, 0},
    {{169, 1045, T, 255}, kN, R::Plain, 0},
    {{171, 1302, U8, 1}, kN, R::Plain, 0},
    {{172, 1303, U8, 1}, kN, R::Plain, 0},
    {{173, 1304, T, 255}, kN, R::Plain, 0},
    {{174, 2584, B, 1}, kN, R::Plain, 0},
    {{175, 1560, T, 255}, kN, R::Plain, 0},
    {{176, 1816, T, 255}, kN, R::Plain, 0},
    {{177, 2072, T, 255}, kN, R::Plain, 0},
    {{178, 2328, T, 255}, kN, R::Plain, 0},
    {{179, 785, U8, 1}, kN, R::Plain, 0},
    // content-filter routed
    {{192, 516, U8, 1}, kF, R::Plain, 0},
    {{193, 517, T, 255}, kF, R::Plain, 0},
    {{194, 773, T, 255}, kF, R::Plain, 0},
    {{195, 1029, U8, 1}, kF, R::Plain, 0},
    {{196, 1030, T, 255}, kF, R::Plain, 0},
    {{197, 1286, B, 1}, kF, R::Plain, 0},
    {{198, 1287, T, 255}, kF, R::Plain, 0},
    {{199, 1543, U8, 1}, kF, R::Plain, 0},
    // catalog
    {{208, 776, T, 127}, kC, R::Plain, 0},
    {{209, 775, B, 1}, kC, R::Plain, 0},
    {{210, 773, B, 1}, kC, R::Plain, 0},
    {{211, 774, B, 1}, kC, R::Plain, 0},
    {{212, 772, U8, 1}, kC, R::Plain, 0},
    {{213, 516, T, 255}, kC, R::Plain, 0},
    {{214, 904, B, 1}, kC, R::Plain, 0},
};

// Has to stand here, after the table: the header declares the array without a bound, so other
// files cannot take its sizeof. Added rows are counted automatically.
const size_t kUserFieldCount = sizeof(kUserFields) / sizeof(kUserFields[0]);

// Takes any integer, negative ones included. The pointer leads into the static table, so it stays
// valid while the program runs and is not to be freed.
const UserField* FindUserField(int number) {
  // The table is in number order.
  const UserField* end = kUserFields + kUserFieldCount;
  // Finds the first row whose number is not below the one asked for. A row out of order could be
  // missed without any error, and of two rows with one number only the first would be found.
  const UserField* it = std::lower_bound(
      kUserFields, end, number, [](const UserField& f, int n) { return f.field.number < n; });
  // The search stops at the next higher row when a number is missing: 20 lands on row 22, so the
  // numbers are compared again and the answer is nullptr. For 215 it stops at the end, which must
  // not be read, hence the end test comes first.
  return it != end && it->field.number == number ? it : nullptr;
}

}  // namespace store
