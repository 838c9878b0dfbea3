// libapi.so as a caller loads it: opened with dlopen (RTLD_LOCAL, so each
// test gets a fresh copy of the library's state once the last handle is
// closed) with the environment it reads set, and functions bound by their
// exported names. Part of the `testsupport_store` library.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "testsupport/fakeservice.h"
#include "testsupport/installation.h"
#include "testsupport/tempdir.h"

namespace testsupport {

class ApiLibrary {
 public:
  ApiLibrary() = default;
  ApiLibrary(const ApiLibrary&) = delete;
  ApiLibrary& operator=(const ApiLibrary&) = delete;
  ~ApiLibrary() { Close(); }

  // Sets MA_RUN_DIR (and MA_REGISTRY_FILE when given) and opens the library
  // at `path`. Fails the test fatally when it cannot be opened.
  void Open(const std::string& path, const std::string& runFolder,
            const std::string& registryFile = "");
  // Closes the library and unsets the variables Open set.
  void Close();
  void* handle() const { return handle_; }

  // The exported function `name`, or null (with a test failure).
  void* Symbol(const char* name) const;
  template <class F>
  F Get(const char* name) const {
    return reinterpret_cast<F>(Symbol(name));
  }
  // Binds `f` to the exported function `name`; a missing name fails the
  // test fatally.
  template <class F>
  void Bind(F& f, const char* name) const {
    f = Get<F>(name);
    ASSERT_NE(f, nullptr) << name;
  }

 private:
  void* handle_ = nullptr;
  bool opened_ = false;
  bool registry_ = false;
};

// Through the loaded library: copies the built database layer into the
// installation folder and sets storage mode 2 (setting 117) over a new
// database of `storage` (setting 97, NewConnectionText). The caller saves
// and calls Init again.
void SelectDatabaseStorage(const ApiLibrary& lib, const TempDir& dir,
                           Storage storage = Storage::Database);

// Init through the loaded library on the installation in `dir`; for
// storage in a database also SelectDatabaseStorage, then SaveConfig and Init
// again so the new storage mode is loaded.
void InitInstallation(const ApiLibrary& lib, const TempDir& dir, Storage storage);

// The sample installation created in `dir`, then InitInstallation.
void InitSampleInstallation(const ApiLibrary& lib, const TempDir& dir, Storage storage);

// Makes service number `n` installed and running for the loaded library:
// its marker file in the fake's run folder and a socket that accepts.
// Answers the service's name.
std::string ServeService(FakeService& fake, uint8_t n);

// A test of libapi.so: `Api` derives from ApiLibrary and binds its
// functions in BindAll(). The library opens for every test with the fake
// service's run folder, and closes after it.
template <class Api>
class ApiLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef MA_API_LIB
    ASSERT_NO_FATAL_FAILURE(api.Open(MA_API_LIB, fake.runFolder()));
#endif
    api.BindAll();
  }
  void TearDown() override { api.Close(); }

  TempDir dir;
  FakeService fake;
  Api api;
};

}  // namespace testsupport
