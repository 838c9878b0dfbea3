#include "core/state.h"

namespace core {

const Profile kApiProfile{"api", kConfigRecordSize, kDomainRecordSize, "Halvoric"};
const Profile kEarlierProfile{"PeltoCOM", 22204, 913, "Halvoric"};
const Profile kClientProfile{"QuorvelCOM", 28057, 1041, "Pelto"};

void LibraryState::Reset(const Profile& p) {
  std::unordered_map<std::type_index, std::shared_ptr<void>> old;
  {
    std::lock_guard<std::mutex> l(mu_);
    old.swap(slots_);
    profile_ = p;
  }
  // `old` is destroyed outside the lock: module destructors may log.
}

LibraryState& Library() {
  static LibraryState state;
  return state;
}

void ResetLibraryState(const Profile& p) { Library().Reset(p); }

}  // namespace core
