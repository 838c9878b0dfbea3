// How values travel in the caller buffers of the flat exports, and the
// compressed text form of a whole record.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace api {

// Result codes of the flat exports.
enum : int32_t {
  kOk = 0,
  kFailed = -1,
  kTooSmall = -3,
  kNotLoadable = -4,
  kNotInitialised = -5,
};

// ---- reads: value -> caller buffer; result = bytes written or -3 ----
// Text without terminator; -3 (nothing written) when longer than size.
int32_t StringToBuffer(std::string_view s, void* buffer, int32_t size);
// One byte as stored; -3 when size <= 0.
int32_t ByteToBuffer(uint8_t b, void* buffer, int32_t size);
// Low min(size, 4) bytes, little-endian; -3 when size <= 0.
int32_t IntToBuffer(uint32_t v, void* buffer, int32_t size);
// 8 bytes (a double or a 64-bit value); -3 when size < 8.
int32_t Int64ToBuffer(uint64_t v, void* buffer, int32_t size);
int32_t DoubleToBuffer(double v, void* buffer, int32_t size);
// A raw block of n bytes; -3 when size < n.
int32_t BlockToBuffer(const void* data, int32_t n, void* buffer, int32_t size);

// ---- writes: caller value -> field ----
// The bytes, then characters of code 0..32 removed from both ends.
std::string BufferToString(const void* value, int32_t length);
// Length 2 / 4: non-zero test of the 16/32-bit value; other lengths: the
// first byte unchanged (so a byte 2 stays 2). Length < 1 gives 0.
uint8_t BufferToBool(const void* value, int32_t length);
// First min(length, 4) bytes as unsigned little-endian; length <= 0 gives 0.
uint32_t BufferToInt(const void* value, int32_t length);
// 8 bytes; -3.0 when length < 8.
double BufferToDouble(const void* value, int32_t length);

// ---- whole records ----
// zlib (deflate, zlib stream, default level) then Base64, no line breaks.
std::string RecordToText(const void* record, int32_t size);
// Base64-decode (characters outside the alphabet skipped), inflate, copy
// min(size, inflated length) bytes over the start of the record. Corrupt
// text (bad zlib data, or a stream that ends early) is rejected: false,
// and the record is left unchanged. An empty text changes nothing and
// counts as success.
bool TextToRecord(std::string_view text, void* record, int32_t size);
// Compresses or inflates in place. Inflating stops at the first error;
// the result tells whether the whole stream was read without one. With
// maxOut above 0 inflating also stops once maxOut bytes came out (the rest
// of the stream is not read; the result is then true), so a small text that
// inflates to gigabytes costs no more than the record it fills.
bool CompressString(std::string& data, bool inflate, size_t maxOut = 0);

}  // namespace api
