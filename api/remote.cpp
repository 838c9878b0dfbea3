/*
 * Moves remote-account records between the store and a caller's buffer, and reads or changes
 * single properties inside such a buffer. Loading, saving and deleting go through the store
 * functions. The property calls look the number up in one table and touch just the caller's
 * record, so a changed property reaches the store once the caller saves that record. Each call
 * checks the initialised flag first, directly or through the function it forwards to, and a record
 * buffer's size next.
 */
#include "api/remote.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "api/buffers.h"
#include "api/schedules.h"
#include "api/state.h"
#include "store/remote.h"

namespace api {

using platform::FieldDef;
using platform::FieldKind;
using platform::RecordView;

namespace {
constexpr int32_t kRecordSize = static_cast<int32_t>(store::kRemoteAccountSize);
}  // namespace

// Rows run by number, not by offset: 245 sits at 1050, before 231. A Text size leaves out the
// length byte in front, so 224 fills bytes 0 to 63 and 225 starts at 64. Row 246 ends where 226
// begins (256 + 284 = 540). Row 248 overlaps the others, so writing it can change them too.
const FieldDef kRemoteAccountFields[] = {
    {224, 0, FieldKind::Text, 63},
    {225, 64, FieldKind::Text, 191},
    {226, 540, FieldKind::Text, 255},
    {227, 796, FieldKind::Text, 127},
    {228, 924, FieldKind::Bool, 1},
    {229, 925, FieldKind::Text, 63},
    {230, 989, FieldKind::Text, 60},
    {231, 1051, FieldKind::Bool, 1},
    {232, 1052, FieldKind::Bool, 1},
    {233, 1053, FieldKind::Bool, 1},
    {234, 1054, FieldKind::Text, 127},
    {235, 1182, FieldKind::Text, 63},
    {236, 1270, FieldKind::Bool, 1},
    {237, 1271, FieldKind::Bool, 1},
    {238, 1272, FieldKind::Bool, 1},
    {239, 1273, FieldKind::Bool, 1},
    {240, 1274, FieldKind::U16, 2},
    {241, 1276, FieldKind::U16, 2},
    {242, 1310, FieldKind::Bool, 1},
    {243, 1311, FieldKind::Bool, 1},
    {244, 1312, FieldKind::Text, 255},
    {245, 1050, FieldKind::Bool, 1},
    {246, 256, FieldKind::Bytes, kScheduleRecordSize},
    {247, 1269, FieldKind::U8, 1},
    // The whole record, as compressed text.
    {248, 0, FieldKind::Bytes, store::kRemoteAccountSize},
};
const size_t kRemoteAccountFieldCount = sizeof kRemoteAccountFields / sizeof kRemoteAccountFields[0];

namespace {

const FieldDef* FindRAField(int32_t id) {
  return platform::FindField(kRemoteAccountFields, kRemoteAccountFields + kRemoteAccountFieldCount,
                             id);
}

// Rows 246 and 248 are both of kind Bytes, so the size alone decides between a raw block and the
// text form.
bool IsWholeRecord(const FieldDef& f) {
  return f.kind == FieldKind::Bytes && f.size == store::kRemoteAccountSize;
}

}  // namespace

int32_t GetRACountImpl() {
  if (!State().initialised) return kNotInitialised;
  platform::Record scratch(store::kRemoteAccountSize);
  // Reading record 0 is just the way to get the count; the scratch contents are dropped.
  return store::ReadRemoteAccount(scratch, 0);
}

int32_t LoadRAImpl(int32_t index, void* buffer, int32_t size) {
  if (!State().initialised) return kNotInitialised;
  // The comparison is signed, so a negative size is refused as well.
  if (size < kRecordSize || !buffer) return kTooSmall;
  platform::Record rec(store::kRemoteAccountSize);
  int32_t count = store::ReadRemoteAccount(rec, index);
  // The index can be judged only after the read, because the read supplies the count. With 3
  // records, 0 to 2 pass and 3 fails. The local record keeps the caller's buffer untouched until
  // then.
  if (count <= 0 || index < 0 || index >= count) return kFailed;
  std::memcpy(buffer, rec.data(), store::kRemoteAccountSize);
  return kRecordSize;
}

int32_t SaveRAExpecting(int32_t index, const void* buffer, int32_t size,
                        const store::RemoteAccountIdentity* expect, int32_t* written) {
  if (!State().initialised) return kNotInitialised;
  if (size < kRecordSize || !buffer) return kTooSmall;
  platform::Record rec(store::kRemoteAccountSize);
  std::memcpy(rec.data(), buffer, store::kRemoteAccountSize);
  return store::WriteRemoteAccount(rec, index, expect, written) ? kOk : kFailed;
}

int32_t SaveRAImpl(int32_t index, const void* buffer, int32_t size) {
  return SaveRAExpecting(index, buffer, size, nullptr, nullptr);
}

// Index -1 asks for an append; the checks and the copy are those of a save.
int32_t AddRAImpl(const void* buffer, int32_t size) { return SaveRAImpl(-1, buffer, size); }

int32_t DeleteRAImpl(int32_t index) {
  if (!State().initialised) return kNotInitialised;
  return store::DeleteRemoteAccount(index) ? kOk : kFailed;
}

int32_t DeleteRAExpecting(int32_t index, const store::RemoteAccountIdentity& expect) {
  if (!State().initialised) return kNotInitialised;
  return store::DeleteRemoteAccount(index, &expect) ? kOk : kFailed;
}

int32_t GetRASettingImpl(const void* record, int32_t size, int32_t id, void* buffer,
                         int32_t bufSize) {
  if (!State().initialised) return kNotInitialised;
  if (size < kRecordSize || !record) return kTooSmall;
  const FieldDef* f = FindRAField(id);
  if (!f) return kFailed;
  // Checked after the number, so an unknown number with a null buffer gives kFailed, not
  // kTooSmall.
  if (!buffer) return kTooSmall;
  // Read only; the view never writes.
  RecordView r(static_cast<uint8_t*>(const_cast<void*>(record)), store::kRemoteAccountSize);
  switch (f->kind) {
    case FieldKind::Text: return StringToBuffer(r.Text(f->offset, f->size), buffer, bufSize);
    case FieldKind::Bool: return ByteToBuffer(r.U8(f->offset), buffer, bufSize);
    case FieldKind::U8: return IntToBuffer(r.U8(f->offset), buffer, bufSize);
    case FieldKind::U16: return IntToBuffer(r.U16(f->offset), buffer, bufSize);
    case FieldKind::Bytes:
      if (IsWholeRecord(*f))
        return StringToBuffer(RecordToText(r.data(), kRecordSize), buffer, bufSize);
      return BlockToBuffer(r.data() + f->offset, static_cast<int32_t>(f->size), buffer, bufSize);
    default: return kFailed;
  }
}

int32_t SetRASettingImpl(void* record, int32_t size, int32_t id, const void* value,
                         int32_t length) {
  if (!State().initialised) return kNotInitialised;
  if (size < kRecordSize || !record) return kTooSmall;
  const FieldDef* f = FindRAField(id);
  if (!f) return kFailed;
  RecordView r(static_cast<uint8_t*>(record), store::kRemoteAccountSize);
  switch (f->kind) {
    case FieldKind::Text: r.SetText(f->offset, f->size, BufferToString(value, length)); break;
    case FieldKind::Bool: r.SetU8(f->offset, BufferToBool(value, length)); break;
    // The cast keeps the low 8 bits: 300 is stored as 44.
    case FieldKind::U8: r.SetU8(f->offset, static_cast<uint8_t>(BufferToInt(value, length))); break;
    case FieldKind::U16:
      r.SetU16(f->offset, static_cast<uint16_t>(BufferToInt(value, length)));
      break;
    case FieldKind::Bytes:
      if (IsWholeRecord(*f)) {
        // Corrupt text is refused and leaves the record as it was.
        if (!TextToRecord(BufferToString(value, length), r.data(), kRecordSize)) return kFailed;
      } else if (value && length > 0) {
        // The first min(length, size) bytes; a negative length copies nothing.
        size_t n = std::min(static_cast<size_t>(length), static_cast<size_t>(f->size));
        // A short value replaces just the front of the schedule: 4 bytes change record offsets 256
        // to 259 and leave the other 280 alone. A null or empty value changes nothing and still
        // returns kOk.
        std::memcpy(r.data() + f->offset, value, n);
      }
      break;
    default: return kFailed;
  }
  return kOk;
}

}  // namespace api
