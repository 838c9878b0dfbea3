// Random and mutation runs of the list server's command parser: the command
// lines of a message (its body read as the list server reads it, MIME and
// all), the command word, password and "," fields of a line, the member
// address check and the rights a member may ask for by mail. Every input
// must keep the properties checked below; the sanitizers catch the rest.
// MA_FUZZ_SECONDS (default 5) and MA_FUZZ_SEED (default the time) steer a
// run; a failure names the seed and the input's number to run it again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/address.h"
#include "core/strings.h"
#include "delivery/commandlines.h"
#include "delivery/listserver.h"
#include "delivery/members.h"
#include "platform/fs.h"
#include "testsupport/tempdir.h"

namespace {

// Builds message texts by mutating a few seed messages and puts them through the command parser
// until the time is up. Every input is split directly, and every fourth also goes through a
// message file. Both ways lead to the line check, which hands each "," field to the address and
// rights checks. All random choices come from one generator, so a seed fixes the sequence of
// inputs, and a repeat run must last long enough to reach the input number wanted.
uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, while text that does not start with a number gives 0.
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// The seeds cover plain, multipart, quoted-printable and base64 bodies, so that mutations start
// close to each decoding path.
const std::vector<std::string> kSeeds = {
    "From: bob@one.test\r\nSubject: x\r\n\r\nJOIN team\r\nLEAVE team, carl@one.test\r\n",
    "Subject: x\r\n\r\njoin Pa55 team, v1@victim.test, Buy now, 3, city=Oulu&x=1\r\n\r\nHELP\r\n",
    "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
    "WHICH bob@one.test\r\nRECIPIENTS team\r\n--b--\r\n",
    "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    "JOIN team, =22a;b=22@x.test\r\nBL spam@remote.test, , REMOVE=0D=0A.\r\n",
    "Content-Transfer-Encoding: base64\r\n\r\nSk9JTiB0ZWFtDQpMRUFWRSB0ZWFt\r\n",
    "Subject: x\r\n\r\n   DIGEST    team ,  \"john smith\"@one.test  \r\n.\r\nNORMAL team\r\n",
};

// The zero byte needs the count constructor, since a literal would end at it and give an empty
// string. The runs of 64 and 300 characters push addresses towards the length limits.
const std::vector<std::string> kTokens = {
    ",", ";", "@", "\"", "<", ">", "\r\n", "\n", "\r", ".", " ", "\\", std::string(1, '\0'), "JOIN ", "LEAVE ",
    "JOIN-DIGEST ", "=?utf-8?q?", "?=", "=0D=0A", "--b\r\n", "--b--", "\r\n\r\n", "[", "]", "x@[1.2.3.4]",
    std::string(64, 'l'), std::string(300, 'd'), "\xff\xfe", "Content-Type: multipart/alternative; boundary=c\r\n",
    "Content-Transfer-Encoding: base64\r\n", "=", "%", "&", "\t",
};

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}
  // Gives 0 to n - 1. Zero is handled apart because n - 1 would wrap to the largest size_t.
  size_t Below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string Input() {
    std::string s = kSeeds[Below(kSeeds.size())];
    const size_t steps = 1 + Below(12);
    for (size_t i = 0; i < steps; ++i) Step(s);
    // About one input in 50 gets a long tail of a single repeated character, up to 199999 of them.
    if (Below(50) == 0) s.append(Below(200000), static_cast<char>("J\n,@;"[Below(5)]));
    return s;
  }

 private:
  void Step(std::string& s) {
    // The position may equal the size, which insert, erase and substr accept as the end; only the
    // overwrite in case 1 needs an existing byte.
    const size_t at = Below(s.size() + 1);
    switch (Below(6)) {
      case 0: s.insert(at, kTokens[Below(kTokens.size())]); break;
      case 1: if (at < s.size()) s[at] = static_cast<char>(Below(256)); break;
      case 2: s.erase(at, Below(16)); break;
      // substr returns a separate string, so inserting a piece of s into s itself is sound.
      case 3: s.insert(at, s.substr(Below(s.size() + 1), Below(64))); break;  // a piece copied
      case 4: s.insert(at, std::string(Below(8) + 1, static_cast<char>(Below(256)))); break;
      default: {
        const std::string& other = kSeeds[Below(kSeeds.size())];
        s = s.substr(0, at) + other.substr(Below(other.size()));  // spliced
      }
    }
  }
  std::mt19937_64 rng_;
};

bool HasControl(const std::string& s) {
  // Read as unsigned, because bytes from 128 up would be negative in a signed char and count as
  // control characters.
  for (unsigned char ch : s)
    if (ch < 32 || ch == 127) return true;
  return false;
}

