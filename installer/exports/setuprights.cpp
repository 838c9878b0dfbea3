// The export of libsetuprights.so (exports/setuprights.map).
#include "installer/logongrant.h"
#include "setuprights.h"

// The C name lets a host bind this with dlsym; the work is done by the function of the same name
// in the namespace.
extern "C" __attribute__((visibility("default"))) int32_t AddLogonAsService(const char* Account,
                                                                           char* Message) {
  return installer::AddLogonAsService(Account, Message);
}
