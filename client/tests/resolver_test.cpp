// The resolver's retry rule under both profiles: the administration
// library asks the next server after a server failure or an empty answer
// to an address query; in the client's build any answer ends the search.
#include <gtest/gtest.h>

#include "core/dns.h"
#include "core/state.h"
#include "core/tests/dns_peers.h"

namespace {

using core::testpeers::gCrafted;
using core::testpeers::gZone;

TEST(ClientResolver, AnyAnswerEndsTheSearchInTheClientBuild) {
  struct Row {
    const char* name;
    const core::Profile* profile;
    int addresses;
    int lastGood;
  } rows[] = {
      {"servfail.test", &core::kApiProfile, 1, 1},
      {"empty.test", &core::kApiProfile, 1, 1},
      {"servfail.test", &core::kClientProfile, 0, 0},
      {"empty.test", &core::kClientProfile, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + r.profile->name);
    core::ResetLibraryState(*r.profile);
    core::ConfigureDNSResolver(gCrafted->server() + ";" + gZone->server(), 1, 1, false, 128);
    core::SharedDNSServerConfig()->SetLastGood(0);
    auto q = core::NewSharedQuery();
    EXPECT_TRUE(q->QueryA(r.name)) << "an answer came";
    EXPECT_EQ(q->AddressCount, r.addresses);
    EXPECT_EQ(core::SharedDNSServerConfig()->LastGood(), r.lastGood);
  }
  core::ResetLibraryState();
}

}  // namespace