void CheckAddress(const std::string& text) {
  // Both the raw text and its normalized form are tried, as either may be accepted where the other
  // is not.
  for (const std::string& a : {text, core::NormalizeAddress(text, true)}) {
    const std::string fault = delivery::MemberAddressFault(a);
    // An empty fault means the address was accepted; the limits below bind accepted addresses
    // only.
    if (!fault.empty()) continue;
    // The last "@" is taken since a quoted local part may hold one too. Its index is also the
    // length of the local part.
    const size_t at = a.rfind('@');
    ASSERT_NE(at, std::string::npos) << a;
    EXPECT_LE(a.size(), delivery::kMaxAddressSize) << a;
    EXPECT_LE(at, delivery::kMaxLocalPartSize) << a;
    EXPECT_EQ(a.find(';'), std::string::npos) << a;
    EXPECT_FALSE(HasControl(a)) << a;
  }
}

void CheckRights(const std::string& field) {
  const int32_t asked = core::StrToNum(field);
  // Runs through every combination of the four right bits as the list's defaults. Whatever was
  // asked, no bit above these may come back, and posting may not be gained when the defaults are
  // set but leave it out. Defaults of 0 are exempt from the posting rule.
  for (int32_t defaults = 0; defaults < 16; ++defaults) {
    const int32_t given = delivery::RightsAskedByMail(asked, defaults);
    EXPECT_EQ(given & ~15, 0) << field;
    if (defaults != 0 && (defaults & delivery::kRightPost) == 0) {
      EXPECT_EQ(given & delivery::kRightPost, 0) << field;
    }
  }
}

void CheckLine(const std::string& line) {
  const delivery::CommandWord word = delivery::SplitCommandWord(line);
  EXPECT_EQ(word.command.find(' '), std::string::npos);
  EXPECT_EQ(word.arguments.rfind(' ', 0), std::string::npos);
  for (char ch : word.command) EXPECT_FALSE(ch >= 'a' && ch <= 'z') << word.command;
  // The password is taken from a copy, so the field split and comma count below still work on the
  // full arguments.
  std::string arguments = word.arguments;
  const std::string password = delivery::TakeFirstWord(arguments, 127);
  EXPECT_LE(password.size(), 127u);
  EXPECT_EQ(password.find(' '), std::string::npos);
  const std::vector<std::string> fields = delivery::CommandFields(word.arguments);
  EXPECT_EQ(fields.size(), static_cast<size_t>(std::count(word.arguments.begin(), word.arguments.end(), ',')) + 1);
  for (const std::string& f : fields) {
    EXPECT_EQ(f, core::Trim(f));
    CheckAddress(f);
    CheckRights(f);
  }
}

void CheckMessage(const std::string& file, const std::string& message) {
  ASSERT_TRUE(platform::WriteFileAtomic(file, message));
  const size_t maxLines = delivery::kMaxCommandLines;
  const delivery::CommandText text = delivery::MessageCommands(file, 65536, maxLines);
  EXPECT_LE(text.lines.size(), maxLines);
  // Lines may be reported as ignored only once the limit is reached.
  if (text.ignored) {
    EXPECT_EQ(text.lines.size(), maxLines);
  }
  size_t total = 0;
  for (const std::string& line : text.lines) {
    EXPECT_FALSE(line.empty() || line == ".");
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line, core::Trim(line));
    total += line.size();
    CheckLine(line);
  }
  EXPECT_LE(total, 65536u);
  // The same text split straight: the bound holds for any text.
  const delivery::CommandText direct = delivery::SplitCommandText(message, 3);
  EXPECT_LE(direct.lines.size(), 3u);
}

TEST(ListCommandsFuzz, ParsedPiecesKeepTheirProperties) {
  const uint64_t seed = EnvNumber("MA_FUZZ_SEED", static_cast<uint64_t>(std::time(nullptr)));
  const auto seconds = std::chrono::seconds(EnvNumber("MA_FUZZ_SECONDS", 5));
  testsupport::TempDir dir;
  const std::string file = dir.winPath() + "message.eml";
  Mutator m(seed);
  const auto end = std::chrono::steady_clock::now() + seconds;
  uint64_t n = 0;
  for (; std::chrono::steady_clock::now() < end; ++n) {
    const std::string input = m.Input();
    // Every fourth input goes through a message file (the MIME reader too).
    if (n % 4 == 0) {
      // A fatal assertion leaves only the helper it stands in; this wrapper makes it end the test
      // as well.
      ASSERT_NO_FATAL_FAILURE(CheckMessage(file, input));
    }
    // Here the raw input is split with no MIME reading, so header lines and encoded text are
    // parsed as commands too.
    for (const std::string& line : delivery::SplitCommandText(input, 1000).lines) CheckLine(line);
    // EXPECT failures let the run go on, so this check stops it at the first input that broke a
    // property.
    if (HasFailure()) {
      ADD_FAILURE() << "MA_FUZZ_SEED=" << seed << ", input " << n;
      return;
    }
  }
  std::printf("%llu inputs from seed %llu\n", static_cast<unsigned long long>(n), static_cast<unsigned long long>(seed));
}

}  // namespace
