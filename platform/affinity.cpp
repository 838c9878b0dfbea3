#include "platform/affinity.h"

#include <sched.h>
#include <sys/sysinfo.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

// sched_setaffinity(0, ...) binds the calling thread.
class SystemAffinity : public AffinityControl {
 public:
  bool Available() override { return true; }
  ProcessorSet SystemProcessors() override {
    ProcessorSet set;
    const int n = get_nprocs_conf();
    for (int i = 0; i < n; i++) set.push_back(i);
    return set;
  }
  bool Bind(const ProcessorSet& set) override {
    if (set.empty()) return false;
    int highest = 0;
    for (int p : set) highest = p > highest ? p : highest;
    const size_t count = static_cast<size_t>(highest) + 1;
    cpu_set_t* mask = CPU_ALLOC(count);
    if (!mask) return false;
    const size_t bytes = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(bytes, mask);
    for (int p : set)
      if (p >= 0) CPU_SET_S(static_cast<size_t>(p), bytes, mask);
    // Processors the process may not use (cgroups, taskset) are left out by
    // the kernel; the call fails only when none of the set is allowed.
    const bool ok = sched_setaffinity(0, bytes, mask) == 0;
    CPU_FREE(mask);
    return ok;
  }
};

struct Holder {
  std::mutex mu;
  std::shared_ptr<AffinityControl> control;
};

Holder& Held() {
  static Holder holder;
  return holder;
}

std::shared_ptr<AffinityControl> Current() {
  Holder& h = Held();
  std::lock_guard<std::mutex> l(h.mu);
  if (!h.control) h.control = std::make_shared<SystemAffinity>();
  return h.control;
}

}  // namespace

AffinityControl& Affinity() {
  // The held control lives until it is replaced; callers do not keep the
  // reference across a replacement (tests install before they run).
  return *Current();
}

void SetAffinityControl(std::shared_ptr<AffinityControl> control) {
  Holder& h = Held();
  std::lock_guard<std::mutex> l(h.mu);
  h.control = std::move(control);
}

void ResetAffinityControl() { SetAffinityControl(nullptr); }

bool SetProcessAffinity(bool allProcessors) {
  std::shared_ptr<AffinityControl> control = Current();
  if (!control->Available()) return false;
  return control->Bind(allProcessors ? control->SystemProcessors() : ProcessorSet{0});
}

std::vector<uint8_t> CurrentThreadMask() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return {};
  const auto* bytes = reinterpret_cast<const uint8_t*>(&mask);
  return std::vector<uint8_t>(bytes, bytes + sizeof mask);
}

bool ApplyThreadMask(const std::vector<uint8_t>& bytes) {
  cpu_set_t mask;
  if (bytes.size() != sizeof mask) return false;
  std::memcpy(&mask, bytes.data(), sizeof mask);
  return sched_setaffinity(0, sizeof mask, &mask) == 0;
}

}  // namespace platform
