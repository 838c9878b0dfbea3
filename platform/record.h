// Fixed-size stored records: byte buffers with little-endian typed accessors
// at offsets. Stored files are read by other programs, so sizes, offsets and
// byte forms are exact; no C struct is ever laid over stored bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Non-owning view of a record held somewhere else (a caller's buffer, a
// slice of a larger record). All accessors check bounds: reads outside the
// record give 0 / "", writes outside it are ignored.
class RecordView {
 public:
  RecordView() = default;
  RecordView(uint8_t* data, size_t size) : data_(data), size_(size) {}
  RecordView(char* data, size_t size) : data_(reinterpret_cast<uint8_t*>(data)), size_(size) {}

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  RecordView Slice(size_t offset, size_t len) const;

  uint8_t U8(size_t off) const;
  int8_t I8(size_t off) const { return static_cast<int8_t>(U8(off)); }
  uint16_t U16(size_t off) const;
  int16_t I16(size_t off) const { return static_cast<int16_t>(U16(off)); }
  uint32_t U32(size_t off) const;
  int32_t I32(size_t off) const { return static_cast<int32_t>(U32(off)); }
  uint64_t U64(size_t off) const;
  int64_t I64(size_t off) const { return static_cast<int64_t>(U64(off)); }
  double F64(size_t off) const;
  bool Bool(size_t off) const { return U8(off) != 0; }

  void SetU8(size_t off, uint8_t v) const;
  void SetI8(size_t off, int8_t v) const { SetU8(off, static_cast<uint8_t>(v)); }
  void SetU16(size_t off, uint16_t v) const;
  void SetI16(size_t off, int16_t v) const { SetU16(off, static_cast<uint16_t>(v)); }
  void SetU32(size_t off, uint32_t v) const;
  void SetI32(size_t off, int32_t v) const { SetU32(off, static_cast<uint32_t>(v)); }
  void SetU64(size_t off, uint64_t v) const;
  void SetI64(size_t off, int64_t v) const { SetU64(off, static_cast<uint64_t>(v)); }
  void SetF64(size_t off, double v) const;
  void SetBool(size_t off, bool v) const { SetU8(off, v ? 1 : 0); }

  // Length-prefixed text of at most maxLen characters in maxLen + 1 bytes:
  // a length byte, then the characters. A stored length above maxLen is read
  // as maxLen. Writers cut longer texts; the bytes after the text are kept.
  std::string Text(size_t off, size_t maxLen) const;
  void SetText(size_t off, size_t maxLen, std::string_view s) const;

  // Zero-terminated text in a field of `size` bytes (the last byte is kept 0).
  std::string CText(size_t off, size_t size) const;
  void SetCText(size_t off, size_t size, std::string_view s) const;

  // Raw bytes.
  std::string Bytes(size_t off, size_t len) const;
  // The same bytes without a copy (valid while the record is); empty when
  // the range does not fit.
  std::string_view BytesView(size_t off, size_t len) const {
    return Fits(off, len) ? std::string_view(reinterpret_cast<const char*>(data_ + off), len)
                          : std::string_view();
  }
  void SetBytes(size_t off, std::string_view b) const;
  void Fill(size_t off, size_t len, uint8_t v) const;
  void Zero() const { Fill(0, size_, 0); }

 private:
  bool Fits(size_t off, size_t len) const { return off <= size_ && len <= size_ - off; }
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// An owning record of a fixed size, zero-filled on creation.
class Record : public RecordView {
 public:
  explicit Record(size_t size = 0) : buf_(size, 0) { Rebind(); }
  Record(const Record& o) : RecordView(), buf_(o.buf_) { Rebind(); }
  Record& operator=(const Record& o) {
    buf_ = o.buf_;
    Rebind();
    return *this;
  }
  Record(Record&& o) noexcept : RecordView(), buf_(std::move(o.buf_)) {
    Rebind();
    o.Rebind();
  }
  Record& operator=(Record&& o) noexcept {
    buf_ = std::move(o.buf_);
    Rebind();
    o.Rebind();
    return *this;
  }
  static Record FromBytes(std::string_view bytes, size_t size);  // cut or zero-padded
  std::string ToBytes() const { return std::string(buf_.begin(), buf_.end()); }
  void Resize(size_t size) {
    buf_.resize(size, 0);
    Rebind();
  }
  std::vector<uint8_t>& buffer() { return buf_; }
  bool operator==(const Record& o) const { return buf_ == o.buf_; }

 private:
  void Rebind() { static_cast<RecordView&>(*this) = RecordView(buf_.data(), buf_.size()); }
  std::vector<uint8_t> buf_;
};

// Field tables: settings and properties addressed by number are described as
// data, one row per number, instead of switch arms.
enum class FieldKind : uint8_t {
  U8,      // 1-byte unsigned integer
  Bool,    // 1 byte, 0 or 1
  I16,     // 2-byte signed
  U16,     // 2-byte unsigned
  I32,     // 4-byte signed
  U32,     // 4-byte unsigned
  F64,     // 8-byte double (also date-times)
  Text,    // length-prefixed text, `size` = max characters (size + 1 bytes)
  CText,   // zero-terminated text in `size` bytes
  Bytes,   // raw block of `size` bytes
  Bit,     // one bit: `size` is the bit number inside the byte at offset
};

struct FieldDef {
  int number;        // setting or property number
  uint32_t offset;   // byte offset inside the record
  FieldKind kind;
  uint32_t size;     // see FieldKind
};

// Bytes a field occupies in the record.
size_t FieldByteSize(const FieldDef& f);

// Looks a number up in a table (linear; tables are small or indexed by the
// caller). Returns nullptr when absent.
const FieldDef* FindField(const FieldDef* begin, const FieldDef* end, int number);

// A held copy written back over what is stored now: `current` (the record
// as stored, read under the lock of the write) with what the holder changed
// since it read `base` taken from `ours`. A field of `fields` that differs
// goes whole (a text or number is never a mix of two writers); other bytes,
// bit fields among them, bit by bit. Bytes past `current` stay ours; a base
// of another size than ours leaves ours as it is.
std::string MergeChangedFields(std::string_view ours, std::string_view base,
                               std::string_view current, const std::vector<FieldDef>& fields);

}  // namespace platform
