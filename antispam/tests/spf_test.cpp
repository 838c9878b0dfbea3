/*
 * Checks SPF evaluation and macro expansion against tables held in memory, the RFC suite, a second
 * implementation and a real DNS server. CheckSPF takes the client address, the sender and the HELO
 * name; given a resolver as fourth argument it asks that one, otherwise the resolver configured in
 * the library. The tables count their lookups, so tests can compare or limit DNS work as well as
 * results. Tests that use the configured resolver reset the library state first.
 */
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
#include "core/state.h"
#include "antispam/tests/spf_suite.h"
#include "testsupport/dnspeer.h"

namespace antispam {
namespace {

// Turns the result words used by the suite into the codes that CheckSPF returns.
const std::map<std::string, uint8_t>& ResultCodes() {
  static const std::map<std::string, uint8_t> m = {
      {"pass", kSpfPass},         {"fail", kSpfFail},       {"softfail", kSpfSoftFail},
      {"neutral", kSpfNeutral},   {"none", kSpfNone},       {"temperror", kSpfTempError},
      {"permerror", kSpfPermError}};
  return m;
}

TEST(SpfSuite, EveryTestGivesItsListedResult) {
  std::string error;
  const std::vector<spfsuite::SuiteCase> cases = spfsuite::LoadSuite(error);
  ASSERT_EQ(error, "");
  // The exact count guards against a reader that stops early without an error, which would
  // otherwise let the loop pass on few or no cases.
  ASSERT_EQ(cases.size(), 203u);
  int failures = 0;
  for (const spfsuite::SuiteCase& c : cases) {
    const uint8_t got = CheckSPF(c.host, c.mailfrom, c.helo, *c.zone);
    bool ok = false;
    std::string want;
    for (const std::string& r : c.results) {
      auto it = ResultCodes().find(r);
      // A word missing from the map ends the test, because skipping it would blame CheckSPF for a
      // gap in the table.
      ASSERT_NE(it, ResultCodes().end()) << r;
      // The suite allows more than one outcome for some checks, so matching one of the listed
      // words is enough.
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

// The lookups of each check of the suite, against python3-spf's on the same
// zones (antispam/tests/spf_pyspf.py counts its lookups): the same number,
// but for the checks listed here, where we ask fewer for the reason given.
TEST(SpfSuite, LookupsAsPythonSpf) {
  const std::string kExp = "python3-spf reads the exp= record; explanations are not evaluated here";
  // Maps a check's id to the reason for asking less. The reason is printed if the expectation
  // fails.
  std::map<std::string, std::string> fewer = {
      {"helo-not-fqdn", "a HELO name of one label is none before any lookup (RFC 7208 4.3)"},
      {"mech-over-limit", "python3-spf asks again for a name that had no answer"},
  };
  for (const char* id :
       {"nolocalpart", "redirect-cancels-exp", "include-ignores-exp", "redirect-cancels-prior-exp",
        "dorky-sentinel", "exp-multiple-txt", "exp-no-txt", "exp-dns-error",
        "explanation-syntax-error", "exp-twice", "non-ascii-exp", "two-exp-records", "exp-void",
        "trailing-dot-exp", "exp-txt-macro-char", "domain-name-truncation", "v-macro-ip4",
        "v-macro-ip6", "p-macro-ip4-novalid", "p-macro-ip4-valid", "p-macro-ip6-novalid",
        "p-macro-ip6-valid", "upper-macro", "invalid-hello-macro", "require-valid-helo",
        "bytes-bug"})
    fewer[id] = kExp;
  std::string error;
  const std::vector<spfsuite::SuiteCase> cases = spfsuite::LoadSuite(error);
  // Also protects the command below: LoadSuite reports an unset MA_SOURCE_DIR as an error, so the
  // getenv result is not null once this passes.
  ASSERT_EQ(error, "");
  const std::string cmd = std::string("/usr/bin/python3 '") + std::getenv("MA_SOURCE_DIR") +
                          "/antispam/tests/spf_pyspf.py' "
                          "/usr/share/doc/python3-spf/rfc7208-tests.yml.gz";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::map<std::string, size_t> theirs;
  // One byte larger than the 255 characters the scan format accepts, leaving room for the closing
  // null; the 64-byte result buffer pairs with 63 in the same way.
  char id[256];
  size_t count = 0;
  char result[64];
  while (std::fscanf(p, "%255s %zu %63s", id, &count, result) == 3) theirs[id] = count;
  ASSERT_EQ(pclose(p), 0);
  // The map is keyed by id alone, so a repeated id would collapse into one entry and make the
  // sizes differ.
  ASSERT_EQ(theirs.size(), cases.size());
  for (const spfsuite::SuiteCase& c : cases) {
    // Checks of one scenario share a table whose counter keeps running, so the cost of this check
    // is the difference.
    const size_t before = c.zone->Lookups();
    CheckSPF(c.host, c.mailfrom, c.helo, *c.zone);
    const size_t ours = c.zone->Lookups() - before;
    ASSERT_TRUE(theirs.count(c.id)) << c.id;
    // Strictly fewer is demanded for the listed ids. If one of them comes to need the same number,
    // the test fails and its entry has to go.
    if (fewer.count(c.id))
      EXPECT_LT(ours, theirs[c.id]) << c.scenario << " / " << c.id << ": " << fewer[c.id];
    else
      EXPECT_EQ(ours, theirs[c.id]) << c.scenario << " / " << c.id;
  }
}

// The examples of RFC 7208 section 7.4.
TEST(SpfMacros, ExpandAsTheRfcExamples) {
  struct Case {
    const char* ip;
    const char* text;
    const char* want;
  };
  // A value is split at its delimiters (a dot unless others are given), reversed if "r" is
  // present, cut to the rightmost parts by the number, and joined with dots. So %{d2r} turns
  // email.example.com into com.example.email and keeps example.email, while %{l1r-} turns
  // strong-bad into bad.strong and keeps strong. A number above the part count, as in %{d4}, keeps
  // everything.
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
  // These must be refused, not copied through: an open brace without an end, an unknown letter, a
  // count of zero, a percent sign alone or before a wrong character, and "!" where only delimiters
  // may stand.
  for (const char* bad : {"%{", "%{x}", "%{d0}", "%", "%a", "%{d2r!}"}) {
    std::string out;
    EXPECT_FALSE(ExpandSPFMacros(bad, "192.0.2.3", "email.example.com",
                                 "strong-bad@email.example.com", "mx.example.org", out))
        << bad;
  }
}

// A table with one record per name.
core::TTableResolver Zone(const std::vector<std::pair<std::string, std::string>>& txt) {
  core::TTableResolver z;
  // A name listed twice gets two records, which the "two records" case relies on.
  for (const auto& [name, record] : txt) z.Add(name, core::kDnsTXT, record);
  // Present in each zone, so the "a" cases have an address of both families to compare with.
  z.Add("host.example.com", core::kDnsA, "192.0.2.10");
  z.Add("host.example.com", core::kDnsAAAA, "2001:db8::10");
  return z;
}

TEST(SpfChecks, MendedMechanismsAndLimits) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> zone;
    const char* ip;
    uint8_t want;
  };
  std::vector<std::pair<std::string, std::string>> chain;  // 21 nested includes
  // Each name includes the next one, c0 to c1 and so on up to c20 to c21, which goes well past the
  // RFC limit of ten terms that cause lookups.
  for (int i = 0; i < 21; ++i)
    chain.push_back({"c" + std::to_string(i) + ".example.com",
                     "v=spf1 include:c" + std::to_string(i + 1) + ".example.com -all"});
  // The end of the chain would pass, so a permerror can come only from the limit and not from the
  // last record.
  chain.push_back({"c21.example.com", "v=spf1 +all"});
  // The first link takes the name of the sender's domain, where the check starts. Its include
  // still points to c1.
  chain[0].first = "example.com";
  const Case cases[] = {
      {"a with ip4 cidr", {{"example.com", "v=spf1 a:host.example.com/24 -all"}}, "192.0.2.99", kSpfPass},
      {"a with ip6 cidr", {{"example.com", "v=spf1 a:host.example.com//64 -all"}}, "2001:db8::1", kSpfPass},
      {"ip6 prefix", {{"example.com", "v=spf1 ip6:2001:db8::/32 -all"}}, "2001:db8:1::5", kSpfPass},
      {"ip6 outside", {{"example.com", "v=spf1 ip6:2001:db8::/32 -all"}}, "2001:db9::5", kSpfFail},
      {"redirect waits for the mechanisms",
       {{"example.com", "v=spf1 redirect=r.example.com ip4:192.0.2.1"}, {"r.example.com", "v=spf1 -all"}},
       "192.0.2.1", kSpfPass},
      {"redirect ignored with all",
       {{"example.com", "v=spf1 redirect=r.example.com ?all"}, {"r.example.com", "v=spf1 -all"}},
       "192.0.2.1", kSpfNeutral},
      {"include without record", {{"example.com", "v=spf1 include:none.example.com -all"}}, "192.0.2.1", kSpfPermError},
      {"redirect without record", {{"example.com", "v=spf1 redirect=none.example.com"}}, "192.0.2.1", kSpfPermError},
      {"v=spf10 is no record", {{"example.com", "v=spf10 +all"}}, "192.0.2.1", kSpfNone},
      {"any case", {{"example.com", "V=SPF1 +all"}}, "192.0.2.1", kSpfPass},
      {"two records", {{"example.com", "v=spf1 +all"}, {"example.com", "v=spf1 -all"}}, "192.0.2.1", kSpfPermError},
      {"unknown mechanism", {{"example.com", "v=spf1 foo:bar +all"}}, "192.0.2.1", kSpfPermError},
      {"unknown modifier ignored", {{"example.com", "v=spf1 foo=bar +all"}}, "192.0.2.1", kSpfPass},
      {"chain of 21 includes", chain, "192.0.2.1", kSpfPermError},
      {"include loop", {{"example.com", "v=spf1 include:example.com -all"}}, "192.0.2.1", kSpfPermError},
      {"mutual redirect loop",
       {{"example.com", "v=spf1 redirect=r.example.com"}, {"r.example.com", "v=spf1 redirect=example.com"}},
       "192.0.2.1", kSpfPermError},
      {"three void lookups",
       {{"example.com", "v=spf1 a:n1.example.com a:n2.example.com a:n3.example.com +all"}},
       "192.0.2.1", kSpfPermError},
      {"three ptr terms whose PTR lookup finds nothing",
       {{"example.com", "v=spf1 ptr ptr ptr +all"}}, "192.0.2.1", kSpfPermError},
      {"two such ptr terms", {{"example.com", "v=spf1 ptr ptr +all"}}, "192.0.2.1", kSpfPass},
      {"huge macro digits", {{"example.com", "v=spf1 exists:%{d999999999r}.x.example.com -all"}}, "192.0.2.1", kSpfFail},
      {"unterminated macro", {{"example.com", "v=spf1 exists:%{d.x.example.com -all"}}, "192.0.2.1", kSpfPermError},
      {"10 KB record", {{"example.com", "v=spf1" + std::string(2000, ' ') + std::string(8000, 'x') + " -all"}},
       "192.0.2.1", kSpfPermError},
  };
  for (const Case& c : cases) {
    core::TTableResolver z = Zone(c.zone);
    EXPECT_EQ(CheckSPF(c.ip, "user@example.com", "helo.example.com", z), c.want) << c.name;
    // A ceiling well above the normal need: the loops and the long chain must end by a limit, not
    // go on asking.
    EXPECT_LE(z.Lookups(), 40u) << c.name;
  }
}

// IPv6 texts as client addresses, in ip6 terms and in AAAA answers: the
// short forms, an embedded dotted quad and IPv4-mapped addresses are read;
// malformed texts make the check permerror.
TEST(SpfChecks, IPv6TextForms) {
  struct Case {
    const char* ip;
    const char* record;
    uint8_t want;
  };
  // In hex, c000:201 is the bytes 192, 0, 2 and 1, so it equals the dotted quad 192.0.2.1. The
  // addresses ending in 10 and 11 differ in their last bit only, which is why /127 matches and
  // /128 does not. The malformed ones stand beside +all: if the bad text were merely skipped, the
  // check would pass instead of giving permerror.
  const Case cases[] = {
      {"2001:db8::1", "v=spf1 ip6:2001:db8:0:0:0:0:0:1 -all", kSpfPass},
      {"2001:DB8:0:0:0:0:0:1", "v=spf1 ip6:2001:db8::1/128 -all", kSpfPass},
      {"2001:db8::2", "v=spf1 ip6:2001:db8::1/128 -all", kSpfFail},
      {"1:2:3:4:5:6:7::", "v=spf1 ip6:1:2:3:4:5:6:7:0 -all", kSpfPass},
      {"::2:3:4:5:6:7:8", "v=spf1 ip6:0:2:3:4:5:6:7:8 -all", kSpfPass},
      {"::", "v=spf1 ip6:0:0:0:0:0:0:0:0 -all", kSpfPass},
      {"2001:db8::192.0.2.1", "v=spf1 ip6:2001:db8::c000:201 -all", kSpfPass},
      {"1:2:3:4:5:6:192.0.2.1", "v=spf1 ip6:1:2:3:4:5:6:c000:201 -all", kSpfPass},
      {"::ffff:192.0.2.1", "v=spf1 ip4:192.0.2.1 -all", kSpfPass},
      {"::ffff:c000:201", "v=spf1 ip6:::ffff:0:0/96 ip4:192.0.2.0/24 -all", kSpfPass},
      {"2001:db8:0::10", "v=spf1 a:host.example.com -all", kSpfPass},
      {"2001:db8::11", "v=spf1 a:host.example.com//128 -all", kSpfFail},
      {"2001:db8::11", "v=spf1 a:host.example.com//127 -all", kSpfPass},
      // Malformed client addresses.
      {"2001:db8:::1", "v=spf1 +all", kSpfPermError},
      {"2001::db8::1", "v=spf1 +all", kSpfPermError},
      {":2001:db8::1", "v=spf1 +all", kSpfPermError},
      {"2001:db8::1:", "v=spf1 +all", kSpfPermError},
      {"12345::1", "v=spf1 +all", kSpfPermError},
      {"1:2:3:4:5:6:7:8:9", "v=spf1 +all", kSpfPermError},
      {"1:2:3:4:5:6:7", "v=spf1 +all", kSpfPermError},
      {"::1:2:3:4:5:6:7:8", "v=spf1 +all", kSpfPermError},
      {"2001:db8::1.2.3", "v=spf1 +all", kSpfPermError},
      {"2001:db8::1.2.3.4:5", "v=spf1 +all", kSpfPermError},
      {"g::1", "v=spf1 +all", kSpfPermError},
      // Malformed networks.
      {"2001:db8::1", "v=spf1 ip6:2001:db8:::1 +all", kSpfPermError},
      {"2001:db8::1", "v=spf1 ip6:2001:db8::1/129 +all", kSpfPermError},
      {"2001:db8::1", "v=spf1 ip6:1:2:3:4:5:6:7 +all", kSpfPermError},
      {"2001:db8::1", "v=spf1 ip6::1.2.3.4 +all", kSpfPermError},
  };
  for (const Case& c : cases) {
    core::TTableResolver z = Zone({{"example.com", c.record}});
    EXPECT_EQ(CheckSPF(c.ip, "user@example.com", "helo.example.com", z), c.want)
        << c.ip << " / " << c.record;
  }
}

TEST(SpfChecks, PtrNamesMustBeConfirmedAndEndWithTheDomain) {
  core::TTableResolver z;
  z.Add("example.com", core::kDnsTXT, "v=spf1 ptr -all");
  z.Add("1.2.0.192.in-addr.arpa", core::kDnsPTR, "badexample.com");
  z.Add("1.2.0.192.in-addr.arpa", core::kDnsPTR, "mail.example.com");
  // This name does point back to the client, but it is not under example.com. A plain comparison
  // of endings would accept it, so the match has to begin at a label boundary.
  z.Add("badexample.com", core::kDnsA, "192.0.2.1");
  z.Add("mail.example.com", core::kDnsA, "192.0.2.99");  // not confirmed
  EXPECT_EQ(CheckSPF("192.0.2.1", "u@example.com", "h", z), kSpfFail);
  // Adds a second address to the name. One matching address among several is enough to confirm it,
  // and the result turns from fail to pass.
  z.Add("mail.example.com", core::kDnsA, "192.0.2.1");
  EXPECT_EQ(CheckSPF("192.0.2.1", "u@example.com", "h", z), kSpfPass);
}

// A check asks for each name and type once: %{p} in three terms resolves
// the PTR and its address once.
TEST(SpfChecks, EachNameAndTypeIsAskedOnce) {
  core::TTableResolver z;
  z.Add("example.com", core::kDnsTXT,
        "v=spf1 exists:%{p}.e1.example.com exists:%{p}.e2.example.com "
        "exists:%{p}.e3.example.com -all");
  z.Add("1.2.0.192.in-addr.arpa", core::kDnsPTR, "mail.example.com");
  z.Add("mail.example.com", core::kDnsA, "192.0.2.1");
  // Only the third name exists, so the first two terms fail to match and all three have to expand
  // %{p}.
  z.Add("mail.example.com.e3.example.com", core::kDnsA, "127.0.0.2");
  EXPECT_EQ(CheckSPF("192.0.2.1", "u@example.com", "h", z), kSpfPass);
  EXPECT_EQ(z.Lookups(), 6u);  // TXT, PTR, A of the name, three exists
  // The same name in two mechanisms is asked once too.
  core::TTableResolver y;
  y.Add("example.com", core::kDnsTXT, "v=spf1 a:h.example.com/24 a:h.example.com/16 -all");
  y.Add("h.example.com", core::kDnsA, "198.51.100.1");
  EXPECT_EQ(CheckSPF("198.51.7.7", "u@example.com", "h", y), kSpfPass);
  EXPECT_EQ(y.Lookups(), 2u);
}

TEST(SpfChecks, NoConfiguredResolverIsTempError) {
  // The reset leaves no resolver configured. The check must then report a temporary error and not
  // "none", which would claim that the domain has no record.
  core::ResetLibraryState();
  EXPECT_EQ(CheckSPF("192.0.2.1", "u@example.com", "helo.example.com"), kSpfTempError);
}

// The same checks through the real resolver against dnsmasq, and through
// a table holding the same records: both give the same results. Real-sized
// records: one over 255 characters in two strings, and an SPF record among
// 15 TXT records of one name.
TEST(SpfChecks, AgainstDnsmasqAsThroughATable) {
  std::string longRecord = "v=spf1";
  // Terms 1 to 9 add 17 characters each and later ones 18, so from the 6 of "v=spf1" the loop
  // stops after 24 terms at 429.
  for (int i = 1; longRecord.size() < 420; ++i)
    longRecord += " ip4:198.51.100." + std::to_string(i);
  longRecord += " ip4:192.0.2.77 -all";
  // The closing terms add 20 and bring the length to 449, so no padding is added now. The
  // subtraction is unsigned: a text longer than 449 would wrap to a huge count.
  longRecord += std::string(449 - longRecord.size(), ' ');
  ASSERT_EQ(longRecord.size(), 449u);
  // The split record breaks inside an address. Its strings must be joined without a blank to give
  // 192.0.2.5. The long one is cut at 255, the most that one DNS character string can hold.
  const struct {
    std::string name;
    std::vector<std::string> strings;
  } txt[] = {
      {"spf.test", {"v=spf1 ip4:192.0.2.1 include:inc.spf.test -all"}},
      {"inc.spf.test", {"v=spf1 a:host.spf.test/24 ~all"}},
      {"mx.spf.test", {"v=spf1 mx -all"}},
      {"split.spf.test", {"v=spf1 ip4:192.0.2.", "5 -all"}},
      {"long.spf.test", {longRecord.substr(0, 255), longRecord.substr(255)}},
  };
  // These options and the table entries below describe the same hosts. A change to one side has to
  // be made on the other, or the two results will differ.
  std::vector<std::string> options = {"--host-record=host.spf.test,198.51.100.7",
                                      "--mx-host=mx.spf.test,mail.spf.test,10",
                                      "--host-record=mail.spf.test,192.0.2.90,2001:db8::90"};
  core::TTableResolver table;
  table.Add("host.spf.test", core::kDnsA, "198.51.100.7");
  table.Add("mx.spf.test", core::kDnsMX, "mail.spf.test");
  table.Add("mail.spf.test", core::kDnsA, "192.0.2.90");
  table.Add("mail.spf.test", core::kDnsAAAA, "2001:db8::90");
  // Adds one record to both sides. The server gets the strings separately, with commas between
  // them, so a string must not contain a comma itself; the table gets them joined.
  auto addTxt = [&](const std::string& name, const std::vector<std::string>& strings) {
    std::string option = "--txt-record=" + name, joined;
    for (const std::string& part : strings) {
      option += "," + part;
      joined += part;
    }
    options.push_back(option);
    table.Add(name, core::kDnsTXT, joined);
  };
  for (const auto& t : txt) addTxt(t.name, t.strings);
  // The letter changes with each round, so the fillers are distinct records. Fourteen of them at
  // 58 characters make 812, more than a classic 512-byte UDP answer can carry.
  for (int i = 0; i < 15; ++i)  // the SPF record is the thirteenth
    addTxt("many.spf.test", {i == 12 ? "v=spf1 ip4:192.0.2.12 -all"
                                     : "site-verification=" + std::string(40, 'a' + i)});

  testsupport::DnsPeer peer;
  ASSERT_TRUE(peer.StartDnsmasq(options, "")) << peer.error();
  // Clears earlier state before the resolver is pointed at the test server, which has to be
  // running by then.
  core::ResetLibraryState();
  core::ConfigureDNSResolver(peer.server(), 2, 1, true, 128);
  const struct {
    const char* ip;
    const char* sender;
    uint8_t want;
  } cases[] = {
      {"192.0.2.1", "u@spf.test", kSpfPass},
      {"198.51.100.200", "u@spf.test", kSpfPass},
      {"203.0.113.1", "u@spf.test", kSpfFail},
      {"192.0.2.90", "u@mx.spf.test", kSpfPass},
      {"2001:db8::90", "u@mx.spf.test", kSpfPass},
      {"2001:db8::91", "u@mx.spf.test", kSpfFail},
      {"192.0.2.5", "u@split.spf.test", kSpfPass},
      {"192.0.2.1", "u@nothing.spf.test", kSpfNone},
      {"192.0.2.77", "u@long.spf.test", kSpfPass},
      {"198.51.100.3", "u@long.spf.test", kSpfPass},
      {"192.0.2.78", "u@long.spf.test", kSpfFail},
      {"192.0.2.12", "u@many.spf.test", kSpfPass},
      {"192.0.2.13", "u@many.spf.test", kSpfFail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " " + c.sender);
    // Without a resolver argument this goes to the server; the next call asks the table and must
    // agree.
    EXPECT_EQ(CheckSPF(c.ip, c.sender, "helo.test"), c.want);
    EXPECT_EQ(CheckSPF(c.ip, c.sender, "helo.test", table), c.want);
  }
  // Removes the resolver settings, so later tests do not ask a server that is gone when this test
  // ends.
  core::ResetLibraryState();
}

}  // namespace
}  // namespace antispam
