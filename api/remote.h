// Remote-account functions of the flat API: count, load, save, add and
// delete the records of remote.cfg, and read or write one property of a
// record (numbers 224 to 248) in a caller's buffer.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/record.h"
#include "store/remote.h"

namespace api {

// The properties by number: offset in the 1,828-byte record, kind and size.
// Text rows are cut on write; 246 is the 284-byte schedule (raw bytes); 248
// is the whole record, exchanged in the compressed text form.
extern const platform::FieldDef kRemoteAccountFields[];
extern const size_t kRemoteAccountFieldCount;

// Results: see include/api.h. -5 before a successful Init.
int32_t GetRACountImpl();
// 1828, -1 when index is not a record of remote.cfg (buffer untouched), -3.
int32_t LoadRAImpl(int32_t index, void* buffer, int32_t size);
// 0, -1 (an index beyond the record count, or a write failure), -3.
int32_t SaveRAImpl(int32_t index, const void* buffer, int32_t size);
int32_t AddRAImpl(const void* buffer, int32_t size);
// 0, -1 (no such record, or a failure).
int32_t DeleteRAImpl(int32_t index);
// The same for a record a caller holds: a record replacing another is
// written, and a record deleted, only while the record at index still is
// the account `expect` names (else -1). `written` receives the index the
// record went to (an append's own position).
int32_t SaveRAExpecting(int32_t index, const void* buffer, int32_t size,
                        const store::RemoteAccountIdentity* expect, int32_t* written);
int32_t DeleteRAExpecting(int32_t index, const store::RemoteAccountIdentity& expect);
int32_t GetRASettingImpl(const void* record, int32_t size, int32_t id, void* buffer,
                         int32_t bufSize);
int32_t SetRASettingImpl(void* record, int32_t size, int32_t id, const void* value,
                         int32_t length);

}  // namespace api
