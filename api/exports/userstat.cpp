// GetUserStat: the user-statistics export of libapi.so.
#include "api.h"
#include "api/buffers.h"
#include "api/exports/guard.h"
#include "api/state.h"
#include "store/userstats.h"

// Exports user statistics to outputFile through the store layer once the library is initialised,
// turning its true or false into kOk or kFailed.
API_EXPORT int32_t GetUserStat(const char* from, const char* to, const char* filter,
                               const char* outputFile) {
  return api::Guard(static_cast<int32_t>(api::kFailed), [&]() -> int32_t {
    if (!api::State().initialised) return api::kNotInitialised;
    if (outputFile == nullptr || *outputFile == '\0') return api::kTooSmall;
    // A null from, to or filter goes on as empty text; only outputFile is required.
    return store::ExportUserStatistics(from ? from : "", to ? to : "", filter ? filter : "",
                                       false, outputFile)
               ? api::kOk
               : api::kFailed;
  });
}
