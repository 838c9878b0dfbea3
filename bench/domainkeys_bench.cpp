// DomainKeys signatures and verifications per second: 4 KB and 1 MB
// messages, 1024- and 2048-bit keys made by `openssl genrsa`. The key record
// comes from a table through the lookup seam; the files live in a private
// temp folder. Beside each, in the same run, Mail::DKIM (Debian's
// libmail-dkim-perl, bench/dk_mail_dkim_rate.pl) on the same key and
// message (counters maildkim_*).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "antispam/domainkeys.h"
#include "core/mime.h"
#include "testsupport/slapd.h"

namespace {

// Makes the RSA keys and message files once in a private temp folder and hands them out through
// maps keyed by bit length or message size. The benchmarks read these maps with operator[], which
// would quietly add an empty string for a key not prepared here, so their arguments must stay
// within the values looped over below.
struct Fixture {
  std::string dir;
  std::map<int, std::string> privPem, pubBare;
  std::map<size_t, std::string> messages;  // by size
  std::map<int, std::string> privFile;
  Fixture() {
    char tmpl[] = "/tmp/ma-dkbench-XXXXXX";
    dir = mkdtemp(tmpl);
    for (int bits : {1024, 2048}) {
      const std::string pem = dir + "/k" + std::to_string(bits) + ".pem";
      const std::string pub = dir + "/k" + std::to_string(bits) + ".pub";
      std::string out;
      testsupport::RunProgram({"openssl", "genrsa", "-traditional", "-out", pem,
                               std::to_string(bits)},
                              out);
      testsupport::RunProgram({"openssl", "rsa", "-in", pem, "-pubout", "-out", pub}, out);
      privPem[bits] = Read(pem);
      privFile[bits] = pem;
      std::string bare;
      std::ifstream f(pub);
      // Drops the BEGIN and END lines and joins the rest, since the p= tag of a key record takes
      // the base64 text as one unbroken run.
      for (std::string line; std::getline(f, line);)
        if (line.rfind("-----", 0) != 0) bare += line;
      pubBare[bits] = bare;
    }
    for (size_t size : {size_t(4096), size_t(1) << 20}) {
      // Whole lines are added until the size is reached, so a message can run a little over: 69
      // header bytes and 76 lines of 53 bytes make 4097 for the 4096 entry.
      std::string m = "From: Bench <bench@example.com>\r\nTo: x@example.org\r\nSubject: load\r\n\r\n";
      while (m.size() < size) m += "The quick brown fox jumps over the lazy dog, again.\r\n";
      const std::string file = dir + "/m" + std::to_string(size) + ".eml";
      std::ofstream(file, std::ios::binary) << m;
      // The map holds the file's path, not its text; the temporary stream above has already closed
      // the file.
      messages[size] = file;
    }
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
};

Fixture& Fx() {
  static Fixture f;
  return f;
}

// Mail::DKIM's signatures and verifications per second for a key and
// message size, measured once.
std::pair<double, double> MailDkimRates(int bits, size_t size) {
  // The benchmark library may call a benchmark function several times while it settles the
  // iteration count, so the result is kept per key and size. The map has no lock, which relies on
  // these benchmarks running on one thread.
  static std::map<std::pair<int, size_t>, std::pair<double, double>> rates;
  auto it = rates.find({bits, size});
  if (it != rates.end()) return it->second;
  Fixture& f = Fx();
  const char* src = std::getenv("MA_SOURCE_DIR");
  const std::string cmd = "/usr/bin/perl '" + std::string(src ? src : MA_BENCH_SOURCE_DIR) +
                          "/bench/dk_mail_dkim_rate.pl' '" + f.privFile[bits] + "' '" +
                          f.pubBare[bits] + "' '" + f.messages[size] + "' 1";
  std::pair<double, double> r{0, 0};
  if (FILE* p = popen(cmd.c_str(), "r")) {
    // The script must print signatures first and verifications second. One number alone is dropped
    // too, and the zeros are then kept like a real result and not measured again.
    if (std::fscanf(p, "%lf %lf", &r.first, &r.second) != 2) r = {0, 0};
    pclose(p);
  }
  rates[{bits, size}] = r;
  return r;
}

void BM_Sign(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  Fixture& f = Fx();
  for (auto _ : state) {
    // Starts empty in each pass, so a path left by an earlier pass cannot hide a failed signing.
    std::string signedFile;
    antispam::SignDomainKey(f.messages[size], "sel", "example.com", signedFile, true, "", 0, 0,
                            f.privPem[bits]);
    if (signedFile.empty()) state.SkipWithError("nothing signed");
  }
  state.counters["signatures/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Fetched after the loop, so the Perl run stays outside the measured time. It is already a rate,
  // hence a plain number without kIsRate.
  state.counters["maildkim_signatures/s"] = MailDkimRates(bits, size).first;
}

void BM_Verify(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  Fixture& f = Fx();
  const std::string record = "k=rsa; p=" + f.pubBare[bits];
  // Answers any name with the same record. The lambda owns a copy of the text because it stays
  // installed after this function returns.
  antispam::SetDomainKeyLookup([record](const std::string&) { return record + "\r\n"; });
  // Signing and reading the header happen once, ahead of the loop, which times the check alone.
  std::string signedFile;
  antispam::SignDomainKey(f.messages[size], "sel", "example.com", signedFile, true, "", 0, 0,
                          f.privPem[bits]);
  const std::string value = core::GetFileHeader(signedFile, "DomainKey-Signature:");
  for (auto _ : state) {
    if (antispam::VerifyDomainKey(signedFile, value, true) != antispam::kDKVerified)
      state.SkipWithError("not verified");
  }
  state.counters["verifications/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["maildkim_verifications/s"] = MailDkimRates(bits, size).second;
}

// A key record with a 4096-bit exponent under a 2048-bit modulus (the cost
// of an unchecked key is one modular exponentiation with that exponent):
// refused without that work.
void BM_CheckHugeExponent(benchmark::State& state) {
  antispam::TRSAKey key;
  antispam::LoadRSAPublicKey(Fx().pubBare[2048], key, true, true);
  // 512 bytes with every bit set give the 4096-bit exponent, twice the length of the modulus.
  key.e = std::string(512, '\xff');
  const std::string digest(20, 'd');
  const std::string signature(key.n.size(), '\x01');
  for (auto _ : state) benchmark::DoNotOptimize(antispam::DomainKeyCheck(key, signature, digest));
}
BENCHMARK(BM_CheckHugeExponent)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_Sign)->ArgsProduct({{1024, 2048}, {4096, 1 << 20}})->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Verify)->ArgsProduct({{1024, 2048}, {4096, 1 << 20}})->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
