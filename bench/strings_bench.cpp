// Throughput of the text helpers that list-file readers call on every line,
// over a generated list of 100,000 lines, and the wildcard matcher on a mask
// that makes a plain recursive matcher take exponential time.
#include <benchmark/benchmark.h>

#include <string>

#include "core/strings.h"

namespace {

// A list file as the stores keep them: key = value; value lines, some with
// comments of the three kinds, some blank, CR LF line ends.
const std::string& ListFile() {
  static const std::string text = [] {
    std::string s;
    s.reserve(100000 * 64);
    for (int i = 0; i < 100000; ++i) {
      const std::string n = std::to_string(i);
      switch (i % 5) {
        case 0:
          s += "host" + n + ".example.com = 10.0." + std::to_string(i % 256) + ".1; allow";
          break;
        case 1:
          s += "user" + n + "@example.org = forward;keep # moved " + n;
          break;
        case 2:
          s += "  *.spam" + n + ".test = deny // from the report";
          break;
        case 3:
          s += "list" + n + " = a;b;c /* three */ ;d";
          break;
        default:
          s += "   ";
          break;
      }
      s += "\r\n";
    }
    return s;
  }();
  return text;
}

const core::TStringArray& Lines() {
  static const core::TStringArray lines = [] {
    core::TStringArray arr;
    core::SplitToArray(ListFile(), '\n', arr, false);
    return arr;
  }();
  return lines;
}

void BM_ExtractField(benchmark::State& state) {
  const auto& lines = Lines();
  for (auto _ : state) {
    size_t total = 0;
    for (const auto& line : lines) {
      std::string key = core::ExtractField(line, 0, '=');
      std::string value = core::ExtractField(line, 1, '=');
      std::string first = core::ExtractField(value, 0, ';');
      total += key.size() + first.size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_ExtractField)->Unit(benchmark::kMillisecond);

void BM_SplitToArrayWholeFile(benchmark::State& state) {
  const std::string& text = ListFile();
  core::TStringArray arr;
  for (auto _ : state) {
    core::SplitToArray(text, '\n', arr, true);
    benchmark::DoNotOptimize(arr.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SplitToArrayWholeFile)->Unit(benchmark::kMillisecond);

void BM_SplitToArrayPerLine(benchmark::State& state) {
  const auto& lines = Lines();
  core::TStringArray items;
  for (auto _ : state) {
    size_t total = 0;
    for (const auto& line : lines) {
      core::SplitToArray(line, ';', items, true);
      total += items.size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_SplitToArrayPerLine)->Unit(benchmark::kMillisecond);

void BM_StripComments(benchmark::State& state) {
  const auto& lines = Lines();
  for (auto _ : state) {
    size_t total = 0;
    for (const auto& line : lines) total += core::StripComments(line).size();
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_StripComments)->Unit(benchmark::kMillisecond);

// "*a*a*a*a*a*a*a*a*b" against a run of 'a' of the given length: no match.
void BM_MatchWildcardAdversarial(benchmark::State& state) {
  const std::string mask = "*a*a*a*a*a*a*a*a*b";
  const std::string text(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(core::MatchWildcard(text, mask));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MatchWildcardAdversarial)->Arg(32)->Arg(255)->Arg(100000);

// Typical list-file masks against an address.
void BM_MatchWildcardTypical(benchmark::State& state) {
  const std::string text = "someone@mail.example.com";
  const char* masks[] = {"*@*.example.com", "someone@*", "*.test", "s?meone@mail.example.com"};
  for (auto _ : state)
    for (const char* m : masks) benchmark::DoNotOptimize(core::MatchWildcard(text, m));
}
BENCHMARK(BM_MatchWildcardTypical);

}  // namespace
