// The two DNS servers of the resolver tests, started once per test program:
// dnsmasq with the test zone and the crafted-reply script.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testsupport/dnspeer.h"

namespace core::testpeers {

inline testsupport::DnsPeer* gZone = nullptr;
inline testsupport::DnsPeer* gCrafted = nullptr;

inline std::string SourceDir() {
  const char* dir = std::getenv("MA_SOURCE_DIR");
  return dir ? dir : ".";
}

class PeersEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gZone = new testsupport::DnsPeer;
    ASSERT_TRUE(gZone->StartTestZone()) << gZone->error();
    gCrafted = new testsupport::DnsPeer;
    ASSERT_TRUE(gCrafted->StartCrafted(SourceDir() + "/core/tests/dns_crafted.py"))
        << gCrafted->error();
  }
  void TearDown() override {
    delete gZone;
    delete gCrafted;
  }
};

inline const auto* const kPeersEnvironment =
    ::testing::AddGlobalTestEnvironment(new PeersEnvironment);

}  // namespace core::testpeers
