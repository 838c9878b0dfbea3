// The earlier domain store's own routines: IDN decoding of looked-up names
// and the domain setting overlay.
#include "earlier/domains.h"

#include <gtest/gtest.h>

#include <string>

#include "store/domain_fields.h"

namespace {

TEST(EarlierDomainNames, DecodeIDNDomain) {
  struct Case {
    std::string in, out;
    bool changed;
  } cases[] = {
      {"xn--bcher-kva.test", "b\xfc" "cher.test", true},
      {"mail.xn--bcher-kva.xn--mnchen-3ya.de", "mail.b\xfc" "cher.m\xfc" "nchen.de", true},
      {"plain.test", "plain.test", false},
      {"xn--", "xn--", false},                  // shorter than 5 characters
      {"a.xn--.test", "a.xn--.test", false},    // nothing to decode
      {"xn--bcher-kva", "b\xfc" "cher", true},
  };
  for (const Case& c : cases) {
    std::string name = c.in;
    EXPECT_EQ(earlier::DecodeIDNDomain(name), c.changed) << c.in;
    EXPECT_EQ(name, c.out) << c.in;
  }
}

TEST(EarlierDomainNames, SettingOverlayBesideTheCurrentTable) {
  struct Case {
    int id;
    bool answered;
    platform::FieldKind kind;
    uint32_t offset, size;
  } cases[] = {
      {10, true, platform::FieldKind::Bool, 61, 1},    // the whole byte
      {7, true, platform::FieldKind::Text, 641, 233},  // the current row: byte 875 is 33
      {2, false, {}, 0, 0},
      {26, false, {}, 0, 0},
      {33, false, {}, 0, 0},
      {34, false, {}, 0, 0},
      {35, false, {}, 0, 0},
      {36, false, {}, 0, 0},
  };
  for (const Case& c : cases) {
    const platform::FieldDef* f = earlier::EarlierDomainField(c.id);
    ASSERT_EQ(f != nullptr, c.answered) << c.id;
    if (!f) continue;
    EXPECT_EQ(f->kind, c.kind) << c.id;
    EXPECT_EQ(f->offset, c.offset) << c.id;
    EXPECT_EQ(f->size, c.size) << c.id;
  }
  // Every other answered id is the current row, and lies in 913 bytes.
  for (int id : {0, 1, 3, 4, 5, 6, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25}) {
    const platform::FieldDef* f = earlier::EarlierDomainField(id);
    if (!f) continue;  // a number the current table has no row for either
    const platform::FieldDef* current = store::FindDomainField(id);
    ASSERT_NE(current, nullptr) << id;
    EXPECT_EQ(f->offset, current->offset) << id;
    EXPECT_EQ(f->kind, current->kind) << id;
    EXPECT_EQ(f->size, current->size) << id;
    EXPECT_LE(f->offset + platform::FieldByteSize(*f), earlier::kEarlierDomainRecordSize) << id;
  }
}

}  // namespace
