// Sender policy checks per second with answers from a table, for records
// that need 0, 3 and 10 lookups. Beside each, in the same run, the Python
// SPF library (Debian's python3-spf) checks the same record with its DNS
// lookup replaced by the same table (counter "pyspf_checks_per_s").
// BM_SpfSuite runs every check of the RFC 7208 suite on its own zones, and
// python3-spf the same checks (antispam/tests/spf_pyspf.py); MA_SOURCE_DIR
// names the source folder (default: the one this was built from).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <unistd.h>
#include <string>
#include <vector>

#include "antispam/spf.h"
#include "antispam/tests/spf_suite.h"
#include "core/resolver.h"

namespace {

struct Record {
  std::string txt;
  std::vector<std::string> hosts;  // names with A 198.51.100.1
};

Record Case(int lookups) {
  Record r;
  if (lookups == 0) {
    r.txt = "v=spf1 ip4:198.51.100.0/24 ip6:2001:db8::/32 -all";
  } else if (lookups == 3) {
    r.txt = "v=spf1 a:h1.example.com mx:example.com include:inc.example.com -all";
    r.hosts = {"h1.example.com", "mail.example.com"};
  } else {
    r.txt = "v=spf1";
    for (int i = 1; i <= 10; ++i) {
      r.txt += " a:h" + std::to_string(i) + ".example.com";
      r.hosts.push_back("h" + std::to_string(i) + ".example.com");
    }
    r.txt += " -all";
  }
  return r;
}

core::TTableResolver Table(const Record& r) {
  core::TTableResolver t;
  t.Add("example.com", core::kDnsTXT, r.txt);
  t.Add("example.com", core::kDnsMX, "mail.example.com");
  t.Add("inc.example.com", core::kDnsTXT, "v=spf1 ip4:10.0.0.0/8 -all");
  for (const std::string& h : r.hosts) t.Add(h, core::kDnsA, "198.51.100.1");
  return t;
}

// The Python library's rate for the same record and table; 0 when it cannot run.
double PySpfRate(const Record& r) {
  std::string hosts;
  for (const std::string& h : r.hosts) hosts += "'" + h + "',";
  const std::string script =
      "import spf, time\n"
      "z = {('example.com','TXT'): [(('example.com','TXT'), (b'" + r.txt + "',))],\n"
      "     ('example.com','MX'): [(('example.com','MX'), (10,'mail.example.com'))],\n"
      "     ('inc.example.com','TXT'): [(('inc.example.com','TXT'), (b'v=spf1 ip4:10.0.0.0/8 -all',))]}\n"
      "for h in [" + hosts + "]: z[(h,'A')] = [((h,'A'), '198.51.100.1')]\n"
      "spf.DNSLookup = lambda name, qtype, strict=True, timeout=None, level=0: "
      "z.get((name.lower(), qtype), [])\n"
      "n = 0; t0 = time.perf_counter()\n"
      "while time.perf_counter() - t0 < 0.5:\n"
      "    spf.check2('192.0.2.1', 'user@example.com', 'helo.example.com'); n += 1\n"
      "print(n / (time.perf_counter() - t0))\n";
  const std::string path = "/tmp/spf_bench_" + std::to_string(getpid()) + ".py";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(script.c_str(), f);
    std::fclose(f);
  } else {
    return 0;
  }
  double rate = 0;
  if (FILE* p = popen(("/usr/bin/python3 " + path).c_str(), "r")) {
    if (std::fscanf(p, "%lf", &rate) != 1) rate = 0;
    pclose(p);
  }
  std::remove(path.c_str());
  return rate;
}

void BM_CheckSPF(benchmark::State& state) {
  const Record r = Case(static_cast<int>(state.range(0)));
  core::TTableResolver table = Table(r);
  for (auto _ : state)
    benchmark::DoNotOptimize(antispam::CheckSPF("192.0.2.1", "user@example.com", "helo.example.com", table));
  state.SetItemsProcessed(state.iterations());
  state.counters["checks_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
  static std::map<int64_t, double> pyRates;  // measured once per record
  if (!pyRates.count(state.range(0))) pyRates[state.range(0)] = PySpfRate(r);
  state.counters["pyspf_checks_per_s"] = pyRates[state.range(0)];
}
BENCHMARK(BM_CheckSPF)->Arg(0)->Arg(3)->Arg(10);

std::string SourceDir() {
  const char* d = std::getenv("MA_SOURCE_DIR");
  return d ? d : MA_BENCH_SOURCE_DIR;
}

void BM_SpfSuite(benchmark::State& state) {
  ::setenv("MA_SOURCE_DIR", SourceDir().c_str(), 0);
  std::string error;
  static const std::vector<spfsuite::SuiteCase> cases = spfsuite::LoadSuite(error);
  if (cases.empty()) {
    state.SkipWithError(("suite: " + error).c_str());
    return;
  }
  size_t checks = 0;
  for (auto _ : state) {
    for (const spfsuite::SuiteCase& c : cases)
      benchmark::DoNotOptimize(antispam::CheckSPF(c.host, c.mailfrom, c.helo, *c.zone));
    checks += cases.size();
  }
  state.counters["checks_per_s"] =
      benchmark::Counter(static_cast<double>(checks), benchmark::Counter::kIsRate);
  static double pyRate = -1;
  if (pyRate < 0) {
    pyRate = 0;
    const std::string cmd = "/usr/bin/python3 '" + SourceDir() + "/antispam/tests/spf_pyspf.py' " +
                            spfsuite::kSuite + " 2";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      if (std::fscanf(p, "%lf", &pyRate) != 1) pyRate = 0;
      pclose(p);
    }
  }
  state.counters["pyspf_checks_per_s"] = pyRate;
}
BENCHMARK(BM_SpfSuite)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
