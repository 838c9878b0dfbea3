/*
 * Reads and writes numbers, text and raw blocks at byte offsets, low byte first whatever the
 * host's own byte order. A numeric accessor asks Fits about its full width first, so a number
 * straddling the end is neither read nor written in part. Setters are const because they change
 * the viewed bytes, not the view. FieldByteSize turns a table row into a byte range, which
 * MergeChangedFields uses to combine two writers' versions of one record.
 */
#include "platform/record.h"

#include <algorithm>

namespace platform {

// The slice shares these bytes, so writes through it change this record. A range that does not fit
// gives an empty view, whose reads then give 0 or "".
RecordView RecordView::Slice(size_t offset, size_t len) const {
  if (!Fits(offset, len)) return RecordView();
  return RecordView(data_ + offset, len);
}

uint8_t RecordView::U8(size_t off) const { return Fits(off, 1) ? data_[off] : 0; }

uint16_t RecordView::U16(size_t off) const {
  if (!Fits(off, 2)) return 0;
  return static_cast<uint16_t>(data_[off] | (data_[off + 1] << 8));
}

uint32_t RecordView::U32(size_t off) const {
  if (!Fits(off, 4)) return 0;
  return static_cast<uint32_t>(data_[off]) | (static_cast<uint32_t>(data_[off + 1]) << 8) |
         (static_cast<uint32_t>(data_[off + 2]) << 16) | (static_cast<uint32_t>(data_[off + 3]) << 24);
}

uint64_t RecordView::U64(size_t off) const {
  if (!Fits(off, 8)) return 0;
  return static_cast<uint64_t>(U32(off)) | (static_cast<uint64_t>(U32(off + 4)) << 32);
}

double RecordView::F64(size_t off) const {
  uint64_t b = U64(off);
  double d;
  // Copies the bit pattern instead of converting the value; a pointer cast would break the
  // aliasing rules.
  std::memcpy(&d, &b, 8);
  return d;
}

void RecordView::SetU8(size_t off, uint8_t v) const {
  if (Fits(off, 1)) data_[off] = v;
}
void RecordView::SetU16(size_t off, uint16_t v) const {
  if (!Fits(off, 2)) return;
  data_[off] = static_cast<uint8_t>(v);
  data_[off + 1] = static_cast<uint8_t>(v >> 8);
}
void RecordView::SetU32(size_t off, uint32_t v) const {
  if (!Fits(off, 4)) return;
  for (int i = 0; i < 4; ++i) data_[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
void RecordView::SetU64(size_t off, uint64_t v) const {
  if (!Fits(off, 8)) return;
  for (int i = 0; i < 8; ++i) data_[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
void RecordView::SetF64(size_t off, double v) const {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  SetU64(off, b);
}

std::string RecordView::Text(size_t off, size_t maxLen) const {
  if (!Fits(off, 1)) return {};
  size_t n = std::min<size_t>(data_[off], maxLen);
  // The length byte may claim more than the record holds: at offset 4 of a 10-byte record at most
  // 10 - 4 - 1 = 5 characters are read. The Fits check keeps this subtraction from wrapping.
  n = std::min(n, size_ - off - 1);
  return std::string(reinterpret_cast<const char*>(data_ + off + 1), n);
}

void RecordView::SetText(size_t off, size_t maxLen, std::string_view s) const {
  // The whole field must fit, so even a short text is dropped when its field would run past the
  // end.
  if (!Fits(off, maxLen + 1)) return;
  // One length byte counts to 255 at most, whatever maxLen allows.
  size_t n = std::min({s.size(), maxLen, static_cast<size_t>(255)});
  data_[off] = static_cast<uint8_t>(n);
  if (n) std::memcpy(data_ + off + 1, s.data(), n);
}

std::string RecordView::CText(size_t off, size_t size) const {
  if (!Fits(off, size)) return {};
  const char* p = reinterpret_cast<const char*>(data_ + off);
  size_t n = 0;
  while (n < size && p[n] != 0) ++n;
  return std::string(p, n);
}

void RecordView::SetCText(size_t off, size_t size, std::string_view s) const {
  // Size 0 is refused first, since size - 1 below would wrap.
  if (size == 0 || !Fits(off, size)) return;
  size_t n = std::min(s.size(), size - 1);
  std::memcpy(data_ + off, s.data(), n);
  std::memset(data_ + off + n, 0, size - n);
}

std::string RecordView::Bytes(size_t off, size_t len) const {
  if (!Fits(off, len)) return {};
  return std::string(reinterpret_cast<const char*>(data_ + off), len);
}

void RecordView::SetBytes(size_t off, std::string_view b) const {
  if (!Fits(off, b.size())) return;
  if (!b.empty()) std::memcpy(data_ + off, b.data(), b.size());
}

void RecordView::Fill(size_t off, size_t len, uint8_t v) const {
  if (!Fits(off, len)) return;
  if (len) std::memset(data_ + off, v, len);
}

Record Record::FromBytes(std::string_view bytes, size_t size) {
  Record r(size);
  std::memcpy(r.buffer().data(), bytes.data(), std::min(size, bytes.size()));
  return r;
}

size_t FieldByteSize(const FieldDef& f) {
  switch (f.kind) {
    case FieldKind::U8:
    case FieldKind::Bool:
    // For a bit, size is its number within the byte, not a length.
    case FieldKind::Bit:
      return 1;
    case FieldKind::I16:
    case FieldKind::U16:
      return 2;
    case FieldKind::I32:
    case FieldKind::U32:
      return 4;
    case FieldKind::F64:
      return 8;
    case FieldKind::Text:
      return f.size + 1;
    case FieldKind::CText:
    case FieldKind::Bytes:
      return f.size;
  }
  return 0;
}

const FieldDef* FindField(const FieldDef* begin, const FieldDef* end, int number) {
  for (const FieldDef* p = begin; p != end; ++p)
    if (p->number == number) return p;
  return nullptr;
}

}  // namespace platform

namespace platform {

std::string MergeChangedFields(std::string_view ours, std::string_view base,
                               std::string_view current, const std::vector<FieldDef>& fields) {
  std::string out(ours);
  if (base.size() != ours.size()) return out;
  const size_t common = std::min(current.size(), ours.size());
  for (size_t i = 0; i < common; ++i) {
    const auto o = static_cast<uint8_t>(ours[i]), b = static_cast<uint8_t>(base[i]),
               c = static_cast<uint8_t>(current[i]);
    const uint8_t changed = o ^ b;
    // Bits we changed come from ours, the rest from current: base 0x05, ours 0x07, current 0x0C
    // gives changed 0x02 and result 0x0E.
    out[i] = static_cast<char>((c & ~changed) | (o & changed));
  }
  for (const FieldDef& def : fields) {
    // Copying the whole byte would undo another writer's change to a neighbouring bit.
    if (def.kind == FieldKind::Bit) continue;
    const size_t from = def.offset;
    const size_t to = std::min(ours.size(), from + FieldByteSize(def));
    // Bitwise merging can invent numbers: base 0x00FF, ours 0x0100 and current 0x0200 would give
    // 0x0300, so a changed field is copied whole. The from >= to test also keeps substr from
    // throwing for a field past the end.
    if (from >= to || ours.substr(from, to - from) == base.substr(from, to - from)) continue;
    out.replace(from, to - from, ours.substr(from, to - from));
  }
  return out;
}

}  // namespace platform
