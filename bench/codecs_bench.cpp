// Compare the MD5 and SHA-1 figures with `openssl speed md5 sha1` on the same machine.
//
// Base64 and quoted-printable encoding and decoding, MD5 and SHA-1, each over
// 10 MB of mixed bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "core/codecs.h"
#include "core/digest.h"

namespace {

constexpr size_t kSize = 10 * 1024 * 1024;

// Mostly printable text with some 8-bit and control bytes, like mail bodies.
const std::string& Input() {
  static const std::string data = [] {
    std::string s(kSize, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < kSize; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      const uint32_t r = x % 100;
      s[i] = r < 85 ? static_cast<char>(' ' + x % 95) : r < 95 ? '\n' : static_cast<char>(x >> 24);
    }
    return s;
  }();
  return data;
}

void Finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

void BM_Base64Encode(benchmark::State& state) {
  const std::string& in = Input();
  for (auto _ : state) benchmark::DoNotOptimize(core::Base64Encode(in));
  Finish(state);
}
BENCHMARK(BM_Base64Encode)->Unit(benchmark::kMillisecond);

void BM_Base64Decode(benchmark::State& state) {
  const std::string enc = core::Base64Encode(Input());
  for (auto _ : state) benchmark::DoNotOptimize(core::Base64Decode(enc));
  Finish(state);
}
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond);

void BM_QuotedPrintableEncode(benchmark::State& state) {
  const std::string& in = Input();
  for (auto _ : state) benchmark::DoNotOptimize(core::QuotedPrintableEncode(in));
  Finish(state);
}
BENCHMARK(BM_QuotedPrintableEncode)->Unit(benchmark::kMillisecond);

void BM_QuotedPrintableDecode(benchmark::State& state) {
  const std::string enc = core::QuotedPrintableEncode(Input());
  for (auto _ : state) benchmark::DoNotOptimize(core::QuotedPrintableDecode(enc));
  Finish(state);
}
BENCHMARK(BM_QuotedPrintableDecode)->Unit(benchmark::kMillisecond);

void BM_MD5(benchmark::State& state) {
  const std::string& in = Input();
  for (auto _ : state) benchmark::DoNotOptimize(core::MD5String(in, false));
  Finish(state);
}
BENCHMARK(BM_MD5)->Unit(benchmark::kMillisecond);

void BM_SHA1(benchmark::State& state) {
  const std::string& in = Input();
  for (auto _ : state) benchmark::DoNotOptimize(core::SHA1String(in, false));
  Finish(state);
}
BENCHMARK(BM_SHA1)->Unit(benchmark::kMillisecond);

}  // namespace
