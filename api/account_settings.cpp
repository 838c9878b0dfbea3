/*
 * Reads and writes single account properties in a raw record, found by number through a field
 * table kept elsewhere. Each table entry gives an offset, a size and a rule, and the rule picks
 * one branch of two parallel switches, one reading and one writing. Several properties can share
 * one byte, one integer or one separated text, so a write first reads the old contents and puts
 * back the neighbours' parts. The small text helpers at the top define how such texts are split,
 * and both switches must use them alike for a written value to read back. The public entry points
 * add only the initialised and size tests.
 */
#include "api/account_settings.h"

#include <string>
#include <string_view>

#include "api/buffers.h"
#include "api/state.h"
#include "core/accountrecord.h"
#include "core/strings.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/password.h"
#include "store/setting_numbers.h"

namespace api {
namespace {

using platform::FieldKind;
using platform::RecordView;
using store::UserField;
using store::UserFieldRule;

// Signed on purpose: a negative size from a caller compares as smaller than this and is refused,
// where an unsigned comparison would turn it into a huge number and let it pass.
constexpr int32_t kRecordSize = static_cast<int32_t>(core::kUserRecordSize);

// ---- raw items of separated texts (nothing trimmed) ----

std::string Before(std::string_view s, char sep) {
  // Without a separator the whole text counts as the first item, while After gives "" for the same
  // text; "abc" thus reads as first item "abc" with an empty rest.
  size_t p = s.find(sep);
  return std::string(p == std::string_view::npos ? s : s.substr(0, p));
}
std::string After(std::string_view s, char sep) {
  size_t p = s.find(sep);
  return p == std::string_view::npos ? std::string() : std::string(s.substr(p + 1));
}
// Item n (from 0) between separators; "" when there are fewer items.
std::string Item(std::string_view s, int n, char sep) {
  // Each round drops one leading item, so n = 0 goes straight to Before. A missing item and an
  // empty one both come back as "", and callers cannot tell them apart.
  for (int i = 0; i < n; ++i) {
    size_t p = s.find(sep);
    if (p == std::string_view::npos) return "";
    s = s.substr(p + 1);
  }
  return Before(s, sep);
}
// The text from the n-th separator (from 1) on, separator included.
std::string FromSeparator(std::string_view s, int n, char sep) {
  // For "a;b;c;d" and n = 2 the result is ";c;d", ready to be appended behind a replaced second
  // item. n must be at least 1: with 0 the loop never sets pos and substr would throw.
  size_t pos = std::string_view::npos;
  size_t from = 0;
  for (int i = 0; i < n; ++i) {
    pos = s.find(sep, from);
    if (pos == std::string_view::npos) return "";
    from = pos + 1;
  }
  return std::string(s.substr(pos));
}
std::string Replaced(std::string s, char from, char to) {
  for (char& c : s) {
    if (c == from) c = to;
  }
  return s;
}

// The separator of the two-item text of properties 133 and 152: the byte
// 255 in records written with the earlier separator, else "|".
char BarSeparator(std::string_view s) {
  // One byte 255 anywhere makes it the separator for the whole text, and a "|" in that text is
  // then ordinary content.
  return s.find('\xFF') != std::string_view::npos ? '\xFF' : '|';
}

// ListDefinition: first ";" item = three ","-values and, from the fourth
// ","-field on, a "|" list; second item; third item = two ","-values.
struct ListDefinition {
  std::string values[5];
  std::string members;  // with ";" separators
  std::string second;
};
// "a,b,c,x|y;s;d,e" gives the values a, b, c, d, e, the members "x;y" and the second item "s". The
// values thus come from two places: 0 to 2 from the first item, 3 and 4 from the third.
ListDefinition ParseListDefinition(std::string_view s) {
  ListDefinition d;
  const std::string first = Item(s, 0, ';');
  const std::string third = Item(s, 2, ';');
  for (int i = 0; i < 3; ++i) d.values[i] = Item(first, i, ',');
  d.values[3] = Item(third, 0, ',');
  d.values[4] = Item(third, 1, ',');
  std::string members = FromSeparator(first, 3, ',');
  // The text found still starts with its comma, which substr(1) drops; the empty test is needed
  // because substr(1) on an empty string throws.
  d.members = Replaced(members.empty() ? members : members.substr(1), '|', ';');
  d.second = Item(s, 1, ';');
  return d;
}
// The inverse of ParseListDefinition. Members must go back to "|" here, since a ";" among them
// would be taken for the end of the first item at the next parse.
std::string BuildListDefinition(const ListDefinition& d) {
  return d.values[0] + "," + d.values[1] + "," + d.values[2] + "," + Replaced(d.members, ';', '|') +
         ";" + d.second + ";" + d.values[3] + "," + d.values[4];
}

// For bit fields the table's size is the bit number, not a width: size 3 gives the mask 0x08. The
// "& 7" keeps the shift within one byte.
uint8_t BitMask(const UserField& f) { return static_cast<uint8_t>(1u << (f.field.size & 7)); }

int32_t ReadPlain(const UserField& f, const RecordView& r, void* buffer, int32_t size) {
  const size_t off = f.field.offset;
  switch (f.field.kind) {
    case FieldKind::U8: return IntToBuffer(r.U8(off), buffer, size);
    case FieldKind::U16: return IntToBuffer(r.U16(off), buffer, size);
    case FieldKind::U32: return IntToBuffer(r.U32(off), buffer, size);
    case FieldKind::Bool: return ByteToBuffer(r.U8(off), buffer, size);
    case FieldKind::Bit: return ByteToBuffer((r.U8(off) & BitMask(f)) ? 1 : 0, buffer, size);
    case FieldKind::Text: return StringToBuffer(r.Text(off, f.field.size), buffer, size);
    // The eight stored bytes are passed on as a 64-bit pattern, without converting the number to
    // an integer.
    case FieldKind::F64: return Int64ToBuffer(r.U64(off), buffer, size);
    default: return kFailed;
  }
}

// Narrow fields keep only the low bits of the value given: 300 written to a one-byte field is
// stored as 44.
void WritePlain(const UserField& f, const RecordView& r, const void* value, int32_t length) {
  const size_t off = f.field.offset;
  switch (f.field.kind) {
    case FieldKind::U8: r.SetU8(off, static_cast<uint8_t>(BufferToInt(value, length))); break;
    case FieldKind::U16: r.SetU16(off, static_cast<uint16_t>(BufferToInt(value, length))); break;
    case FieldKind::U32: r.SetU32(off, BufferToInt(value, length)); break;
    case FieldKind::Bool: r.SetU8(off, BufferToBool(value, length)); break;
    case FieldKind::Bit: {
      // Only the property's own bit changes, whatever value is given.
      const uint8_t mask = BitMask(f);
      const uint8_t old = r.U8(off);
      r.SetU8(off, BufferToBool(value, length) ? (old | mask) : (old & ~mask));
      break;
    }
    case FieldKind::Text: r.SetText(off, f.field.size, BufferToString(value, length)); break;
    case FieldKind::F64: r.SetF64(off, BufferToDouble(value, length)); break;
    default: break;
  }
}

}  // namespace

// The property is looked up before the buffer is tested, so an unknown number gives kFailed even
// with a null buffer.
int32_t ReadUserProperty(const RecordView& r, int32_t id, void* buffer, int32_t size) {
  const UserField* f = store::FindUserField(id);
  if (!f) return kFailed;
  if (!buffer || size <= 0) return kTooSmall;
  const size_t off = f->field.offset;
  const size_t len = f->field.size;
  // A lambda, so that the field is read as text only under rules that treat it as text; for the
  // others len may be no text length at all.
  const auto text = [&] { return r.Text(off, len); };
  switch (f->rule) {
    case UserFieldRule::Plain: return ReadPlain(*f, r, buffer, size);
    case UserFieldRule::InvertedBit:
      return ByteToBuffer((r.U8(off) & BitMask(*f)) ? 0 : 1, buffer, size);
    // Two properties share one 32-bit field: 0x00020005 reads as 5 through LowHalf and as 2
    // through HighHalf.
    case UserFieldRule::LowHalf: return IntToBuffer(r.U32(off) & 0xFFFFu, buffer, size);
    case UserFieldRule::HighHalf: return IntToBuffer(r.U32(off) >> 16, buffer, size);
    case UserFieldRule::LowTwoBits: return IntToBuffer(r.U8(off) & 3u, buffer, size);
    case UserFieldRule::HighSixBits: return IntToBuffer(r.U8(off) >> 2, buffer, size);
    case UserFieldRule::SplitWords:
      return IntToBuffer(static_cast<uint32_t>(core::AccessNumberSendLimit(r, 0, false)), buffer,
                         size);
    case UserFieldRule::ThreeState: {
      // The second byte wins: when both are set the result is 2, which matches the write side,
      // where 2 sets both bytes.
      uint32_t v = r.U8(f->offset2) ? 2 : r.U8(off) ? 1 : 0;
      return IntToBuffer(v, buffer, size);
    }
    case UserFieldRule::FullName: return StringToBuffer(Before(text(), ';'), buffer, size);
    case UserFieldRule::Comment:
      return StringToBuffer(core::Trim(After(text(), ';')), buffer, size);
    case UserFieldRule::AliasesPart:
    case UserFieldRule::NumbersPart: {
      std::string aliases, numbers;
      store::SplitAliasesAndNumbers(text(), aliases, numbers);
      return StringToBuffer(f->rule == UserFieldRule::AliasesPart ? aliases : numbers, buffer,
                            size);
    }
    case UserFieldRule::WholeRecord:
      // Works on the record from its start and ignores the field's offset and size, so the view
      // must cover all kRecordSize bytes.
      return StringToBuffer(RecordToText(r.data(), kRecordSize), buffer, size);
    case UserFieldRule::Password:
      return StringToBuffer(store::GetDisplayedPassword(r), buffer, size);
    case UserFieldRule::FirstItemKeepSecond:
    case UserFieldRule::FirstItemKeepRest:
      return StringToBuffer(Before(text(), ';'), buffer, size);
    case UserFieldRule::SecondItemKeepRest:
    case UserFieldRule::SecondItemOnly:
      return StringToBuffer(Item(text(), 1, ';'), buffer, size);
    case UserFieldRule::ResponderStart:
      return StringToBuffer(Before(Item(text(), 1, ';'), '-'), buffer, size);
    case UserFieldRule::ResponderEnd:
      return StringToBuffer(After(Item(text(), 1, ';'), '-'), buffer, size);
    case UserFieldRule::BarFirst:
    case UserFieldRule::BarSecond: {
      const std::string s = text();
      return StringToBuffer(Item(s, f->rule == UserFieldRule::BarFirst ? 0 : 1, BarSeparator(s)),
                            buffer, size);
    }
    case UserFieldRule::ListValues: {
      // The five values are returned as one ";" text in index order, the same order in which the
      // write splits them again.
      const ListDefinition d = ParseListDefinition(text());
      return StringToBuffer(d.values[0] + ";" + d.values[1] + ";" + d.values[2] + ";" +
                                d.values[3] + ";" + d.values[4],
                            buffer, size);
    }
    case UserFieldRule::ListMembers:
      return StringToBuffer(ParseListDefinition(text()).members, buffer, size);
    case UserFieldRule::Character:
      return StringToBuffer(std::string(1, static_cast<char>(r.U8(off))), buffer, size);
  }
  return kFailed;
}

int32_t WriteUserProperty(const RecordView& r, int32_t id, const void* value, int32_t length) {
  const UserField* f = store::FindUserField(id);
  if (!f) return kFailed;
  // A null value is treated as one of length 0, whatever length the caller passed.
  if (!value) length = 0;
  const size_t off = f->field.offset;
  const size_t len = f->field.size;
  const auto oldText = [&] { return r.Text(off, len); };
  const auto setText = [&](const std::string& s) { r.SetText(off, len, s); };
  switch (f->rule) {
    // From here on, a rule that covers part of a field must rebuild the rest from the old
    // contents, because setText and the Set calls replace the field as a whole.
    case UserFieldRule::Plain: WritePlain(*f, r, value, length); break;
    case UserFieldRule::InvertedBit: {
      // The bit set means "refused"; a true value clears it again.
      const uint8_t mask = BitMask(*f);
      uint8_t b = r.U8(off) | mask;
      if (BufferToBool(value, length)) b &= static_cast<uint8_t>(~mask);
      r.SetU8(off, b);
      break;
    }
    case UserFieldRule::LowHalf:
      r.SetU32(off, (r.U32(off) & 0xFFFF0000u) | (BufferToInt(value, length) & 0xFFFFu));
      break;
    case UserFieldRule::HighHalf:
      // The shift pushes everything above the value's low 16 bits out, so the low half needs no
      // further masking: writing 7 over 0x00020005 gives 0x00070005.
      r.SetU32(off, (r.U32(off) & 0xFFFFu) | (BufferToInt(value, length) << 16));
      break;
    case UserFieldRule::LowTwoBits:
      // Only bits 0-1 take the value; the options in bits 2-7 stay.
      r.SetU8(off, static_cast<uint8_t>((r.U8(off) & ~3u) | (BufferToInt(value, length) & 3u)));
      break;
    case UserFieldRule::HighSixBits:
      // Values run from 0 to 63; the cast to one byte drops higher bits, so 64 is stored as 0. The
      // two low bits belong to the LowTwoBits property and stay.
      r.SetU8(off, static_cast<uint8_t>((r.U8(off) & 3u) | (BufferToInt(value, length) << 2)));
      break;
    case UserFieldRule::SplitWords:
      core::AccessNumberSendLimit(r, static_cast<int32_t>(BufferToInt(value, length)), true);
      break;
    case UserFieldRule::ThreeState: {
      const uint32_t v = BufferToInt(value, length);
      // 0 stores 0/0, 1 stores 1/0 and 2 stores 1/1. Any other value stores 1/0 and reads back as
      // 1.
      r.SetU8(off, v == 0 ? 0 : 1);
      r.SetU8(f->offset2, v == 2 ? 1 : 0);
      break;
    }
    case UserFieldRule::FullName:
      // The new name is cut at its first ";", otherwise its tail would become part of the comment.
      // The comment itself may hold ";", since it is everything after the first one.
      setText(Before(BufferToString(value, length), ';') + ";" + After(oldText(), ';'));
      break;
    case UserFieldRule::Comment:
      setText(Before(oldText(), ';') + ";" + BufferToString(value, length));
      break;
    case UserFieldRule::AliasesPart:
    case UserFieldRule::NumbersPart: {
      std::string aliases, numbers;
      store::SplitAliasesAndNumbers(oldText(), aliases, numbers);
      const std::string v = BufferToString(value, length);
      // The side not being written comes from the split of the old text, and the two are joined
      // again with a ";".
      setText(f->rule == UserFieldRule::AliasesPart ? v + ";" + numbers : aliases + ";" + v);
      break;
    }
    case UserFieldRule::WholeRecord: {
      const std::string t(static_cast<const char*>(value), length > 0 ? size_t(length) : 0);
      // The one branch that can fail after the property was found.
      if (!TextToRecord(t, r.data(), kRecordSize)) return kFailed;
      break;
    }
    case UserFieldRule::Password: setText(BufferToString(value, length)); break;
    case UserFieldRule::FirstItemKeepSecond:
      // Only the second item survives here: "a;b;c" with "x" becomes "x;b". FirstItemKeepRest
      // below gives "x;b;c" instead.
      setText(BufferToString(value, length) + ";" + Item(oldText(), 1, ';'));
      break;
    case UserFieldRule::FirstItemKeepRest:
      setText(BufferToString(value, length) + ";" + After(oldText(), ';'));
      break;
    case UserFieldRule::SecondItemKeepRest: {
      const std::string old = oldText();
      // FromSeparator brings its own leading ";", so "a;b;c;d" with "x" becomes "a;x;c;d", and
      // nothing is appended when there is no third item.
      setText(Before(old, ';') + ";" + BufferToString(value, length) + FromSeparator(old, 2, ';'));
      break;
    }
    case UserFieldRule::SecondItemOnly:
      setText(Before(oldText(), ';') + ";" + BufferToString(value, length));
      break;
    case UserFieldRule::ResponderStart:
    case UserFieldRule::ResponderEnd: {
      const std::string v = BufferToString(value, length);
      // An empty value leaves the period as it is, and the call still returns kOk.
      if (v.empty()) break;
      const std::string old = oldText();
      const std::string period = Item(old, 1, ';');
      // Only one end is replaced: "a;p-q" with the start "v" becomes "a;v-q". Items after the
      // second are not carried over.
      const std::string start = f->rule == UserFieldRule::ResponderStart ? v : Before(period, '-');
      const std::string end = f->rule == UserFieldRule::ResponderEnd ? v : After(period, '-');
      setText(Before(old, ';') + ";" + start + "-" + end);
      break;
    }
    case UserFieldRule::BarFirst:
    case UserFieldRule::BarSecond: {
      const std::string old = oldText();
      const char sep = BarSeparator(old);
      const std::string v = BufferToString(value, length);
      // The old text is split at the separator it was written with, but the result is joined with
      // "|", so a write moves the record to that form.
      setText(f->rule == UserFieldRule::BarFirst ? v + "|" + Item(old, 1, sep)
                                                 : Item(old, 0, sep) + "|" + v);
      break;
    }
    case UserFieldRule::ListValues: {
      ListDefinition d = ParseListDefinition(oldText());
      const std::string v = BufferToString(value, length);
      // All five values are replaced together; items absent from the given text become empty
      // rather than keeping their old value. Members and the second item are kept.
      for (int i = 0; i < 5; ++i) d.values[i] = Item(v, i, ';');
      setText(BuildListDefinition(d));
      break;
    }
    case UserFieldRule::ListMembers: {
      ListDefinition d = ParseListDefinition(oldText());
      d.members = BufferToString(value, length);
      setText(BuildListDefinition(d));
      break;
    }
    case UserFieldRule::Character: {
      const std::string v = BufferToString(value, length);
      // Only the first character counts, and an empty text stores the byte 0.
      r.SetU8(off, v.empty() ? 0 : static_cast<uint8_t>(v[0]));
      break;
    }
  }
  return kOk;
}

int32_t GetUserSettingImpl(const void* record, int32_t size, int32_t id, void* buffer,
                           int32_t bufSize) {
  if (!State().initialised) return kNotInitialised;
  // A larger size is accepted, but the view covers just the record itself.
  if (!record || size < kRecordSize) return kTooSmall;
  // The view is only read from.
  RecordView r(static_cast<uint8_t*>(const_cast<void*>(record)), core::kUserRecordSize);
  return ReadUserProperty(r, id, buffer, bufSize);
}

int32_t SetUserSettingImpl(void* record, int32_t size, int32_t id, const void* value,
                           int32_t length) {
  if (!State().initialised) return kNotInitialised;
  if (!record || size < kRecordSize) return kTooSmall;
  // The view lies directly over the caller's memory, so the change is made in place.
  return WriteUserProperty(RecordView(static_cast<uint8_t*>(record), core::kUserRecordSize), id,
                           value, length);
}

int32_t CheckPasswordPolicyImpl(const char* password, const char* name, const char* aliases) {
  if (!State().initialised) return kNotInitialised;
  // With the policy off the password is not looked at, so even a null one gives 1. Callers should
  // compare with 1, because kNotInitialised is non-zero too.
  if (!store::ConfigFlag(store::setting::kPasswordPolicyOn)) return 1;
  return store::PasswordMeetsPolicy(password ? password : "", name ? name : "",
                                    aliases ? aliases : "")
             ? 1
             : 0;
}

}  // namespace api
