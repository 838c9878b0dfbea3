// The earlier build's configuration record (settings.cfg, 22,204 bytes: the
// start of the current record, same offsets) and its setting numbers.
//
// The setting table is an overlay (earlier/overlay.h) over the current one:
// answered ranges whose rows are the current build's, and seven override
// rows: the four earlier-only booleans (70, 113, 173, 206) and the three
// numbers whose kind differs (58 and 126 booleans, 140 one byte at 7004).
//
// The load is the current one (store::LoadConfiguration) with the earlier
// initial record and defaults passed as a variant. Where the earlier load
// had faults the variant keeps the sound form:
//  - bytes a shorter settings.cfg does not reach take the initial values,
//    not those of the last load;
//  - the load sets the storage mode to 1 unless it is 2: the earlier build
//    keeps 2 only while its setting 21 is 1, a field neither record is
//    known to hold, and turning a database installation to files would
//    hide its domains and accounts;
//  - a save keeps the bytes of settings.cfg past the earlier record (the
//    current build's fields survive an earlier save), and reports a failure
//    when either file could not be written.
#pragma once
#include <cstddef>
#include <cstdint>

#include "earlier/overlay.h"
#include "platform/record.h"

namespace earlier {

// The version text setting 4096 answers.
inline constexpr char kEarlierVersion[] = "8.2.0";

// Offsets without a setting number.
namespace earlieroff {
constexpr size_t kSetting140 = 7004;  // one byte, initial value 45
constexpr size_t kDomainCount = 7020;
constexpr size_t kFirstLoadDate = 20336;  // date-time, set at the first load
}  // namespace earlieroff

const FieldOverlay& EarlierSettingOverlay();
// The earlier build's row for a setting number answered by the record (null
// for a number it does not know and for the ones answered by other means:
// 170, 266, 4096).
const platform::FieldDef* EarlierSettingField(int number);
// Whether the number comes from the override rows (a field of its own).
bool IsEarlierOverride(int number);

// The record before any load.
void FillEarlierInitialConfig(platform::RecordView r);

// Flat exports (-5 when not initialised, -1 for an unknown number).
int32_t GetConfigSetting(int32_t id, void* buffer, int32_t size);
int32_t SetConfigSetting(int32_t id, const void* value, int32_t length);

// The configuration load; true when settings.cfg was read (or missing
// while missingIsFailure is false).
bool LoadEarlierConfiguration(bool missingIsFailure, bool skipStores);
// settings.cfg and domains.cfg, under the configuration files' lock.
bool WriteEarlierConfigurationFiles();

}  // namespace earlier
