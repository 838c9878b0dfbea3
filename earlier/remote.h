// The earlier build's remote-account, schedule and backup exports.
//
// Remote accounts are the current build's records (remote.cfg, 1,828
// bytes); the earlier build answers properties 224-247 only (248, the whole
// record as text, is unknown to it).
//
// Schedules are the current 284-byte record; fields 10, 13 and 14 travel as
// the raw 8-byte floating value (the time of day as a fraction of a day),
// and 15 is unknown. Where the earlier build had faults this one keeps the
// sound form: an entry number outside 0-6 is refused (-3, nothing read or
// written), and a value of fewer than 8 bytes for a floating field is
// refused (-3) instead of storing -3.0.
//
// The backup holds the configuration folder and, when the installation has
// one, webmail\config\ (as "..\webmail\config\"). The restore unpacks over
// the configuration folder, every name confined to the installation folder
// (the current restore's rule), and does not reload: the next Init reads
// the restored files. It drops the library's pending change, so a later
// Done does not write the configuration held in memory over them.
#pragma once
#include <cstdint>

namespace earlier {

constexpr int32_t kFirstRASetting = 224;
constexpr int32_t kLastRASetting = 247;

int32_t GetRACount();
int32_t LoadRA(int32_t index, void* buffer, int32_t size);
int32_t SaveRA(int32_t index, const void* buffer, int32_t size);
int32_t AddRA(const void* buffer, int32_t size);
int32_t DeleteRA(int32_t index);
int32_t GetRASetting(const void* record, int32_t size, int32_t id, void* buffer, int32_t bufSize);
int32_t SetRASetting(void* record, int32_t size, int32_t id, const void* value, int32_t length);

int32_t GetScheduleSetting(const void* schedule, int32_t size, int32_t item, int32_t id,
                           void* buffer, int32_t bufSize);
int32_t SetScheduleSetting(void* schedule, int32_t size, int32_t item, int32_t id,
                           const void* value, int32_t length);

int32_t BackupConfig(const char* packageFile);
int32_t RestoreConfig(const char* packageFile);

}  // namespace earlier
