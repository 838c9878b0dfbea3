/*
 * Starts the administration logic inside the test process itself; hooks are wired after the reset
 * and before Init runs.
 */
#include "testsupport/apisample.h"

#include <gtest/gtest.h>

#include "api/frame.h"
#include "api/wiring.h"
#include "core/state.h"
#include "store/sample_installation.h"

namespace testsupport {

void StartSampleApi(const TempDir& dir) {
  core::ResetLibraryState();
  api::Wire();
  ASSERT_TRUE(store::CreateSampleInstallation(dir.winPath()));
  ASSERT_EQ(api::InitImpl(dir.winPath().c_str()), 0);
}

}  // namespace testsupport
