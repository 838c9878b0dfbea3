// Both builds keep settings, domains and accounts in the same records
// (settings.cfg, domain.cfg, users.cfg). The earlier build's tables of
// numbered fields are compared here with the current build's, as data: a
// write through an earlier row may change only bits that its namesake
// current row holds, or bits that no current field holds; and the rows
// that differ are exactly the known ones, so a new difference (a current
// row widened, an override added) shows here.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "earlier/accounts.h"
#include "earlier/config.h"
#include "earlier/domains.h"
#include "platform/record.h"
#include "store/account_fields.h"
#include "store/config_table.h"
#include "store/domain_fields.h"

namespace {

using platform::FieldDef;
using platform::FieldKind;

// The bits a field holds: byte offset -> mask.
using Bits = std::map<uint32_t, uint8_t>;

void AddBytes(Bits& bits, uint32_t offset, size_t count, uint8_t mask = 0xFF) {
  for (size_t i = 0; i < count; ++i) bits[offset + static_cast<uint32_t>(i)] |= mask;
}

Bits BitsOf(const FieldDef& f) {
  Bits bits;
  if (f.kind == FieldKind::Bit) AddBytes(bits, f.offset, 1, static_cast<uint8_t>(1u << f.size));
  else AddBytes(bits, f.offset, platform::FieldByteSize(f));
  return bits;
}

// A current account row's bits, with its composite rule.
Bits BitsOf(const store::UserField& u) {
  using R = store::UserFieldRule;
  const FieldDef& f = u.field;
  Bits bits;
  switch (u.rule) {
    case R::ThreeState: AddBytes(bits, f.offset, 1); AddBytes(bits, u.offset2, 1); break;
    case R::SplitWords: AddBytes(bits, f.offset, 2); AddBytes(bits, u.offset2, 2); break;
    case R::LowHalf: AddBytes(bits, f.offset, 2); break;
    case R::HighHalf: AddBytes(bits, f.offset + 2, 2); break;
    case R::LowTwoBits: AddBytes(bits, f.offset, 1, 0x03); break;
    case R::HighSixBits: AddBytes(bits, f.offset, 1, 0xFC); break;
    default: bits = BitsOf(f);
  }
  return bits;
}

Bits Minus(Bits a, const Bits& b) {
  for (const auto& [offset, mask] : b)
    if (auto it = a.find(offset); it != a.end()) it->second &= static_cast<uint8_t>(~mask);
  return a;
}

bool Overlap(const Bits& a, const Bits& b) {
  for (const auto& [offset, mask] : a)
    if (auto it = b.find(offset); it != b.end() && (it->second & mask)) return true;
  return false;
}

// One row of a current table for the comparison.
struct CurrentRow {
  int number;
  Bits bits;
  uint8_t types;  // account types whose layout holds it (all for other records)
};

// The bits an earlier write of a number changes; none when not answered.
using WriteBits = std::function<std::optional<Bits>(int)>;

WriteBits ThroughRow(const std::function<const FieldDef*(int)>& row) {
  return [row](int n) -> std::optional<Bits> {
    const FieldDef* f = row(n);
    if (!f) return std::nullopt;
    return BitsOf(*f);
  };
}

// The numbers whose earlier write changes bits of a current field other
// than its namesake's (with the allowed pairs left out).
std::vector<std::string> ForeignWrites(const std::vector<CurrentRow>& current,
                                       const WriteBits& writeBits,
                                       const std::function<uint8_t(int)>& typesOf,
                                       const std::set<std::pair<int, int>>& shared = {}) {
  std::vector<std::string> out;
  for (int n = 0; n <= 4200; ++n) {
    const std::optional<Bits> written = writeBits(n);
    if (!written) continue;
    Bits own = *written;
    for (const CurrentRow& c : current)
      if (c.number == n) own = Minus(own, c.bits);
    for (const CurrentRow& c : current) {
      if (c.number == n || !(c.types & typesOf(n)) || shared.count({n, c.number})) continue;
      if (Overlap(own, c.bits))
        out.push_back(std::to_string(n) + " runs into " + std::to_string(c.number));
    }
  }
  return out;
}

bool SameRow(const FieldDef* a, const FieldDef* b) {
  return a && b && a->offset == b->offset && a->kind == b->kind && a->size == b->size;
}

std::vector<CurrentRow> CurrentConfigRows() {
  std::vector<CurrentRow> rows;
  for (size_t i = 0; i < store::kConfigFieldCount; ++i)
    rows.push_back({store::kConfigFields[i].field.number, BitsOf(store::kConfigFields[i].field), 0xFF});
  return rows;
}

const FieldDef* CurrentConfigRow(int n) {
  for (size_t i = 0; i < store::kConfigFieldCount; ++i)
    if (store::kConfigFields[i].field.number == n) return &store::kConfigFields[i].field;
  return nullptr;
}

std::vector<CurrentRow> CurrentDomainRows() {
  std::vector<CurrentRow> rows;
  for (size_t i = 0; i < store::kDomainFieldCount; ++i)
    rows.push_back({store::kDomainFields[i].number, BitsOf(store::kDomainFields[i]), 0xFF});
  return rows;
}

std::vector<CurrentRow> CurrentUserRows() {
  std::vector<CurrentRow> rows;
  for (size_t i = 0; i < store::kUserFieldCount; ++i) {
    const store::UserField& u = store::kUserFields[i];
    if (u.rule == store::UserFieldRule::WholeRecord) continue;  // a text form, no field
    rows.push_back({u.field.number, BitsOf(u), u.types});
  }
  return rows;
}

const earlier::EarlierUserRow* UserOverride(int n) {
  for (const earlier::EarlierUserRow& o : earlier::EarlierUserOverrides())
    if (o.field.number == n) return &o;
  return nullptr;
}

// The bits an earlier account setting writes: its override row's, or the
// current row's (with its composite rule).
std::optional<Bits> EarlierUserWriteBits(int n) {
  if (!earlier::EarlierUserSettingAnswered(n)) return std::nullopt;
  if (const auto* o = UserOverride(n); o && !o->readOnly) return BitsOf(o->field);
  const store::UserField* u = store::FindUserField(n);
  if (!u || u->rule == store::UserFieldRule::WholeRecord) return std::nullopt;
  return BitsOf(*u);
}

// The account types of a number: its current row's, else the layout the
// earlier build gives it.
uint8_t UserTypes(int n) {
  if (const store::UserField* u = store::FindUserField(n)) return u->types;
  switch (n) {
    case 21: return store::kTypeUser;           // byte 657
    case 142: return store::kTypeLists;         // byte 2460
    case 170: return store::kTypeNotification;  // byte 1301
    default: return store::kTypeAll;
  }
}

std::string Join(const std::vector<std::string>& v) {
  std::ostringstream s;
  for (const std::string& x : v) s << x << "; ";
  return s.str();
}

TEST(EarlierSharedFields, NoSettingWriteReachesAnotherFieldOfTheCurrentRecord) {
  const auto all = [](int) { return uint8_t{0xFF}; };
  EXPECT_EQ(Join(ForeignWrites(CurrentConfigRows(), ThroughRow(earlier::EarlierSettingField), all)),
            "");
  EXPECT_EQ(
      Join(ForeignWrites(CurrentDomainRows(), ThroughRow(earlier::EarlierDomainWriteField), all)), "");
  // The hold byte 2460 is the earlier 142 and state 2 of the current 122.
  EXPECT_EQ(Join(ForeignWrites(CurrentUserRows(), EarlierUserWriteBits, UserTypes, {{142, 122}})),
            "");
}

TEST(EarlierSharedFields, TheRowsThatDifferAreTheKnownOnes) {
  std::set<int> config, domainReads, domainWrites, userReads, userWrites;
  for (int n = 0; n <= 4200; ++n) {
    if (const FieldDef* f = earlier::EarlierSettingField(n); f && !SameRow(f, CurrentConfigRow(n)))
      config.insert(n);
    const FieldDef* current = store::FindDomainField(n);
    if (const FieldDef* f = earlier::EarlierDomainField(n); f && !SameRow(f, current))
      domainReads.insert(n);
    if (const FieldDef* f = earlier::EarlierDomainWriteField(n); f && !SameRow(f, current))
      domainWrites.insert(n);
  }
  for (const earlier::EarlierUserRow& o : earlier::EarlierUserOverrides()) {
    userReads.insert(o.field.number);
    if (!o.readOnly) userWrites.insert(o.field.number);
  }
  EXPECT_EQ(config, (std::set<int>{58, 70, 113, 126, 140, 173, 206}));
  EXPECT_EQ(domainReads, std::set<int>{10});  // the whole byte 61
  EXPECT_EQ(domainWrites, std::set<int>{});
  EXPECT_EQ(userReads, (std::set<int>{4, 21, 114, 122, 133, 142, 143, 149, 153, 170}));
  EXPECT_EQ(userWrites, (std::set<int>{21, 114, 122, 133, 142, 143, 149, 153, 170}));
}

}  // namespace
