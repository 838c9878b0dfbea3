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
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace core {

struct ServiceTable;  // core/services.h

// Record sizes of the current build, the layouts the field tables
// describe. Where another build's record is shorter (the earlier build's
// configuration and domain records) the size is data of its Profile.
constexpr uint32_t kConfigRecordSize = 28083;  // settings.cfg
constexpr uint32_t kDomainRecordSize = 1169;   // domain.cfg

// The form of a log line: api's (name padded to 15, a blank, a 4-digit
// thread id, the time in the format of setting 441) or the client's (name
// padded to 16, an 8-digit thread id, the RFC 822 time).
enum class LogLineForm : uint8_t { Api, Client };

struct Profile {
  std::string name;                  // "api", "PeltoCOM", "QuorvelCOM"
  uint32_t configRecordSize;         // settings.cfg
  uint32_t domainRecordSize;         // domain.cfg
  std::string serviceNamePrefix;     // Windows service names and pipe names
  const ServiceTable* services = nullptr;  // service table; null: the current one

  // Named variants of shared routines; the defaults are the current
  // administration library's forms.
  bool dateDayTwoDigits = true;          // FormatRFC822Date: "05 Mar" (else "5 Mar")
  bool addressDomainLowerCase = true;    // GetAddressDomain lower-cases the domain
  // TDnsQuery: a server-failure reply, or an address query answered with no
  // record, is tried again at the next server (else any answer ends the search).
  bool dnsRetriesFailureAnswers = true;
  std::string imWindowCaption = "Instant Messaging";  // FindServiceWindow, services 3 and 12
  // LoadConfiguration, when it loads the domain list, binds the processors
  // (processor 0 alone while setting 76 is set, else all).
  bool affinityOnDomainListLoad = false;
  // The defaults step: the setting whose byte is set to 1 first when 0, and
  // defaults that differ from the field table (setting, default; 0: none).
  int firstDefaultSetting = 312;
  std::vector<std::pair<int, int64_t>> configDefaultOverrides = {};
  std::vector<std::string> spamKeysLeftOut = {};    // anti-spam settings keys not read or written
  std::vector<std::string> serverStringsLeftOut = {};  // strings.dat names not registered
  // LoadDomainList in database mode: an empty list from the database layer
  // falls back to domains.cfg.
  bool dbDomainListFallsBackToFile = true;
  LogLineForm logLineForm = LogLineForm::Api;
  uint8_t logTypeCount = 16;  // log types 0 .. count - 1 (api: 14 is the maintenance log)
};

extern const Profile kApiProfile;     // the current administration library
extern const Profile kEarlierProfile; // the earlier build
extern const Profile kClientProfile;  // the client automation library

namespace detail {
// The next free slot index (one counter per shared library: each library
// links its own copy of core).
size_t NextSlotIndex();
// Each module type's slot, assigned once on first use.
template <class T>
size_t SlotIndex() {
  static const size_t index = NextSlotIndex();
  return index;
}
}  // namespace detail

class LibraryState {
 public:
  explicit LibraryState(const Profile& p = kApiProfile) : profile_(p) {}
  LibraryState(const LibraryState&) = delete;
  LibraryState& operator=(const LibraryState&) = delete;

  const Profile& profile() const { return profile_; }

  // The state of module T, created (value-initialised) on first use.
  // Reading a slot that exists takes no lock; only its creation and Reset
  // do. (Readers of state that a load replaces read published copies, see
  // core/published.h and store/config.h, so no reader holds a lock that a
  // reload waits for.)
  template <class T>
  T& Get() {
    const size_t i = detail::SlotIndex<T>();
    if (i < kFastSlots) {
      if (void* p = fast_[i].load(std::memory_order_acquire)) return *static_cast<T*>(p);
    }
    return *static_cast<T*>(Create(i, [] { return std::shared_ptr<void>(std::make_shared<T>()); }));
  }

  // Drops every module's state; the next Get creates it afresh. Callers make
  // sure no other thread uses module state meanwhile (tests, unload).
  void Reset(const Profile& p);

 private:
  static constexpr size_t kFastSlots = 512;
  void* Create(size_t index, std::shared_ptr<void> (*make)());

  std::mutex mu_;
  Profile profile_;
  std::atomic<void*> fast_[kFastSlots] = {};
  std::unordered_map<size_t, std::shared_ptr<void>> slots_;  // owners, under mu_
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
