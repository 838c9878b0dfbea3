#include "earlier/services.h"

#include "core/servicecmd.h"

namespace earlier {

int32_t UpdateConfiguration() {
  for (uint8_t service : {0, 1, 2, 4, 3}) {
    try {
      core::PostServiceCommand(service, 1280, 0, 0);
    } catch (...) {  // a failed notice is not the caller's failure
    }
  }
  return 0;
}

}  // namespace earlier
