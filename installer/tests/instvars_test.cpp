// The installer host's variable table as the bridge reads and writes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer/instvars.h"
#include "installer/settingbridge.h"

namespace {

// A host table with `slots` slots of the given widths.
struct Table {
  Table(uint32_t slots, uint32_t nameWidth = 32, uint32_t valueWidth = 64)
      : names(static_cast<size_t>(slots) * nameWidth, '\0'),
        values(static_cast<size_t>(slots) * valueWidth, '\0') {
    block.maxCount = slots;
    block.nameWidth = nameWidth;
    block.valueWidth = valueWidth;
    block.names = names.data();
    block.values = values.data();
  }
  void Put(const std::string& name, const std::string& value) {
    name.copy(block.names + block.count * block.nameWidth, block.nameWidth - 1);
    value.copy(block.values + block.count * block.valueWidth, block.valueWidth - 1);
    ++block.count;
  }
  std::string Name(uint32_t i) const { return block.names + i * block.nameWidth; }
  std::string Value(uint32_t i) const { return block.values + i * block.valueWidth; }

  std::vector<char> names, values;
  INSTALLER_VARIABLES block{};
};

TEST(InstallerVariables, NamesCarryTheirPercentSignsAndMatchCaseSensitively) {
  Table t(4);
  t.Put("M_ERROR", "plain");       // not framed: not the variable
  t.Put("%m_error%", "lower");     // another case: not the variable
  t.Put("%M_ZRX_SETTING%", "cfg_smtp_port");
  EXPECT_EQ(installer::GetInstallerVariable(t.block, "M_ZRX_SETTING"), "cfg_smtp_port");
  EXPECT_EQ(installer::GetInstallerVariable(t.block, "M_ERROR"), "");
  // A table without the variable gets it in the next free slot.
  ASSERT_TRUE(installer::SetInstallerVariable(t.block, "M_ERROR", "0"));
  EXPECT_EQ(t.block.count, 4u);
  EXPECT_EQ(t.Name(3), "%M_ERROR%");
  EXPECT_EQ(t.Value(3), "0");
  EXPECT_EQ(t.Value(0), "plain");
  // Present: replaced in place.
  ASSERT_TRUE(installer::SetInstallerVariable(t.block, "M_ERROR", "2"));
  EXPECT_EQ(t.block.count, 4u);
  EXPECT_EQ(installer::GetInstallerVariable(t.block, "M_ERROR"), "2");
}

TEST(InstallerVariables, AFullTableStoresNothingAndSaysSo) {
  Table t(1);
  t.Put("%OTHER%", "x");
  EXPECT_FALSE(installer::SetInstallerVariable(t.block, "M_ERROR", "1"));
  EXPECT_EQ(t.block.count, 1u);
  EXPECT_EQ(t.Value(0), "x");
  // A slot the host has but did not count is never read.
  Table u(2);
  u.Put("%M_ERROR%", "5");
  u.block.count = 0;
  EXPECT_EQ(installer::GetInstallerVariable(u.block, "M_ERROR"), "");
  // A count above the table's size reads only the slots it has.
  u.block.count = 1000;
  EXPECT_EQ(installer::GetInstallerVariable(u.block, "M_ERROR"), "5");
  EXPECT_FALSE(installer::SetInstallerVariable(u.block, "NEW", "v"));
}

TEST(InstallerVariables, TextsAreCutToTheSlotsAndTo255Characters) {
  Table t(2, 8, 6);
  ASSERT_TRUE(installer::SetInstallerVariable(t.block, "M_ZRX_BUFFER", "abcdefghij"));
  EXPECT_EQ(t.Name(0), "%M_ZRX_");     // name width - 1
  EXPECT_EQ(t.Value(0), "abcde");      // value width - 1
  Table wide(2, 40, 1024);
  wide.Put("%V%", std::string(600, 'v'));
  EXPECT_EQ(installer::GetInstallerVariable(wide.block, "V"), std::string(255, 'v'));
  // Names longer than 29 characters are cut before framing.
  ASSERT_TRUE(installer::SetInstallerVariable(wide.block, std::string(40, 'N'), "1"));
  EXPECT_EQ(wide.Name(1), "%" + std::string(29, 'N') + "%");
  EXPECT_EQ(installer::GetInstallerVariable(wide.block, std::string(29, 'N')), "1");
}

TEST(InstallerVariables, TheResourceStringsNameTheVariables) {
  EXPECT_EQ(installer::LoadResourceString(installer::kResError), "M_ERROR");
  EXPECT_EQ(installer::LoadResourceString(installer::kResSetting), "M_ZRX_SETTING");
  EXPECT_EQ(installer::LoadResourceString(installer::kResBuffer), "M_ZRX_BUFFER");
  EXPECT_EQ(installer::LoadResourceString(113), "");
}

TEST(InstallerVariables, BridgeErrorTexts) {
  EXPECT_EQ(installer::BridgeErrorText("Could not create SmartComObject", static_cast<int32_t>(0x80040154u)),
            "Could not create SmartComObject.  [0x80040154] Class not registered");
  EXPECT_EQ(installer::BridgeErrorText("Could not intialize COM.", 0x1234),
            "Could not intialize COM..  [0x1234] Could not format the error into a message.");
}

}  // namespace
