// Helpers shared by the rule engine's tests.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "antispam/sarules.h"
#include "core/state.h"
#include "platform/datetime.h"

namespace antispam::testing {

// LF line ends become CR LF.
inline std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A finished rule set read from a rule text.
inline std::shared_ptr<TSARuleSet> Rules(const std::string& text) {
  auto r = std::make_shared<TSARuleSet>();
  TSAParseState state;
  ParseSpamAssassinText(*r, state, text);
  FinishSpamAssassinRules(*r);
  return r;
}

// A clean library state and the clock fixed at Thu, 17 Dec 2026 12:00 UTC.
class FixedClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetLibraryState();
    platform::SetFixedUnixTime(1797508800);
  }
  void TearDown() override {
    platform::ResetClock();
    core::ResetLibraryState();
  }
};

}  // namespace antispam::testing
