// Module state of a deliverable.
//
// Every deliverable (api, the earlier build, the client library, ...) has one
// LibraryState object. A module that keeps state between calls defines a
// struct for it and reaches it with ModuleState<T>(); nothing else is global.
// The deliverable's build differences (record sizes, setting numbers, the
// service-name prefix) are data in its Profile, chosen when the library
// starts. Each shared library is linked with hidden visibility, so each has
// its own LibraryState; inside a test program there is one, and a test
// starts from a clean one with ResetLibraryState().
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace core {

// Record sizes of the current build, the layouts the field tables
// describe. Where another build's record is shorter (the earlier build's
// configuration and domain records) the size is data of its Profile.
constexpr uint32_t kConfigRecordSize = 28083;  // settings.cfg
constexpr uint32_t kDomainRecordSize = 1169;   // domain.cfg

struct Profile {
  std::string name;                  // "api", "PeltoCOM", "QuorvelCOM"
  uint32_t configRecordSize;         // settings.cfg
  uint32_t domainRecordSize;         // domain.cfg
  std::string serviceNamePrefix;     // Windows service names and pipe names
};

extern const Profile kApiProfile;     // the current administration library
extern const Profile kEarlierProfile; // the earlier build
extern const Profile kClientProfile;  // the client automation library

class LibraryState {
 public:
  explicit LibraryState(const Profile& p = kApiProfile) : profile_(p) {}
  LibraryState(const LibraryState&) = delete;
  LibraryState& operator=(const LibraryState&) = delete;

  const Profile& profile() const { return profile_; }

  // The state of module T, created (value-initialised) on first use.
  template <class T>
  T& Get() {
    std::lock_guard<std::mutex> l(mu_);
    auto& slot = slots_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

  // Drops every module's state; the next Get creates it afresh.
  void Reset(const Profile& p);

 private:
  std::mutex mu_;
  Profile profile_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> slots_;
};

// The state object of the deliverable this code is linked into.
LibraryState& Library();

template <class T>
T& ModuleState() {
  return Library().Get<T>();
}

// For tests and library unload: every module starts again from its
// initial state, under the given profile.
void ResetLibraryState(const Profile& p = kApiProfile);

}  // namespace core
