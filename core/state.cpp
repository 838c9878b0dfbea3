#include "core/state.h"

#include "core/services.h"

namespace core {

// The profiles are made before any other object of the library (and so
// before a library's load hook runs, which starts its state from one of
// them): a profile copied before it was made would be empty.
__attribute__((init_priority(101))) const Profile kApiProfile{"api", kConfigRecordSize,
                                                              kDomainRecordSize, "Halvoric"};
__attribute__((init_priority(101))) const Profile kEarlierProfile{"PeltoCOM", 22204, 913, "Halvoric",
                                                                  &kEarlierServiceTable};
__attribute__((init_priority(101))) const Profile kClientProfile{.name = "QuorvelCOM",
                             .configRecordSize = 28057,
                             .domainRecordSize = 1041,
                             .serviceNamePrefix = "Pelto",
                             .dateDayTwoDigits = false,
                             .addressDomainLowerCase = false,
                             .dnsRetriesFailureAnswers = false,
                             .imWindowCaption = "Instant Messaging Server",
                             .affinityOnDomainListLoad = true,
                             .firstDefaultSetting = 309,
                             .configDefaultOverrides = {{312, 0}, {146, 8}, {439, 7200}},
                             .spamKeysLeftOut = {"SpamHashActive", "SpamHashExpire", "SpamHashScore",
                                                 "SpamHashThreshold", "SpamHashThresholdExpire"},
                             .serverStringsLeftOut = {"stMaxSizeString"},
                             .dbDomainListFallsBackToFile = false,
                             .logLineForm = LogLineForm::Client,
                             .logTypeCount = 14};

namespace detail {
size_t NextSlotIndex() {
  static std::atomic<size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace detail

void* LibraryState::Create(size_t index, std::shared_ptr<void> (*make)()) {
  std::lock_guard<std::mutex> l(mu_);
  auto& slot = slots_[index];
  if (!slot) {
    slot = make();
    if (index < kFastSlots) fast_[index].store(slot.get(), std::memory_order_release);
  }
  return slot.get();
}

void LibraryState::Reset(const Profile& p) {
  std::unordered_map<size_t, std::shared_ptr<void>> old;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& f : fast_) f.store(nullptr, std::memory_order_release);
    old.swap(slots_);
    profile_ = p;
  }
  // `old` is destroyed outside the lock: module destructors may log.
}

namespace {
// At exit the modules' state goes the way a reset takes it: out of the slots
// first, then destroyed. A module's destructor may reach another module (a
// rule set frees its patterns through the pattern table); it then finds a
// fresh slot instead of one that is half destroyed.
struct ExitingLibraryState {
  LibraryState state;
  ~ExitingLibraryState() {
    for (int round = 0; round < 4; ++round) state.Reset(state.profile());
  }
};
}  // namespace

LibraryState& Library() {
  static ExitingLibraryState holder;
  return holder.state;
}

void ResetLibraryState(const Profile& p) { Library().Reset(p); }

}  // namespace core
