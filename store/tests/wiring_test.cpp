// The store's own modules answer each other without any program wiring
// them, also after a library state reset; an empty store hook stops a debug
// build.
#include <gtest/gtest.h>

#include "core/state.h"
#include "store/config.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/wiring.h"
#include "testsupport/installation.h"
#include "testsupport/tempdir.h"

namespace {

class StoreWiring : public ::testing::Test {
 protected:
  void SetUp() override { core::ResetLibraryState(); }
  void TearDown() override { core::ResetLibraryState(); }
  testsupport::TempDir dir;
};

TEST_F(StoreWiring, DomainAnswersReachTheFolderAndIpListCodeUnwired) {
  testsupport::UseStoreInstallation(dir);
  testsupport::AddStoreDomain(dir, "first.test");
  testsupport::AddStoreDomain(dir, "second.test");
  const auto folders = store::GetFolderSettings();
  ASSERT_TRUE(folders->primaryDomainName);
  EXPECT_EQ(folders->primaryDomainName(), "first.test");
  EXPECT_TRUE(folders->isLocalDomain("second.test"));
  EXPECT_FALSE(folders->isLocalDomain("elsewhere.test"));
  const auto& hooks = store::Config().hooks;
  for (bool wired : {static_cast<bool>(hooks.loadDomainList), static_cast<bool>(hooks.initAccountCache),
                     static_cast<bool>(hooks.initDomainCache), static_cast<bool>(hooks.writeDomainList),
                     static_cast<bool>(hooks.refreshDomainList),
                     static_cast<bool>(hooks.dropPrimaryBindingAnswer),
                     static_cast<bool>(hooks.setSubdomainsFlag),
                     static_cast<bool>(store::DomainHooks().renameGroupMembers),
                     static_cast<bool>(store::DomainHooks().removeGroupMembers)})
    EXPECT_TRUE(wired);
  // Hooks into layers above the store stay the deliverable's to wire.
  EXPECT_FALSE(hooks.loadSpamSettings);
}

#ifndef NDEBUG
TEST_F(StoreWiring, AnEmptyStoreHookStopsADebugBuild) {
  testsupport::UseStoreInstallation(dir);
  store::Config().hooks.loadDomainList = nullptr;
  EXPECT_DEATH(store::LoadConfiguration(false, false), "loadDomainList");
}
#endif

}  // namespace
