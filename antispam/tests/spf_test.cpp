#include "antispam/spf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/dns.h"
#include "core/resolver.h"

namespace antispam {
namespace {

const std::map<std::string, uint8_t>& ResultCodes() {
  static const std::map<std::string, uint8_t> m = {
      {"pass", kSpfPass},         {"fail", kSpfFail},       {"softfail", kSpfSoftFail},
      {"neutral", kSpfNeutral},   {"none", kSpfNone},       {"temperror", kSpfTempError},
      {"permerror", kSpfPermError}};
  return m;
}

std::string Decode(const std::string& s) {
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

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f;
  std::istringstream in(line);
  std::string w;
  while (in >> w) f.push_back(Decode(w));  // each field starts with "="
  return f;
}

int32_t TypeCode(const std::string& t) {
  static const std::map<std::string, int32_t> m = {
      {"A", core::kDnsA},     {"AAAA", core::kDnsAAAA}, {"MX", core::kDnsMX},
      {"PTR", core::kDnsPTR}, {"TXT", core::kDnsTXT},   {"CNAME", core::kDnsCNAME}};
  auto it = m.find(t);
  return it == m.end() ? -1 : it->second;
}

struct SuiteCase {
  std::string scenario, id, host, mailfrom, helo;
  std::vector<std::string> results;
  std::shared_ptr<core::TTableResolver> zone;
};

// The suite shipped with Debian's python3-spf, turned into a table by
// spf_suite.py (run by the system's Python, which has python3-yaml).
std::vector<SuiteCase> LoadSuite(std::string& error) {
  std::vector<SuiteCase> cases;
  const char* src = std::getenv("MA_SOURCE_DIR");
  if (!src) {
    error = "MA_SOURCE_DIR not set";
    return cases;
  }
  const std::string cmd = std::string("/usr/bin/python3 '") + src +
                          "/antispam/tests/spf_suite.py' "
                          "/usr/share/doc/python3-spf/rfc7208-tests.yml.gz";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    error = "cannot run the suite reader";
    return cases;
  }
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
  if (pclose(p) != 0) error = "the suite reader failed";
  std::istringstream in(all);
  std::string line, scenario;
  std::shared_ptr<core::TTableResolver> zone;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = Fields(line);
    if (f.empty()) continue;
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
        zone->AddTimeout(f[1], TypeCode(type.substr(8)));
      } else if (type == "MX" && f.size() > 4) {
        zone->Add(f[1], core::kDnsMX, f[4]);
      } else if (type == "TXT") {
        std::string joined;
        for (size_t i = 3; i < f.size(); ++i) joined += f[i];
        zone->Add(f[1], core::kDnsTXT, joined);
      } else if (TypeCode(type) > 0 && f.size() > 3) {
        zone->Add(f[1], TypeCode(type), f[3]);
      }
    } else if (f[0] == "T" && f.size() >= 6) {
      SuiteCase c{scenario, f[1], f[2], f[3], f[4], {f.begin() + 5, f.end()}, zone};
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

TEST(SpfSuite, EveryTestGivesItsListedResult) {
  std::string error;
  const std::vector<SuiteCase> cases = LoadSuite(error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(cases.size(), 203u);
  int failures = 0;
  for (const SuiteCase& c : cases) {
    const uint8_t got = CheckSPF(c.host, c.mailfrom, c.helo, *c.zone);
    bool ok = false;
    std::string want;
    for (const std::string& r : c.results) {
      auto it = ResultCodes().find(r);
      ASSERT_NE(it, ResultCodes().end()) << r;
      ok = ok || it->second == got;
      want += r + " ";
    }
    if (!ok) {
      ++failures;
      ADD_FAILURE() << c.scenario << " / " << c.id << ": got " << int(got) << ", want " << want;
    }
  }
  EXPECT_EQ(failures, 0);
}

// The examples of RFC 7208 section 7.4.
TEST(SpfMacros, ExpandAsTheRfcExamples) {
  struct Case {
    const char* ip;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"192.0.2.3", "%{s}", "strong-bad@email.example.com"},
      {"192.0.2.3", "%{o}", "email.example.com"},
      {"192.0.2.3", "%{d}", "email.example.com"},
      {"192.0.2.3", "%{d4}", "email.example.com"},
      {"192.0.2.3", "%{d3}", "email.example.com"},
      {"192.0.2.3", "%{d2}", "example.com"},
      {"192.0.2.3", "%{d1}", "com"},
      {"192.0.2.3", "%{dr}", "com.example.email"},
      {"192.0.2.3", "%{d2r}", "example.email"},
      {"192.0.2.3", "%{l}", "strong-bad"},
      {"192.0.2.3", "%{l-}", "strong.bad"},
      {"192.0.2.3", "%{lr}", "strong-bad"},
      {"192.0.2.3", "%{lr-}", "bad.strong"},
      {"192.0.2.3", "%{l1r-}", "strong"},
      {"192.0.2.3", "%{ir}.%{v}._spf.%{d2}", "3.2.0.192.in-addr._spf.example.com"},
      {"192.0.2.3", "%{lr-}.lp._spf.%{d2}", "bad.strong.lp._spf.example.com"},
      {"192.0.2.3", "%{lr-}.lp.%{ir}.%{v}._spf.%{d2}",
       "bad.strong.lp.3.2.0.192.in-addr._spf.example.com"},
      {"192.0.2.3", "%{ir}.%{v}.%{l1r-}.lp._spf.%{d2}",
       "3.2.0.192.in-addr.strong.lp._spf.example.com"},
      {"192.0.2.3", "%{d2}.trusted-domains.example.net",
       "example.com.trusted-domains.example.net"},
      {"2001:db8::cb01", "%{ir}.%{v}._spf.%{d2}",
       "1.0.b.c.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6._spf.example.com"},
      // Upper-case letters URL-escape their value.
      {"192.0.2.3", "%{S}", "strong-bad%40email.example.com"},
      {"192.0.2.3", "%%%_%-", "% %20"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(ExpandSPFMacros(c.text, c.ip, "email.example.com", "strong-bad@email.example.com",
                                "mx.example.org", out))
        << c.text;
    EXPECT_EQ(out, c.want) << c.text;
  }
  for (const char* bad : {"%{", "%{x}", "%{d0}", "%", "%a", "%{d2r!}"}) {
    std::string out;
    EXPECT_FALSE(ExpandSPFMacros(bad, "192.0.2.3", "email.example.com",
                                 "strong-bad@email.example.com", "mx.example.org", out))
        << bad;
  }
}

}  // namespace
}  // namespace antispam
