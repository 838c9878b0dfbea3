// A database layer that exports only two names, one of which fails with an
// exception: the binder test loads it to check empty entries and guarded
// calls.
#include <stdexcept>

#include "db/dbapi.h"

extern "C" {
__attribute__((visibility("default"))) int32_t DBCheckConnection(DBTextIn) { return 1; }
__attribute__((visibility("default"))) int32_t DBCreateTables(void) {
  throw std::runtime_error("fault inside the layer");
}
}
