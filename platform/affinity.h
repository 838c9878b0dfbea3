// Processor affinity (SetProcessAffinityMask and GetProcessAffinityMask).
//
// The configuration load of the client library binds the running code to
// processor 0 alone or to every processor of the system. The kernel side is
// one replaceable control, process-wide like the clock: tests install their
// own and see the masks asked for; ResetAffinityControl() returns to the
// system's. On Linux the affinity belongs to a thread, so the system control
// applies to the calling thread only (threads started afterwards by that
// thread inherit it); other threads of the process keep theirs.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

// A set of processors: processor n is in the set when it is listed.
using ProcessorSet = std::vector<int>;

class AffinityControl {
 public:
  virtual ~AffinityControl() = default;
  // False when the control is missing (the kernel functions were not
  // found): nothing is asked or changed then.
  virtual bool Available() = 0;
  // Every processor of the system.
  virtual ProcessorSet SystemProcessors() = 0;
  // Binds the calling code to the processors of `set`; false when refused.
  virtual bool Bind(const ProcessorSet& set) = 0;
};

// The control in force (the system's unless a test installed one).
AffinityControl& Affinity();
// Installs `control`; null returns to the system's.
void SetAffinityControl(std::shared_ptr<AffinityControl> control);
void ResetAffinityControl();

// All processors of the system when `allProcessors`, else processor 0 alone.
// Nothing happens when the control is missing. True when the binding took.
bool SetProcessAffinity(bool allProcessors);

// The calling thread's processor mask as the kernel holds it (empty when it
// cannot be read), and binding the calling thread to such a mask: a thread
// that works for another one, as a thread the other started would, takes
// over the other's binding. These act on the kernel directly, never through
// the control above.
std::vector<uint8_t> CurrentThreadMask();
bool ApplyThreadMask(const std::vector<uint8_t>& mask);

}  // namespace platform
