// The record scrambler over one 2,848-byte account record, beside the plain
// byte-at-a-time rule it replaces (byte i XOR key[(offset + i) mod 16], the key
// read back through the scrambler itself), in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/accountrecord.h"
#include "core/scramble.h"

namespace {

constexpr int kRecord = static_cast<int>(core::kUserRecordSize);

void ByteAtATime(uint8_t* p, int len, int offset, const uint8_t (&key)[16]) {
  for (int i = 0; i < len; ++i)
    p[i] ^= key[(static_cast<unsigned>(i) + static_cast<unsigned>(offset)) % 16u];
}

void BM_ScrambleRecord(benchmark::State& state) {
  std::vector<uint8_t> rec(kRecord, 0x41);
  const int offset = static_cast<int>(state.range(0));
  for (auto _ : state) {
    core::ScrambleBuffer(rec.data(), kRecord, offset);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecord);
}
BENCHMARK(BM_ScrambleRecord)->Arg(0)->Arg(5);

void BM_ScrambleRecordByteAtATime(benchmark::State& state) {
  uint8_t key[16];
  for (int k = 0; k < 16; ++k) {
    key[k] = 0;
    core::ScrambleBuffer(&key[k], 1, k);
  }
  std::vector<uint8_t> rec(kRecord, 0x41);
  const int offset = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ByteAtATime(rec.data(), kRecord, offset, key);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecord);
}
BENCHMARK(BM_ScrambleRecordByteAtATime)->Arg(0)->Arg(5);

}  // namespace
