// Sender rewriting: recognising, parsing, encoding and decoding SRS
// addresses, the day stamp and the hash; checked against Debian's `srs` tool
// and Mail::SRS (libmail-srs-perl) and against Python's hashlib.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/address.h"
#include "core/strings.h"
#include "delivery/srs.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "testsupport/slapd.h"
#include "testsupport/tempdir.h"

namespace {

using delivery::IsSRSAddress;
using delivery::ParseSRSAddress;
using delivery::SRSDecode;
using delivery::SRSEncode;
using delivery::TSRSAddress;

// The clock and the time zone belong to the whole process, not to one test. The time zone is set
// before each test, and a clock that a test has fixed is set free after it, so the test that
// compares with the real day of the srs tool is not disturbed.
class SRSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Day stamps count days from 1970. With UTC a conversion through local time cannot move a
    // moment into the day before or after.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override { platform::ResetClock(); }
};

// Gives the output without its last line ends, so that an address printed by a tool can be
// compared or passed on as it is. A failing tool is reported, but the test goes on with what was
// printed, since a function that returns a value cannot use ASSERT.
std::string RunTool(const std::vector<std::string>& argv) {
  std::string out;
  const int rc = testsupport::RunProgram(argv, out);
  EXPECT_EQ(rc, 0) << argv[0] << ": " << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST_F(SRSTest, RecognisesTheForms) {
  // Four characters of prefix and one separator, "=", "+" or "-", are enough: "SRS0=" counts
  // although it has no fields, "SRS0" does not. Angle brackets and a display name are passed over
  // first, but a character in front of the prefix is not.
  const struct {
    const char* address;
    bool srs;
  } cases[] = {
      {"SRS0=h=1=d=l@f", true},
      {"<SRS0+h=1=d=l@f>", true},
      {"Someone <SRS1-h=f==h=1=d=l@f>", true},
      {"SRS0=", true},
      {"SRS0", false},           // 4 characters
      {"srs0=h=1=d=l@f", false}, // the prefix is case-sensitive
      {"SRS2=h=1=d=l@f", false},
      {"SRS0_h=1=d=l@f", false},
      {"xSRS0=h@f", false},
      {"<>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSRSAddress(c.address), c.srs) << c.address;
}

// Checks every field of the result for each address, including those that must stay empty.
// Recognising and parsing have to agree: the parser returns true for exactly the addresses in the
// table that IsSRSAddress accepts.
TEST_F(SRSTest, ParsesAsThePublishedSchemeWritesThem) {
  // Long enough to show a field that is cut at a fixed size.
  const std::string longLocal(64, 'L');
  const std::string longDomain(200, 'd');
  struct Case {
    std::string address;
    bool srs0;
    std::string hash1, firstForwarder, hash0;
    int32_t day;
    std::string senderDomain, local, domain;
  };
  const Case cases[] = {
      {"<SRS0=abc=12=orig.test=user@fwd.test>", true, "", "", "abc", 12, "orig.test", "user", "fwd.test"},
      {"SRS0+abc=12=orig.test=user@fwd.test", true, "", "", "abc", 12, "orig.test", "user", "fwd.test"},
      {"SRS0-abc=12=orig.test=user@fwd.test", true, "", "", "abc", 12, "orig.test", "user", "fwd.test"},
      // "+" and "-" inside the later fields are ordinary characters.
      {"SRS0+a-b=12=orig-x.test=first+tag@fwd.test", true, "", "", "a-b", 12, "orig-x.test",
       "first+tag", "fwd.test"},
      // The local part is the rest: it may hold "=".
      {"SRS0=abc=7=orig.test=a=b@fwd.test", true, "", "", "abc", 7, "orig.test", "a=b", "fwd.test"},
      {"SRS0=abc=KE=orig.test=u@f", true, "", "", "abc", 0, "orig.test", "u", "f"},
      {"SRS0=abc=9x=orig.test=u@f", true, "", "", "abc", 9, "orig.test", "u", "f"},
      {"SRS1=h1=fwd1.test==abc=12=orig.test=user@fwd2.test", false, "h1", "fwd1.test", "abc", 12,
       "orig.test", "user", "fwd2.test"},
      {"SRS1+h1=fwd1.test=-abc=12=orig.test=user@fwd2.test", false, "h1", "fwd1.test", "abc", 12,
       "orig.test", "user", "fwd2.test"},
      // Nothing is cut.
      {"SRS0=abc=1=" + longDomain + "=" + longLocal + "@f", true, "", "", "abc", 1, longDomain,
       longLocal, "f"},
      {"plain@" + longDomain, false, "", "", "", 0, "", "plain", longDomain},
  };
  for (const Case& c : cases) {
    TSRSAddress r;
    EXPECT_EQ(ParseSRSAddress(c.address, r), IsSRSAddress(c.address)) << c.address;
    // True for SRS0 alone. SRS1 and plain addresses both give false, so the return value is needed
    // to tell those two apart.
    EXPECT_EQ(r.IsSRS0, c.srs0 && IsSRSAddress(c.address)) << c.address;
    EXPECT_EQ(r.Hash1, c.hash1) << c.address;
    EXPECT_EQ(r.FirstForwarder, c.firstForwarder) << c.address;
    EXPECT_EQ(r.Hash0, c.hash0) << c.address;
    EXPECT_EQ(r.Day, c.day) << c.address;
    EXPECT_EQ(r.SenderDomain, c.senderDomain) << c.address;
    EXPECT_EQ(r.Local, c.local) << c.address;
    EXPECT_EQ(r.Domain, c.domain) << c.address;
  }
}

TEST_F(SRSTest, DayStampWrapsEvery1024Days) {
  // The stamp is the day count modulo 1024. Day 1023 is 20 October 1972, and the day after starts
  // again at 0. Day 24855 in 2038 gives 24855 - 24 * 1024 = 279.
  const struct {
    int y, m, d;
    int32_t day;
  } cases[] = {
      {1970, 1, 1, 0},     {1972, 10, 20, 1023}, {1972, 10, 21, 0},  {1972, 10, 22, 1},
      {2038, 1, 19, 279},  {2038, 1, 20, 280},   // past 2^31 seconds
      {2106, 2, 8, 559},                         // day 49711, past 2^32 seconds
      {1969, 12, 31, 0},  // -43,200 seconds, divided with truncation
  };
  for (const auto& c : cases) {
    // Half a day is added to take noon, well away from the day limits where rounding could tip the
    // result.
    EXPECT_EQ(delivery::SRSDayNumber(platform::EncodeDate(c.y, c.m, c.d) + 0.5), c.day)
        << c.y << "-" << c.m << "-" << c.d;
  }
}

// Follows one sender through three forwarders and back. The first makes SRS0, the second wraps it
// as SRS1, and from then on the address no longer grows.
TEST_F(SRSTest, EncodesSRS0ThenSRS1AndDecodesBack) {
  platform::SetFixedUnixTime(20000.0 * 86400 + 3600);  // day 20000 -> 20000 % 1024 = 544
  const std::string key = "s3cret";
  // The hash covers the day, the domain of the sender and the local part at the new forwarder, so
  // it has to be computed for fwd1.test.
  const std::string srs0 = SRSEncode(key, "Joe <joe@orig.test>", "fwd1.test");
  EXPECT_EQ(srs0, "<SRS0=" + delivery::SRSHash(key, 544, "orig.test", "joe@fwd1.test") +
                      "=544=orig.test=joe@fwd1.test>");
  const std::string srs1 = SRSEncode(key, srs0, "fwd2.test");
  // Skips the six characters of "<SRS0=" and takes the 40 hex digits of a SHA-1 hash.
  const std::string hash0 = srs0.substr(6, 40);
  // The outer hash is made over the first forwarder and the new address. The inner hash, day and
  // sender are carried over as they stand, since only the first forwarder can check them.
  EXPECT_EQ(srs1, "<SRS1=" + delivery::SRSHash(key, 544, "fwd1.test", "joe@fwd2.test") +
                      "=fwd1.test==" + hash0 + "=544=orig.test=joe@fwd2.test>");
  // An SRS1 address keeps its hash and first forwarder; only the forwarder changes.
  const std::string again = SRSEncode(key, srs1, "fwd3.test");
  // All up to the "@" stays the same, so the address still names fwd1.test as the place to return
  // to, and fwd2.test drops out.
  EXPECT_EQ(again, srs1.substr(0, srs1.find('@')) + "@fwd3.test>");

  // The flag says how far to go. With false one level is undone, which turns SRS1 into the SRS0
  // address at the first forwarder; with true decoding goes on to the sender.
  EXPECT_EQ(SRSDecode(srs0, false), "<joe@orig.test>");
  EXPECT_EQ(SRSDecode(srs1, false), "<SRS0=" + hash0 + "=544=orig.test=joe@fwd1.test>");
  EXPECT_EQ(SRSDecode(srs1, true), "<joe@orig.test>");
  EXPECT_EQ(SRSDecode(again, true), "<joe@orig.test>");

  // Another writer's separator and day form travel unchanged into SRS1.
  EXPECT_EQ(SRSEncode(key, "SRS0+HHH=KE=orig.test=joe@fwd1.test", "fwd2.test"),
            "<SRS1=" + delivery::SRSHash(key, 0, "fwd1.test", "joe@fwd2.test") +
                "=fwd1.test=+HHH=KE=orig.test=joe@fwd2.test>");
}

// An empty sender marks a bounce. If it were rewritten, the bounce would have an address to which
// another one could be sent. An empty string and a blank between the brackets count as the null
// sender too.
TEST_F(SRSTest, TheNullSenderIsNeverRewritten) {
  EXPECT_EQ(SRSEncode("k", "<>", "fwd.test"), "<>");
  EXPECT_EQ(SRSEncode("k", "", "fwd.test"), "<>");
  EXPECT_EQ(SRSEncode("k", "< >", "fwd.test"), "<>");
}

TEST_F(SRSTest, HashMatchesPythonHashlib) {
  // The hash is the SHA-1 of key, day, domain, address and key again, joined without separators
  // and written in small hex digits. With an empty key the second case hashes just "0dl@f". The
  // third shows that upper and lower case are kept.
  const struct {
    std::string key, domain, localAt;
    int32_t day;
  } cases[] = {
      {"s3cret", "orig.test", "joe@fwd.test", 544},
      {"", "d", "l@f", 0},
      {"key with blanks", "Mixed.Case.Test", "First.Last@fwd.test", 1023},
  };
  for (const auto& c : cases) {
    // The values reach Python as separate arguments, so the blanks in a key need no quoting.
    const std::string py =
        "import hashlib,sys; print(hashlib.sha1((sys.argv[1]+sys.argv[2]+sys.argv[3]+sys.argv[4]+"
        "sys.argv[1]).encode()).hexdigest())";
    EXPECT_EQ(delivery::SRSHash(c.key, c.day, c.domain, c.localAt),
              RunTool({"/usr/bin/python3", "-c", py, c.key, std::to_string(c.day), c.domain, c.localAt}));
  }
}

// Addresses written by Debian's srs tool (Mail::SRS) decode to the sender.
TEST_F(SRSTest, DecodesAddressesOfTheSrsTool) {
  // Runs each separator with each sender. The plus and equals signs in the local parts are the
  // hard cases, because both are separators elsewhere in the address. SRSDecode takes no key and
  // so checks no hash, which lets it read whatever the tool wrote.
  for (const std::string sep : {"=", "+", "-"}) {
    for (const std::string sender : {"user@orig.example", "first.last+tag@orig.example", "a=b@orig.example"}) {
      const std::string srs0 = RunTool({"srs", "--forward", "--alias=fwd1.example", "--secret=k",
                                    "--separator=" + sep, sender});
      ASSERT_TRUE(IsSRSAddress(srs0)) << srs0;
      EXPECT_EQ(SRSDecode(srs0, true), "<" + sender + ">") << srs0;
      const std::string srs1 = RunTool({"srs", "--forward", "--alias=fwd2.example", "--secret=k",
                                    "--separator=" + sep, srs0});
      // Without this the checks below could pass on an address that was never wrapped a second
      // time.
      ASSERT_EQ(srs1.substr(0, 4), "SRS1") << srs1;
      EXPECT_EQ(SRSDecode(srs1, true), "<" + sender + ">") << srs1;
      // One level back must give the exact address of the first step, with the separator, hash and
      // day the tool chose.
      EXPECT_EQ(SRSDecode(srs1, false), "<" + srs0.substr(0, srs0.find('@')) + "@fwd1.example>") << srs1;
      // Rewritten once more by us, it still leads back.
      EXPECT_EQ(SRSDecode(SRSEncode("k", srs1, "fwd3.example"), true), "<" + sender + ">");
    }
  }
}

// Our SRS0 and SRS1 forms, reversed by Mail::SRS (its hash and time checks
// switched off: the hash and day encodings are ours), give the sender back.
TEST_F(SRSTest, MailSRSReversesOurForms) {
  // The script overrides both checks of the Perl class to accept everything, so what is tested is
  // the layout of the fields. It reverses again and again until the prefix is gone, which takes an
  // SRS1 address through SRS0 down to the sender.
  testsupport::TempDir dir;
  dir.write("reverse.pl", R"PL(
package Unchecked;
use parent -norequire, 'Mail::SRS::Guarded';
sub hash_verify { 1 }
sub timestamp_check { 1 }
package main;
use Mail::SRS::Guarded;
my $srs = Unchecked->new(Secret => 'unused');
for my $a (@ARGV) {
  my $r = $a;
  $r = $srs->reverse($r) while $r =~ /^SRS[01][-+=]/i;
  print "$r\n";
}
)PL");
  platform::SetFixedUnixTime(1800000000);
  std::vector<std::string> argv = {"perl", dir.file("reverse.pl")};
  std::vector<std::string> senders = {"user@orig.example", "first.last+tag@orig.example", "a=b@orig.example"};
  for (const std::string& s : senders) {
    const std::string srs0 = SRSEncode("k", s, "fwd1.example");
    const std::string srs1 = SRSEncode("k", srs0, "fwd2.example");
    // Our addresses come in angle brackets. They are taken off because the script looks for the
    // prefix at the very start of its argument.
    argv.push_back(core::NormalizeAddress(srs0, true));
    argv.push_back(core::NormalizeAddress(srs1, true));
  }
  std::vector<std::string> lines;
  core::SplitToArray(RunTool(argv), '\n', lines, true);
  ASSERT_EQ(lines.size(), senders.size() * 2);
  for (size_t i = 0; i < senders.size(); ++i) {
    EXPECT_EQ(lines[2 * i], senders[i]);
    EXPECT_EQ(lines[2 * i + 1], senders[i]);
  }
}

// Where a decoded address routes mail, only addresses this system made (or
// the published scheme's tool with the same secret) and within their age
// decode; the rest are refused.
TEST_F(SRSTest, CheckedDecodeTakesOnlyOurHashesWithinTheirAge) {
  // With a fixed clock the addresses, their day stamps and the age check all use the same day,
  // even if the test runs over midnight.
  platform::SetFixedUnixTime(1800000000);
  const platform::DateTime now = platform::Now();
  delivery::TSRSCheck check;
  check.Key = "k";
  // Turns both results into one string to compare. A decoded address has angle brackets, so it
  // cannot be mistaken for "refused".
  auto decode = [&](const std::string& a, bool recurse) {
    std::string out;
    return delivery::SRSDecodeChecked(check, a, recurse, out) ? out : std::string("refused");
  };
  const std::string srs0 = SRSEncode("k", "joe@orig.example", "fwd1.example");
  const std::string srs1 = SRSEncode("k", srs0, "fwd2.example");
  auto swap = [](std::string a, const std::string& from, const std::string& to) {
    // Replaces the first match. If the text is not there, replace throws, so a case cannot pass on
    // an address that was left unchanged.
    return a.replace(a.find(from), from.size(), to);
  };
  const std::string hash0 = srs0.substr(6, 40);
  const int day = delivery::SRSDayNumber(now);
  // Makes an address as it would have been written that many days ago, with a hash that is right
  // for its day, so that a refusal can come from the age alone. The fixed day has stamp 353, so 21
  // days back gives 332 and -1 gives 354. Adding 1024 keeps the stamp from going below zero.
  auto aged = [&](int days) {
    const int d = ((day - days) % 1024 + 1024) % 1024;
    return "SRS0=" + delivery::SRSHash("k", d, "orig.example", "joe@fwd1.example") + "=" +
           std::to_string(d) + "=orig.example=joe@fwd1.example";
  };
  // Each changed address differs from a good one in a single field. The changed day is just one
  // day back, well within the age limit, so it is refused for its hash. In the SRS1 around a
  // foreign SRS0 the outer hash is right, but going down to the sender means the inner one is
  // checked as well. The limit lies between 21 and 22 days, and a stamp ahead of the clock is
  // refused.
  const struct {
    const char* what;
    std::string address;
    bool recurse;
    std::string want;
  } cases[] = {
      {"our SRS0", srs0, true, "<joe@orig.example>"},
      {"our SRS0, hash in capitals", swap(srs0, hash0, platform::AsciiUpperCase(hash0)), true,
       "<joe@orig.example>"},
      {"our SRS1, one level", srs1, false, "<" + core::NormalizeAddress(srs0, true) + ">"},
      {"our SRS1, down to the sender", srs1, true, "<joe@orig.example>"},
      {"another secret", SRSEncode("other", "joe@orig.example", "fwd1.example"), true, "refused"},
      {"sender domain changed", swap(srs0, "orig.example", "evil.example"), true, "refused"},
      {"sender local part changed", swap(srs0, "=joe@", "=eve@"), true, "refused"},
      {"forwarder changed", swap(srs0, "fwd1.example", "fwd9.example"), true, "refused"},
      {"hash cut short", swap(srs0, hash0, hash0.substr(0, 39)), true, "refused"},
      {"day changed", swap(srs0, "=" + std::to_string(day) + "=",
                           "=" + std::to_string((day + 1023) % 1024) + "="), true, "refused"},
      {"SRS1 of another secret", SRSEncode("other", srs0, "fwd2.example"), false, "refused"},
      {"our SRS1 around a foreign SRS0",
       SRSEncode("k", SRSEncode("other", "joe@orig.example", "fwd1.example"), "fwd2.example"),
       true, "refused"},
      {"21 days old", aged(21), true, "<joe@orig.example>"},
      {"22 days old", aged(22), true, "refused"},
      {"a day in the future", aged(-1), true, "refused"},
      {"no SRS address", "joe@orig.example", true, "refused"},
      {"SRS0 without its fields", "SRS0=abc@fwd1.example", true, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.address);
    EXPECT_EQ(decode(c.address, c.recurse), c.want);
  }
  // The unchecked decode, for display, still reads every one of them.
  EXPECT_EQ(SRSDecode(SRSEncode("other", "joe@orig.example", "fwd1.example"), true),
            "<joe@orig.example>");
  // With no key, even the address accepted above is refused.
  check.Key.clear();
  EXPECT_EQ(decode(srs0, true), "refused");
}

// Debian's srs tool with the same secret and a hash of the length we
// require: its SRS0 and SRS1 addresses decode; with another secret, a
// shorter hash or a changed sender they do not.
TEST_F(SRSTest, CheckedDecodeOfTheSrsToolsAddresses) {
  // The tool stamps its addresses with the real date, so this test leaves the clock running.
  delivery::TSRSCheck check;
  check.Key = "the secret";
  auto decode = [&](const std::string& a, bool recurse) {
    std::string out;
    return delivery::SRSDecodeChecked(check, a, recurse, out) ? out : std::string("refused");
  };
  // The length is a parameter because the tool may cut its hash to a few characters, and how short
  // a hash may be is part of what is checked.
  auto tool = [](const std::string& secret, int length, const std::string& alias,
                 const std::string& sender) {
    return RunTool({"srs", "--forward", "--alias=" + alias, "--secret=" + secret,
                    "--hashlength=" + std::to_string(length), sender});
  };
  const std::string srs0 = tool("the secret", 8, "fwd1.example", "Joe.Sender@orig.example");
  const std::string srs1 = tool("the secret", 8, "fwd2.example", srs0);
  ASSERT_EQ(srs1.substr(0, 4), "SRS1") << srs1;
  EXPECT_EQ(decode(srs0, true), "<Joe.Sender@orig.example>") << srs0;
  EXPECT_EQ(decode(srs1, true), "<Joe.Sender@orig.example>") << srs1;
  EXPECT_EQ(decode(srs1, false), "<" + srs0.substr(0, srs0.find('@')) + "@fwd1.example>");
  // Hashes are compared without regard to case, as the tool does.
  EXPECT_EQ(decode("SRS0=" + platform::AsciiLowerCase(srs0.substr(5, 8)) + srs0.substr(13), true),
            "<Joe.Sender@orig.example>");
  // Each of these differs from an accepted address in one thing, the secret or the hash length.
  // Eight characters pass with the default setting and four do not.
  EXPECT_EQ(decode(tool("another", 8, "fwd1.example", "joe@orig.example"), true), "refused");
  EXPECT_EQ(decode(tool("the secret", 4, "fwd1.example", "joe@orig.example"), true), "refused");
  std::string changed = srs0;
  // Both names have ten characters, and the hash and day are left alone, so the sender no longer
  // fits the hash.
  changed.replace(changed.find("Joe.Sender"), 10, "Eve.Sender");
  EXPECT_EQ(decode(changed, true), "refused");
  // A shorter hash is taken where the check allows it.
  check.MinHashLength = 4;
  // The same kind of address as refused above, with the right secret, now passes: the length alone
  // had been the reason.
  EXPECT_EQ(decode(tool("the secret", 4, "fwd1.example", "joe@orig.example"), true),
            "<joe@orig.example>");
}

}  // namespace
