#include "earlier/services.h"

#include "core/servicecmd.h"
#include "core/services.h"
#include "platform/scm.h"

namespace earlier {

int32_t UpdateConfiguration() {
  int32_t result = 0;
  for (uint8_t service : {0, 1, 2, 4, 3}) {
    try {
      if (!core::IsServiceInState(service, platform::kServiceRunning)) continue;
      if (core::SendServicePipeMessage(service, 1280, 0, 0, false) == 0) result = -1;
    } catch (...) {  // the step failed; the next services are told all the same
      result = -1;
    }
  }
  return result;
}

}  // namespace earlier
