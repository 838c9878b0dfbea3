// The fixture of the database layer's tests: fresh module state and a
// temporary folder for each test, the layer's connections closed after it.
#pragma once
#include <gtest/gtest.h>

#include "core/state.h"
#include "db/dbapi.h"
#include "testsupport/tempdir.h"

class DbLayerFixture : public ::testing::Test {
 protected:
  void SetUp() override { core::ResetLibraryState(); }
  void TearDown() override {
    DBDoneConnection();
    core::ResetLibraryState();
  }
  testsupport::TempDir dir;
};
