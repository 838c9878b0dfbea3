// The RFC 7208 test suite shipped with Debian's python3-spf, read through
// antispam/tests/spf_suite.py (run by the system's Python, which has
// python3-yaml) into cases with a table resolver per scenario. Used by the
// SPF tests and benchmark; uses no GoogleTest.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/dns.h"
#include "core/resolver.h"

namespace spfsuite {

inline constexpr const char* kSuite = "/usr/share/doc/python3-spf/rfc7208-tests.yml.gz";

// Starts at index 1 to skip the "=" that opens each field, then turns %XX into one byte: "=a%20b"
// gives "a b", and "=" alone gives an empty string. A percent sign without two characters after it
// is copied as it is; two that are not hex make stoi throw.
inline std::string Decode(const std::string& s) {
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on white space, so blanks inside a value must arrive as %20. The leading "=" keeps an
// empty value visible as a field, so later fields do not move up.
inline std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f;
  std::istringstream in(line);
  std::string w;
  while (in >> w) f.push_back(Decode(w));  // each field starts with "="
  return f;
}

// Gives -1 for a type not in the table; the reader below skips such plain records by testing for a
// code above zero.
inline int32_t TypeCode(const std::string& t) {
  static const std::map<std::string, int32_t> m = {
      {"A", core::kDnsA},     {"AAAA", core::kDnsAAAA}, {"MX", core::kDnsMX},
      {"PTR", core::kDnsPTR}, {"TXT", core::kDnsTXT},   {"CNAME", core::kDnsCNAME}};
  auto it = m.find(t);
  return it == m.end() ? -1 : it->second;
}

struct SuiteCase {
  std::string scenario, id, host, mailfrom, helo;
  std::vector<std::string> results;
  // Shared by the cases of one scenario, so its lookup count runs on from case to case.
  std::shared_ptr<core::TTableResolver> zone;
};

// The suite shipped with Debian's python3-spf, turned into a table by
// spf_suite.py (run by the system's Python, which has python3-yaml).
inline std::vector<SuiteCase> LoadSuite(std::string& error) {
  std::vector<SuiteCase> cases;
  const char* src = std::getenv("MA_SOURCE_DIR");
  if (!src) {
    error = "MA_SOURCE_DIR not set";
    return cases;
  }
  const std::string cmd = std::string("/usr/bin/python3 '") + src +
                          "/antispam/tests/spf_suite.py' "
                          + std::string(kSuite);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    error = "cannot run the suite reader";
    return cases;
  }
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
  // Cases read before the failure are still returned, so callers must look at the error before
  // using the list.
  if (pclose(p) != 0) error = "the suite reader failed";
  std::istringstream in(all);
  std::string line, scenario;
  std::shared_ptr<core::TTableResolver> zone;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = Fields(line);
    if (f.empty()) continue;
    // Starts a new table. The zone is null until the first such line, so it has to come before the
    // record lines of its scenario.
    if (f[0] == "S") {
      scenario = f.size() > 1 ? f[1] : "";
      zone = std::make_shared<core::TTableResolver>();
    } else if (f[0] == "N") {
      zone->AddName(f[1]);
    } else if (f[0] == "X") {
      zone->AddTimeout(f[1], 0);
    } else if (f[0] == "R") {
      const std::string& type = f[2];
      if (type.rfind("TIMEOUT-", 0) == 0) {
        // The type follows the 8 characters of the prefix: "TIMEOUT-A" registers a timeout for A.
        zone->AddTimeout(f[1], TypeCode(type.substr(8)));
      } else if (type == "MX" && f.size() > 4) {
        // The host is in field 4 for MX, one further along than the value of the other types.
        zone->Add(f[1], core::kDnsMX, f[4]);
      } else if (type == "TXT") {
        std::string joined;
        // The strings of one TXT record are joined with nothing between them, as SPF requires.
        for (size_t i = 3; i < f.size(); ++i) joined += f[i];
        zone->Add(f[1], core::kDnsTXT, joined);
      } else if (TypeCode(type) > 0 && f.size() > 3) {
        zone->Add(f[1], TypeCode(type), f[3]);
      }
    } else if (f[0] == "T" && f.size() >= 6) {
      // Fields 1 to 4 are id, host, mailfrom and helo. The rest are accepted results, at least one
      // given the size test.
      SuiteCase c{scenario, f[1], f[2], f[3], f[4], {f.begin() + 5, f.end()}, zone};
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

}  // namespace spfsuite
