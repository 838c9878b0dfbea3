// GetUserStat: the user-statistics export of libapi.so.
#include "api.h"
#include "api/buffers.h"
#include "api/state.h"
#include "api/wiring.h"
#include "store/userstats.h"

#define API_EXPORT extern "C" __attribute__((visibility("default")))

API_EXPORT int32_t GetUserStat(const char* from, const char* to, const char* filter,
                               const char* outputFile) {
  try {
    api::EnsureWired();
    if (!api::State().initialised) return api::kNotInitialised;
    if (outputFile == nullptr || *outputFile == '\0') return api::kTooSmall;
    return store::ExportUserStatistics(from ? from : "", to ? to : "", filter ? filter : "",
                                       false, outputFile)
               ? api::kOk
               : api::kFailed;
  } catch (...) {
    return api::kFailed;
  }
}
