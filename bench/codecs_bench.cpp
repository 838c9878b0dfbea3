// MD5 and SHA-1 run beside libcrypto's own MD5 over the same input in the
// same run (BM_MD5_OpenSSL); `openssl speed md5 sha1` gives the same
// comparison for 16 KB blocks.
//
// Base64 and quoted-printable encoding and decoding, MD5 and SHA-1, each over
// 10 MB of mixed bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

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

void BM_MD5_OpenSSL(benchmark::State& state) {
  const std::string& in = Input();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    if (EVP_Digest(in.data(), in.size(), md, &len, EVP_md5(), nullptr) != 1)
      state.SkipWithError("no MD5 in libcrypto");
    benchmark::DoNotOptimize(md);
  }
  Finish(state);
}
BENCHMARK(BM_MD5_OpenSSL)->Unit(benchmark::kMillisecond);

// Many short digests (a login's CRAM-MD5 or DIGEST-MD5 answer): 64 bytes each.
void BM_MD5Short(benchmark::State& state) {
  const std::string in = Input().substr(0, 64);
  for (auto _ : state) benchmark::DoNotOptimize(core::MD5String(in, false));
}
BENCHMARK(BM_MD5Short);

void BM_MD5Short_OpenSSL(benchmark::State& state) {
  const std::string in = Input().substr(0, 64);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(in.data(), in.size(), md, &len, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(md);
  }
}
BENCHMARK(BM_MD5Short_OpenSSL);

void BM_SHA1(benchmark::State& state) {
  const std::string& in = Input();
  for (auto _ : state) benchmark::DoNotOptimize(core::SHA1String(in, false));
  Finish(state);
}
BENCHMARK(BM_SHA1)->Unit(benchmark::kMillisecond);

}  // namespace
