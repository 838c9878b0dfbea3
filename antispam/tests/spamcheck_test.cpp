// The anti-spam check, its action step and log line, learning, indexing and
// the spam-folder purge, over a real installation (files storage) with a
// fixed clock.
#include "antispam/spamcheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <thread>
#include <vector>

#include "antispam/bayes.h"
#include "antispam/sarules.h"
#include "antispam/scanwords.h"
#include "antispam/spamaction.h"
#include "antispam/spamlearn.h"
#include "antispam/spamsettings.h"
#include "antispam/tests/sa_corpus.h"
#include "core/digest.h"
#include "core/mime.h"
#include "delivery/tests/fixture.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "store/logwriter.h"
#include "store/setting_numbers.h"

namespace {

using antispam::SpamSettings;
using delivery::TSMTPConnection;
namespace fs = std::filesystem;

// The log tests lean on this value: the file name 20231114.log and the time 22:13:20 in their
// expected lines both come from it, so a change here must be carried over to them.
constexpr int64_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC

// Puts a CR before each LF. The input must hold bare LFs, since a line already ending in CRLF
// would come out as CR CR LF.
std::string Crlf(const std::string& lf) {
  std::string out;
  for (char ch : lf) {
    if (ch == '\n') out += '\r';
    out += ch;
  }
  return out;
}

const std::string kPlain = Crlf(
    "From: Ann <ann@remote.test>\nTo: a@one.test\nSubject: Hello\n"
    "Message-ID: <1@remote.test>\n\nplain words for a plain message about lunch\n");

// The subject and the markup go in unescaped. StaticTests later searches the finished text for
// "text/html" to decide what it tells the tests, so the header must keep that spelling.
std::string Html(const std::string& subject, const std::string& html) {
  return Crlf("From: ads@remote.test\nTo: a@one.test\nSubject: " + subject +
              "\nMIME-Version: 1.0\nContent-Type: text/html; charset=us-ascii\n\n" + html + "\n");
}

// Each test gets its own installation, clock and settings from SetUp, then turns on what it needs.
// LearnTest and SpamAssassinEndToEnd build on the same fixture. The engine keeps its settings,
// switch and hooks globally, so a test changes them through library calls and not through members
// of this class.
class SpamCheckTest : public ::testing::Test, public deliverytest::DeliveryFixture {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper returns from the helper alone; the macro makes SetUp stop as
    // well, so nothing runs over a half-built installation.
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(false));
    platform::SetFixedUnixTime(kNow);
    fs::create_directories(dir.file("spam"));
    // The engine takes its folder in Windows form with a closing backslash, while the tests reach
    // the same files through dir with forward slashes, as in "spam/spam.db".
    antispam::SetSpamFolder(dir.winPath() + "spam\\");
    // Only what a test turns on scores: the rule engine and the static
    // tests are off unless a test wants them.
    antispam::UpdateSpamSettings([](SpamSettings& s) {
      s.SpamAssassinEnabled = false;
      s.SpamBayesian = false;
      s.SpamHTMLPartsOnly = s.SpamHTMLExternalURL = s.SpamHTMLNoText = false;
      s.SpamHTMLScript = s.SpamHTMLEqual = s.SpamBlankMail = false;
      // With automatic indexing left on, an ordinary check could also learn its message and so
      // change files and counters that the test does not look for.
      s.AutoIndexing = false;
    });
    // The switch is off after a library reset. Without this line a check would stop with bypass
    // bit 0x1 and no test of scores could succeed.
    antispam::SetSpamEngineSwitch(true);
    // No lookup leaves the machine: the rule engine's DNS tests get no
    // resolver.
    antispam::GetSpamCheckHooks().resolver = [] { return std::unique_ptr<core::TResolver>(); };
    ASSERT_NO_FATAL_FAILURE(AddUser("one.test", "a", deliverytest::Layout::kPop3));
    ASSERT_NO_FATAL_FAILURE(AddUser("one.test", "b", deliverytest::Layout::kPop3));
  }
  void TearDown() override { TearDownInstallation(); }

  // Edits the settings in force, so successive calls in one test add up. A test that wants the
  // defaults assigns SpamSettings() first, which also brings back the scoring that SetUp turned
  // off.
  void Settings(const std::function<void(SpamSettings&)>& edit) {
    antispam::UpdateSpamSettings(edit);
  }

  // Builds the context a finished SMTP transaction would leave: a spooled file, its recipients and
  // a message id. Recipients are bracketed addresses separated by semicolons. The fixed id shows
  // up again in the expected log lines.
  TSMTPConnection Message(const std::string& bytes, const std::string& recipients = "<a@one.test>",
                          const std::string& name = "msg.tmp") {
    TSMTPConnection c = Context(Spool(bytes, name));
    delivery::SetContextRecipients(c, recipients);
    delivery::SetMessageId(c, "ABC12345");
    return c;
  }
  // Reads the header from the file and not from the context, so it shows whether the action step
  // really rewrote the message.
  std::string Subject(const TSMTPConnection& c) {
    return core::GetHeaderValue(c.MessageFile, "Subject:");
  }
  // The level is set twice because it is held in two places: the configuration value and entry 9
  // of the log writer's level table. The other levels are cleared. In LogLineByteForByte 1 logs
  // genuine mail too, 2 leaves it out and 0 logs nothing.
  void UseLog(int level) {
    store::SetConfigInt(store::setting::kAntispamLogLevel, level);
    store::UpdateLogSettings([&](store::LogSettings& s) {
      s.logsFolder = dir.winPath() + "logs\\";
      s.levels.fill(0);
      s.levels[9] = level;
    });
  }
  // Gives an empty string when no log file exists, so a test can compare with "" to show that
  // nothing was logged.
  std::string Log() {
    return dir.exists("logs/antispam/20231114.log") ? dir.read("logs/antispam/20231114.log") : "";
  }
  // A word database whose words are all spam or all genuine.
  void WordDatabase(int genuine, int spam, const std::vector<std::string>& spamWords) {
    // Words are written in sorted order whatever order the caller gives. The first line carries
    // the word count and the two message counts: WordDatabase(10, 10, {"lunch"}) starts with 1, 10
    // and 10, separated by tabs. The words all get the same three figures, so a test can vary the
    // words and the message counts alone.
    std::vector<std::string> sorted = spamWords;
    std::sort(sorted.begin(), sorted.end());
    std::string text = std::to_string(sorted.size()) + "\t" + std::to_string(genuine) + "\t" +
                       std::to_string(spam) + "\t2007/3/5\ttest\r\n";
    for (const auto& w : sorted) text += w + "\t45000\t0\t50\r\n";
    dir.write("spam/spam.db", text);
  }
};

// ---- bypass ----

TEST_F(SpamCheckTest, EachBypassBit) {
  dir.write("spam/spambypass.dat", "listed@remote.test\r\n");
  struct Case {
    const char* name;
    std::function<void(TSMTPConnection&)> prepare;
    // The exact bit set expected, not a mask: a case also fails when an additional bit appears.
    uint16_t want;
  } cases[] = {
      {"none", [](TSMTPConnection&) {}, 0},
      {"switch off", [](TSMTPConnection&) { antispam::SetSpamEngineSwitch(false); }, 0x1},
      {"whitelisted", [](TSMTPConnection& c) { c.SpamWhitelisted = true; }, 0x2},
      {"authenticated", [](TSMTPConnection& c) { c.Authenticated = true; }, 0x4},
      {"trusted", [](TSMTPConnection& c) { c.TrustedSession = true; }, 0x4},
      {"trusted, setting off",
       [this](TSMTPConnection& c) {
         // A trusted session gives 0x4 just while BypassLocalIPs is on, which the case before this
         // one gets from the default settings. An authenticated session shares the same bit.
         c.TrustedSession = true;
         Settings([](SpamSettings& s) { s.BypassLocalIPs = false; });
       },
       0},
      {"outgoing",
       [this](TSMTPConnection& c) {
         // One remote recipient is enough to make the message outgoing, even with a local one
         // beside it. The next case has the same setting with two local recipients and gets no
         // bit.
         Settings([](SpamSettings& s) { s.OutgoingRules = 1; });
         delivery::SetContextRecipients(c, "<a@one.test>;<x@far.test>");
       },
       0x8},
      {"outgoing, all local",
       [this](TSMTPConnection& c) {
         Settings([](SpamSettings& s) { s.OutgoingRules = 1; });
         delivery::SetContextRecipients(c, "<a@one.test>;<b@one.test>");
       },
       0},
      {"98,304 bytes", [](TSMTPConnection& c) { c.MessageSize = 98304; }, 0x10},
      {"98,303 bytes", [](TSMTPConnection& c) { c.MessageSize = 98303; }, 0},
      {"listed", [](TSMTPConnection& c) { c.Sender = "<listed@remote.test>"; }, 0x20},
      {"listed and whitelisted",
       [](TSMTPConnection& c) {
         // The bits are collected and not cut short at the first match: 0x20 for the listed sender
         // and 0x2 for the whitelist give 0x22.
         c.Sender = "<listed@remote.test>";
         c.SpamWhitelisted = true;
       },
       0x22},
      {"not a user", [](TSMTPConnection& c) { c.RecipientNotLocal = true; }, 0x40},
      {"not a user, two recipients",
       [](TSMTPConnection& c) {
         // The flag that gives 0x40 for one recipient counts for nothing here, because a second
         // recipient is present.
         c.RecipientNotLocal = true;
         delivery::SetContextRecipients(c, "<a@one.test>;<b@one.test>");
       },
       0},
      // Mode 1: only recipients with anti-spam are checked. The domain flag
      // is clear, so an existing account has none and an unknown one has.
      {"no recipient has anti-spam",
       [](TSMTPConnection&) { store::SetConfigInt(store::setting::kAntispamDeliveryByte, 1); }, 0x80},
      {"a recipient has anti-spam",
       [](TSMTPConnection& c) {
         store::SetConfigInt(store::setting::kAntispamDeliveryByte, 1);
         delivery::SetContextRecipients(c, "<nobody@one.test>");
       },
       0},
  };
  // The switch, the settings and the delivery byte are global, and the prepare functions change
  // them. All three go back to their defaults before each case, so the order of the table does not
  // matter.
  for (auto& k : cases) {
    antispam::SetSpamEngineSwitch(true);
    Settings([](SpamSettings& s) { s = SpamSettings(); });
    store::SetConfigInt(store::setting::kAntispamDeliveryByte, 0);
    TSMTPConnection c = Message(kPlain);
    k.prepare(c);
    EXPECT_EQ(antispam::SpamBypassBits(c), k.want) << k.name;
  }
}

// The context starts with stale values to show which ones a bypass resets: the score 999 goes to
// 0, the probability 1234 stays, and reason bit 0x200 is added to the old 0x80, giving 0x280.
TEST_F(SpamCheckTest, BypassedCheckLeavesTheRestAlone) {
  TSMTPConnection c = Message(kPlain);
  c.Authenticated = true;
  c.SpamScore = 999;
  c.SpamReasons = 0x80;
  c.SpamProbability = 1234;
  std::unique_ptr<delivery::TContentFilterRecord> record =
      std::make_unique<delivery::TContentFilterRecord>();
  // A record is passed in on purpose: the check must empty the pointer when it bypasses, so a
  // caller cannot go on with a record from an earlier message.
  antispam::CheckMessageSpam(c, record);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(c.SpamBypass, 0x4);
  EXPECT_EQ(c.SpamReasons, 0x280);
  EXPECT_EQ(c.SpamScore, 0);
  EXPECT_EQ(c.SpamProbability, 1234u);
  EXPECT_FALSE(c.IsSpam);
  EXPECT_EQ(c.SpamAction, 0);
}

TEST_F(SpamCheckTest, EngineSwitchIsOffUntilTurnedOn) {
  // The reset undoes the switch that SetUp turned on and so shows the state of a fresh start.
  core::ResetLibraryState();
  EXPECT_FALSE(antispam::SpamEngineSwitch());
  antispam::SetSpamEngineSwitch(true);
  EXPECT_TRUE(antispam::SpamEngineSwitch());
}

// ---- scores ----

TEST_F(SpamCheckTest, ScoreArithmetic) {
  // The scores lie on a line from 300 at the threshold to 1000 at certainty. For 0.75 with
  // threshold 0.5 the probability is halfway, so 300 + 350 = 650. A threshold of 1.0 leaves no
  // range to divide by, and the full 1000 is expected.
  EXPECT_EQ(antispam::BayesSpamScore(1.0, 0.9), 1000);
  EXPECT_EQ(antispam::BayesSpamScore(0.9, 0.9), 300);
  EXPECT_EQ(antispam::BayesSpamScore(0.75, 0.5), 650);
  EXPECT_EQ(antispam::BayesSpamScore(0.5, 1.0), 1000);
  // The hash score: the tenth sighting with T 10, 20 recipients at once,
  // and counts that overflowed 32 bits.
  EXPECT_EQ(antispam::HashTestScore(10, 10, 3.0), 300);
  // The score climbs steeply past the threshold: from 300 at 10 sightings to 2300 at 20. Large
  // counts must stop at INT32_MAX, as a wrapped result would be negative and let a mass mailing
  // through.
  EXPECT_EQ(antispam::HashTestScore(20, 10, 3.0), 2300);
  EXPECT_EQ(antispam::HashTestScore(100000, 10, 3.0), INT32_MAX);
  EXPECT_EQ(antispam::HashTestScore(INT32_MAX, 1, 3.0), INT32_MAX);
  // A threshold of zero or below means no hash test, so the score is 0 and nothing is divided by
  // it.
  EXPECT_EQ(antispam::HashTestScore(5, 0, 3.0), 0);
  EXPECT_EQ(antispam::HashTestScore(5, -1, 3.0), 0);
  // The sum is held at both ends of the 32-bit range. Fractions are cut off and not rounded: 10 +
  // 2.99 = 12.99 becomes 12.
  EXPECT_EQ(antispam::AddScore(INT32_MAX - 5, 100), INT32_MAX);
  EXPECT_EQ(antispam::AddScore(INT32_MIN + 5, -100), INT32_MIN);
  EXPECT_EQ(antispam::AddScore(10, 2.99), 12);
}

TEST_F(SpamCheckTest, HashTestCountsSightingsWithinTheWindow) {
  Settings([](SpamSettings& s) { s.SpamHashActive = true; });
  // The key joins the subject and the From text with nothing between them, and its MD5 is the name
  // of the counter file. Messages with the same two headers share one counter, whatever their
  // bodies say.
  const std::string key = core::MD5String("HelloAnn <ann@remote.test>", true);
  const std::string file = "spam/hash/" + key;
  // Nine sightings stay below the threshold of 10. The loop spools a new message each time, so the
  // count can only come from the file that the calls share.
  for (int i = 1; i <= 9; ++i) {
    TSMTPConnection c = Message(kPlain);
    EXPECT_FALSE(antispam::CheckMessageHash(c)) << i;
    EXPECT_EQ(c.SpamScore, 0);
  }
  // The file holds the count and the time of the last sighting as a DOS stamp. The comparison can
  // be exact because the clock stands still.
  EXPECT_EQ(dir.read(file), "9\r\n" +
                                std::to_string(platform::DateTimeToDosStamp(platform::Now())) +
                                "\r\n");
  // The tenth sighting reaches the threshold itself, so the test fires at 10 and not first at 11.
  TSMTPConnection tenth = Message(kPlain);
  EXPECT_TRUE(antispam::CheckMessageHash(tenth));
  EXPECT_EQ(tenth.SpamScore, 300);

  // Ten minutes and a bit of silence start the count again.
  platform::SetFixedUnixTime(kNow + 11 * 60);
  TSMTPConnection later = Message(kPlain);
  EXPECT_FALSE(antispam::CheckMessageHash(later));
  // Just the count is compared; the stamp behind it has moved on with the clock.
  EXPECT_EQ(dir.read(file).substr(0, 3), "1\r\n");

  // Twenty recipients seen at once.
  std::string many;
  for (int i = 0; i < 20; ++i) many += "<r" + std::to_string(i) + "@one.test>;";
  // Another subject and sender give another key, so this counter starts empty. One message to 20
  // recipients counts as 20 sightings and passes the threshold at once.
  TSMTPConnection burst = Message(Crlf("Subject: other\nFrom: x@y.test\n\nhi\n"), many);
  EXPECT_TRUE(antispam::CheckMessageHash(burst));
  EXPECT_EQ(burst.SpamScore, 2300);

  // A count near the 32-bit limit saturates instead of wrapping.
  dir.write(file, "2147483640\r\n0\r\n");
  // 2147483640 + 20 would be 2147483660, beyond the limit of 2147483647. The zero stamp in the
  // file does not start the count again: a fresh count of 20 would score 2300 and not INT32_MAX.
  TSMTPConnection huge = Message(kPlain, many);
  EXPECT_TRUE(antispam::CheckMessageHash(huge));
  EXPECT_EQ(huge.SpamScore, INT32_MAX);
  // Twelve characters are the ten digits of the saturated count and its CRLF.
  EXPECT_EQ(dir.read(file).substr(0, 12), "2147483647\r\n");

  // A threshold of 0 turns the test off; no key, no file.
  Settings([](SpamSettings& s) { s.SpamHashThreshold = 0; });
  TSMTPConnection off = Message(kPlain);
  EXPECT_FALSE(antispam::CheckMessageHash(off));
  EXPECT_EQ(off.SpamScore, 0);
  Settings([](SpamSettings& s) { s.SpamHashThreshold = 10; });
  // With neither Subject nor From there is nothing to build a key from. Without this rule all such
  // messages would share one counter and soon push each other over the threshold.
  TSMTPConnection empty = Message(Crlf("X: 1\n\nbody\n"));
  EXPECT_FALSE(antispam::CheckMessageHash(empty));
}

TEST_F(SpamCheckTest, TextComparison) {
  struct Norm {
    std::string in;
    bool letters;
    std::string want;
  } norms[] = {
      {"  Hello\tWORLD\r\n again  ", false, "hello world again"},
      {"A\0b", false, std::string("a b")},
      {"I have a Cat, 2 dogs & x y", true, "have cat dogs"},
      {"", true, ""},
      {"a", true, ""},
  };
  // The table entry was built from a C string, which ends at the NUL and holds just "A". Giving
  // the length puts all three bytes in, so the NUL is really tested; it must come out as a blank.
  norms[1].in = std::string("A\0b", 3);
  for (auto& n : norms) {
    std::string t = n.in;
    antispam::NormalizeCompareText(t, n.letters);
    EXPECT_EQ(t, n.want) << n.in;
  }
  // The distance is the least number of single-character edits. From "kitten" to "sitting" it is
  // 3: k to s, e to i, and a g added. Case counts, as "Abc" against "abc" shows, so texts need
  // NormalizeCompareText first if case is to be ignored.
  struct Lev {
    const char* a;
    const char* b;
    int want;
  } levs[] = {{"", "abc", 3}, {"abc", "", 3}, {"kitten", "sitting", 3},
              {"flaw", "lawn", 2}, {"same", "same", 0}, {"Abc", "abc", 1}};
  for (auto& l : levs) EXPECT_EQ(antispam::LevenshteinDistance(l.a, l.b), l.want) << l.a;
}

TEST_F(SpamCheckTest, StaticTests) {
  Settings([](SpamSettings& s) { s = SpamSettings(); });
  // The HTML cases carry bit 0x1 with 200 points, and a second finding adds another 200: an
  // external image gives 0x1 + 0x2 = 0x3 and 400. The word list "casino;;viagra" has an empty
  // entry; it must be skipped, since an empty word is found in any text and would make the
  // "absent" case fire.
  struct Case {
    const char* name;
    std::string message;
    std::function<void(SpamSettings&)> edit;
    uint32_t bits;
    int32_t score;
  } cases[] = {
      {"HTML only", Html("Hi", "<html><body>Some words here</body></html>"), {}, 0x1, 200},
      {"external image",
       Html("Hi", "<html><body>Look <IMG SRC=\"http://x.test/a.gif\"> now</body></html>"), {},
       0x3, 400},
      {"no text", Html("Hi", "<html><body><img src=\"cid:1\"></body></html>"), {}, 0x5, 400},
      {"script", Html("Hi", "<html><body>x<SCRIPT>go()</SCRIPT></body></html>"), {}, 0x9, 400},
      {"listed word, upper case in the HTML",
       Html("Hi", "<html><body>BUY VIAGRA now</body></html>"),
       [](SpamSettings& s) { s.SpamHTMLOtherFilters = "casino;;viagra"; }, 0x41, 400},
      {"listed words absent", Html("Hi", "<html><body>nothing here</body></html>"),
       [](SpamSettings& s) { s.SpamHTMLOtherFilters = "casino;;viagra"; }, 0x1, 200},
      {"blank", Crlf("From: a@b.test\nSubject:  \n\n\n"), {}, 0x20, 100},
  };
  for (auto& k : cases) {
    // Starts from the defaults for each case. An empty std::function throws when called, so the
    // cases without an edit need the test before the call.
    Settings([&](SpamSettings& s) {
      s = SpamSettings();
      if (k.edit) k.edit(s);
    });
    TSMTPConnection c = Message(k.message);
    // The caller tells the tests what the message holds. It is read from the message text here, so
    // a new HTML case needs no additional field in the table.
    const bool html = k.message.find("text/html") != std::string::npos;
    const bool fired = antispam::RunStaticSpamTests(c, html ? 1 : 0, 0, html);
    EXPECT_EQ(c.SpamTests, k.bits) << k.name;
    EXPECT_EQ(c.SpamScore, k.score) << k.name;
    // The return value must agree with the bits: true exactly when a test fired.
    EXPECT_EQ(fired, k.bits != 0) << k.name;
  }
  // Alternatives that say the same pass; different ones fire.
  const std::string alt =
      "From: a@b.test\nSubject: Alt\nMIME-Version: 1.0\n"
      "Content-Type: multipart/alternative; boundary=\"B\"\n\n--B\n"
      "Content-Type: text/plain\n\n%TEXT%\n--B\nContent-Type: text/html\n\n"
      "<html><head><title>t</title></head><body><p>Meeting moved to Tuesday afternoon "
      "please bring the quarterly figures</p></body></html>\n--B--\n";
  // Fills the plain part and leaves the HTML part fixed, so the two messages below differ in that
  // text alone. The 6 is the length of "%TEXT%", and the line ends are converted last so that the
  // inserted text gets them too.
  auto with = [&](const std::string& text) {
    std::string m = alt;
    m.replace(m.find("%TEXT%"), 6, text);
    return Crlf(m);
  };
  // The plain text has a comma and a full stop that the HTML lacks, and the HTML has a title that
  // the plain text lacks. Neither may count as a difference.
  TSMTPConnection same =
      Message(with("Meeting moved to Tuesday afternoon, please bring the quarterly figures."));
  antispam::RunStaticSpamTests(same, 1, 1, true);
  // Other tests may fire on the same message, so bit 0x10 is masked out and the score is left
  // unchecked.
  EXPECT_EQ(same.SpamTests & 0x10, 0u);
  TSMTPConnection other = Message(with("Cheap watches and pills for everyone today only"));
  antispam::RunStaticSpamTests(other, 1, 1, true);
  EXPECT_EQ(other.SpamTests & 0x10, 0x10u);
}

// ---- the whole check ----

TEST_F(SpamCheckTest, ListedCharsetScoresOnceAndIsNotLearned) {
  // An index limit of 101 percent lies above any probability, since 10000 stands for 100 percent.
  // The limit for genuine mail can therefore not be the reason why nothing is learned below.
  Settings([](SpamSettings& s) {
    s = SpamSettings();
    s.SpamAssassinEnabled = false;
    s.AutoIndexing = true;
    s.IndexGenuinePercentage = 101;
  });
  WordDatabase(10, 10, {"lunch"});
  TSMTPConnection c = Message(Crlf("From: a@b.test\nSubject: hi\nContent-Type: text/plain; "
                                   "charset=gb2312\n\nwords words\n"));
  std::unique_ptr<delivery::TContentFilterRecord> record;
  antispam::CheckMessageSpam(c, record);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->WordList, nullptr);  // freed
  EXPECT_EQ(c.SpamReasons & 0x8, 0x8);
  EXPECT_EQ(c.SpamTests & 0x100, 0x100u);
  // The listed charset is charged one time, and 300 is just enough: it equals the default spam
  // threshold, so the message is marked as spam with no other finding.
  EXPECT_EQ(c.SpamScore, 300);
  EXPECT_EQ(antispam::GetLearnCounter().learned, 0);
  EXPECT_TRUE(c.IsSpam);
  EXPECT_EQ(c.SpamAction, antispam::kActionSpam);
}

TEST_F(SpamCheckTest, BayesianStep) {
  Settings([](SpamSettings& s) { s.SpamBayesian = true; });
  // Equal message counts keep the database from leaning to one side, so the rating comes from the
  // words.
  WordDatabase(100, 100, {"casino", "jackpot", "winner", "bonus", "money"});
  const std::string spam =
      Crlf("From: a@b.test\nSubject: casino jackpot\n\ncasino jackpot winner bonus money\n");
  TSMTPConnection c = Message(spam);
  std::unique_ptr<delivery::TContentFilterRecord> record;
  antispam::CheckMessageSpam(c, record);
  // Probabilities are kept in ten-thousandths, so 9000 is the 0.9 that the score below takes as
  // its threshold.
  EXPECT_GE(c.SpamProbability, 9000u);
  EXPECT_EQ(c.SpamReasons, 0x2);
  // The expected score is worked out from the probability the check found. The test holds the two
  // in step without fixing the exact rating of these words.
  EXPECT_EQ(c.SpamScore, antispam::BayesSpamScore(c.SpamProbability / 10000.0, 0.9));

  // With this setting the message is still rated, so its probability is there for later steps, but
  // neither a reason nor a score comes of it.
  Settings([](SpamSettings& s) { s.SpamBayesianNoTag = true; });
  TSMTPConnection quiet = Message(spam);
  antispam::CheckMessageSpam(quiet, record);
  EXPECT_GE(quiet.SpamProbability, 9000u);
  EXPECT_EQ(quiet.SpamReasons, 0);
  EXPECT_EQ(quiet.SpamScore, 0);

  // No database: the probability stays as it was.
  core::ResetLibraryState();
  // The reset has dropped what SetUp installed, so the installation, the spam folder and the
  // switch must be set again, in this order after it. The folder named next does not exist, which
  // gives the case without a database.
  testsupport::UseStoreInstallation(dir);
  antispam::SetSpamFolder(dir.winPath() + "nothing\\");
  antispam::SetSpamEngineSwitch(true);
  TSMTPConnection none = Message(spam);
  delivery::TContentFilterRecord r;
  r.WordList = std::make_shared<antispam::TScanWords>();
  EXPECT_FALSE(antispam::RateMessageBayes(none, r));
  EXPECT_EQ(none.SpamProbability, 0u);
}

// ---- action ----

TEST_F(SpamCheckTest, ChooseActionTable) {
  // Accounts with a level (the account's anti-spam byte).
  ASSERT_NO_FATAL_FAILURE(AddUser("one.test", "low", deliverytest::Layout::kPop3, {{1, "", 1}}));
  // The last figure is the level. A higher level is stricter: level 3 marks from 3.00, level 1 not
  // before 9.00.
  ASSERT_NO_FATAL_FAILURE(AddUser("one.test", "high", deliverytest::Layout::kPop3, {{1, "", 3}}));
  // The level of an account counts when bit 0 of the mode is set, custom users are allowed and
  // there is a single, known recipient with a level. Otherwise the general threshold of 300 holds.
  // So 800 for the level 1 account gives no action in mode 1, but SPAM in mode 0 or with a second
  // recipient. With quarantine on, the level does not hold the message back: 800 gives action 2.
  struct Case {
    const char* name;
    int32_t score;
    std::function<void(SpamSettings&)> edit;
    const char* recipients;
    int mode;
    uint8_t want;
    int32_t scoreAfter;
  } cases[] = {
      {"below", 299, {}, "<a@one.test>", 0, 0, 299},
      {"at SAScoreValue", 300, {}, "<a@one.test>", 0, 1, 300},
      {"capped", 1200, {}, "<a@one.test>", 0, 1, 1000},
      {"SAScore off", 500, [](SpamSettings& s) { s.SAScore = false; }, "<a@one.test>", 0, 0, 500},
      {"delete at 10.00", 1000, [](SpamSettings& s) { s.SADelete = true; }, "<a@one.test>", 0, 3,
       1000},
      {"quarantine", 700, [](SpamSettings& s) { s.SAQuarantine = true; }, "<a@one.test>", 0, 2, 700},
      {"delete wins over quarantine", 1000,
       [](SpamSettings& s) { s.SADelete = s.SAQuarantine = true; }, "<a@one.test>", 0, 3, 1000},
      {"level 3 at 2.99", 299, {}, "<high@one.test>", 1, 0, 299},
      {"level 3 at 3.00", 300, {}, "<high@one.test>", 1, 1, 300},
      {"level 1 at 8.00", 800, {}, "<low@one.test>", 1, 0, 800},
      {"level 1 at 9.00", 900, {}, "<low@one.test>", 1, 1, 900},
      {"level 0 keeps", 300, {}, "<a@one.test>", 1, 1, 300},
      {"unknown account keeps", 300, {}, "<nobody@one.test>", 1, 1, 300},
      {"mode bit clear", 800, {}, "<low@one.test>", 0, 1, 800},
      {"two recipients", 800, {}, "<low@one.test>;<a@one.test>", 1, 1, 800},
      {"custom users off", 800, [](SpamSettings& s) { s.SpamCustomUsers = false; },
       "<low@one.test>", 1, 1, 800},
      {"quarantine keeps level", 800, [](SpamSettings& s) { s.SAQuarantine = true; },
       "<low@one.test>", 1, 2, 800},
  };
  for (auto& k : cases) {
    Settings([&](SpamSettings& s) {
      s = SpamSettings();
      if (k.edit) k.edit(s);
    });
    store::SetConfigInt(store::setting::kAntispamDeliveryByte, k.mode);
    TSMTPConnection c = Message(kPlain, k.recipients);
    c.SpamScore = k.score;
    EXPECT_EQ(antispam::ChooseSpamAction(c), k.want) << k.name;
    // The function also changes the context: a score above 1000 is cut to 1000 there, so later
    // steps and the log see the capped value. Lower scores stay as they are.
    EXPECT_EQ(c.SpamScore, k.scoreAfter) << k.name;
  }
  // The position in this table is the action code. Codes without a name give an empty string, and
  // 255 shows that a value far outside the table is not used as an index.
  const char* names[] = {"NONE", "SPAM", "QUARANTINE", "DELETE", "CR", "", ""};
  for (uint8_t a = 0; a < 7; ++a) EXPECT_EQ(antispam::GetSpamActionName(a), names[a]);
  EXPECT_EQ(antispam::GetSpamActionName(255), "");
}

TEST_F(SpamCheckTest, ApplyActionTable) {
  // This account receives the quarantine copy at the end of the test; the cases in the table do
  // not use it.
  ASSERT_NO_FATAL_FAILURE(AddUser("one.test", "q", deliverytest::Layout::kPop3));
  // Quarantine and delete finish the message for a single recipient. With two, delete does not:
  // the first recipient's flag becomes 1, the second keeps the 3 set before, and the message goes
  // on with a tagged subject. A whitelisted or listed sender leaves the subject alone, and a
  // custom tag is trimmed and followed by one blank.
  struct Case {
    const char* name;
    uint8_t action;
    const char* recipients;
    std::function<void(TSMTPConnection&, SpamSettings&)> edit;
    bool handled;
    // Expected flags by recipient position. An empty list checks none.
    std::vector<uint8_t> flags;
    std::string subject;
  } cases[] = {
      {"spam", 1, "<a@one.test>", {}, false, {}, "[Spam] Hello"},
      {"quarantine, one recipient", 2, "<a@one.test>", {}, true, {}, "[Spam] Hello"},
      {"delete, one recipient", 3, "<a@one.test>", {}, true, {}, "Hello"},
      {"delete, two recipients", 3, "<a@one.test>;<b@one.test>",
       [](TSMTPConnection& c, SpamSettings&) { delivery::SetMessageFlag(c, 1, 3); }, false,
       {1, 3}, "[Spam] Hello"},
      {"whitelisted", 1, "<a@one.test>",
       [](TSMTPConnection& c, SpamSettings&) { c.SpamWhitelisted = true; }, false, {}, "Hello"},
      {"no tag", 1, "<a@one.test>", [](TSMTPConnection&, SpamSettings& s) { s.AddSubject = false; },
       false, {}, "Hello"},
      {"own tag", 1, "<a@one.test>",
       [](TSMTPConnection&, SpamSettings& s) { s.AddSubjectString = "  ***SPAM***  "; }, false, {},
       "***SPAM*** Hello"},
      {"listed in spambypass.dat", 2, "<a@one.test>",
       [this](TSMTPConnection&, SpamSettings&) {
         dir.write("spam/spambypass.dat", "ann@remote.test\r\n");
       },
       false, {}, "Hello"},
  };
  for (auto& k : cases) {
    fs::remove(dir.file("spam/spambypass.dat"));
    // The edit works on a local copy of the defaults, which is then installed whole. The edit can
    // thus change the message and the settings together, before the action runs.
    SpamSettings s;
    TSMTPConnection c = Message(kPlain, k.recipients);
    c.Sender = "<ann@remote.test>";
    c.SpamAction = k.action;
    c.IsSpam = true;
    if (k.edit) k.edit(c, s);
    Settings([&](SpamSettings& v) { v = s; });
    bool handled = false, held = false, refused = false;
    antispam::ApplySpamAction(c, handled, held, refused);
    EXPECT_EQ(handled, k.handled) << k.name;
    EXPECT_FALSE(held) << k.name;
    for (size_t i = 0; i < k.flags.size(); ++i)
      EXPECT_EQ(delivery::GetMessageFlag(c, i), k.flags[i]) << k.name << " " << i;
    EXPECT_EQ(Subject(c), k.subject) << k.name;
  }

  // A quarantine copy goes to the quarantine address.
  Settings([](SpamSettings& s) {
    s = SpamSettings();
    s.QuarantineAddress = "q@one.test";
  });
  TSMTPConnection c = Message(kPlain);
  c.SpamAction = antispam::kActionQuarantine;
  c.IsSpam = true;
  bool handled = false, held = false, refused = false;
  antispam::ApplySpamAction(c, handled, held, refused);
  EXPECT_TRUE(handled);
  // The copy arrives as a stored message of the local account, with the tag already in its
  // subject.
  const auto copies = Stored("one.test/q", ".tmp");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(copies[0].find("Subject: [Spam] Hello"), std::string::npos);
}

TEST_F(SpamCheckTest, ChallengeAndAddressBookThroughTheHooks) {
  // The hooks are global, and the functions set here hold references to this test's local
  // variables. They must not be called after the test returns.
  auto& hooks = antispam::GetSpamActionHooks();
  int holds = 0;
  bool refuse = false, toldSpam = false;
  // Stands in for the challenge step: it counts its calls, passes on the refusal the test asks for
  // and notes whether it was told of spam. It sets neither "handled" nor "held", so the values
  // checked below come from ProcessSpamResult itself.
  hooks.holdForChallenge = [&](TSMTPConnection&, bool&, bool& r, bool isSpam) {
    ++holds;
    r = refuse;
    toldSpam = isSpam;
    return false;
  };
  Settings([](SpamSettings& s) { s.SpamChallenge = true; });
  // By default genuine mail passes and spam is challenged.
  TSMTPConnection genuine = Message(kPlain);
  bool handled = false, held = false;
  // A true result lets the transaction go on, whether or not the message was held; false means
  // that the sender is refused.
  EXPECT_TRUE(antispam::ProcessSpamResult(genuine, handled, held));
  EXPECT_FALSE(handled);
  EXPECT_FALSE(held);
  EXPECT_EQ(holds, 0);
  TSMTPConnection spam = Message(kPlain);
  spam.IsSpam = true;
  spam.SpamAction = 1;
  EXPECT_TRUE(antispam::ProcessSpamResult(spam, handled, held));
  EXPECT_TRUE(handled);
  EXPECT_TRUE(held);
  EXPECT_TRUE(toldSpam);
  EXPECT_EQ(Subject(spam), "Hello");  // held, not tagged
  // Challenging unmarked mail too: a genuine message is held as such.
  Settings([](SpamSettings& s) { s.SpamChallengeUnMarked = true; });
  TSMTPConnection unmarked = Message(kPlain);
  // The call before left both flags set. They are cleared ahead of the next call, so an old value
  // cannot pass for a new result.
  handled = held = false;
  EXPECT_TRUE(antispam::ProcessSpamResult(unmarked, handled, held));
  EXPECT_TRUE(held);
  EXPECT_FALSE(toldSpam);
  // Two holds so far: the spam message and this one. The refused sender below makes the third, and
  // the count must then stay at 3.
  EXPECT_EQ(holds, 2);
  // A refused sender.
  refuse = true;
  TSMTPConnection refused = Message(kPlain);
  handled = held = false;
  EXPECT_FALSE(antispam::ProcessSpamResult(refused, handled, held));
  // With bit 0 of the challenge mode, a recipient without
  // challenge-response lets the message pass unheld.
  refuse = false;
  // The bit alone decides nothing: it makes the step ask isChallengeEnabled, and the "no" from
  // that hook is what lets the message through.
  store::SetConfigInt(store::setting::kChallengeBypassByte, 1);
  hooks.isChallengeEnabled = [](TSMTPConnection&, const platform::RecordView*, bool) {
    return false;
  };
  TSMTPConnection passes = Message(kPlain);
  handled = held = false;
  EXPECT_TRUE(antispam::ProcessSpamResult(passes, handled, held));
  EXPECT_FALSE(held);
  EXPECT_EQ(holds, 3);
  // Whitelisted by a rule: nothing at all is applied.
  TSMTPConnection white = Message(kPlain);
  // Challenging is still on and the message is marked as spam, yet the whitelist comes first: the
  // mark is taken off and no hold is made.
  white.SpamWhitelisted = true;
  white.IsSpam = true;
  white.SpamAction = 1;
  handled = held = false;
  EXPECT_TRUE(antispam::ProcessSpamResult(white, handled, held));
  EXPECT_FALSE(held);
  EXPECT_FALSE(white.IsSpam);
  EXPECT_EQ(holds, 3);

  // A sender in the address book is not spam.
  Settings([](SpamSettings& s) { s.SpamChallenge = false; });
  std::string asked;
  hooks.isAddressBookEmail = [&](const std::string& r, const std::string& sender, int) {
    asked = r + "|" + sender;
    return true;
  };
  TSMTPConnection known = Message(kPlain);
  known.Sender = "<ann@remote.test>";
  known.IsSpam = true;
  known.SpamAction = 1;
  handled = held = false;
  EXPECT_TRUE(antispam::ProcessSpamResult(known, handled, held));
  // The sender arrives without its angle brackets, and the recipient argument is empty here. A
  // hook has to accept both.
  EXPECT_EQ(asked, "|ann@remote.test");
  EXPECT_FALSE(known.IsSpam);
  EXPECT_EQ(Subject(known), "Hello");
}

// ---- log ----

TEST_F(SpamCheckTest, LogLineByteForByte) {
  UseLog(1);
  TSMTPConnection c = Message(kPlain, "<a@one.test>;<b@one.test>");
  c.Sender = "<ann@remote.test>";
  c.SpamScore = 550;
  c.SpamReasons = 0x1;
  c.SpamAction = 1;
  c.IsSpam = true;
  c.HasRemoteIP = true;
  c.RemoteIP = "192.0.2.7";
  bool handled = false, held = false;
  Settings([](SpamSettings& s) { s.AddSubject = false; });
  antispam::ProcessSpamResult(c, handled, held);
  // The thread number differs from run to run, so it is worked out here the way the log prints it:
  // four hexadecimal digits.
  const std::string tid = store::ThreadIdHex(platform::CurrentThreadId(), 4);
  // The first column is 16 characters wide, filled with blanks: 9 of address and 7 blanks here, 6
  // for "SYSTEM" and 10 blanks further down. The score 550 prints as 5.50.
  std::string want = "192.0.2.7       [" + tid +
                     "] 22:13:20 ABC12345 '<ann@remote.test>' '<a@one.test>' score 5.50 reason "
                     "[SpamAssassin=5.50] action SPAM\r\n";
  EXPECT_EQ(Log(), want);

  // Reasons and bypass print in the table's order.
  TSMTPConnection b = Message(kPlain);
  // 0x205 is 0x200 + 0x4 + 0x1, which print as Bypass, Body and SpamAssassin. Body shows the
  // static test bits and Bypass the bypass bits, both in hexadecimal without a prefix: 0x11
  // becomes 11 and 0x20 becomes 20.
  b.SpamReasons = 0x205;
  b.SpamTests = 0x11;
  b.SpamBypass = 0x20;
  b.SpamScore = 300;
  EXPECT_EQ(antispam::FormatSpamLogLine(b),
            "ABC12345 '<sender@remote.test>' '<a@one.test>' score 3.00 reason "
            "[SpamAssassin=3.00,Body=11,Bypass=20] action NONE");
  // Genuine mail is logged only with bit 0; level 2 logs spam alone.
  UseLog(2);
  // Removes the line written above, so an empty result means that nothing was logged at this
  // level.
  fs::remove(dir.file("logs/antispam/20231114.log"));
  antispam::WriteSpamLog(&b, "");
  antispam::WriteSpamLog(nullptr, "system text");
  EXPECT_EQ(Log(), "");
  // Level 0 silences even the spam message, which levels 1 and 2 would log.
  UseLog(0);
  antispam::WriteSpamLog(&c, "");
  EXPECT_EQ(Log(), "");
  UseLog(1);
  antispam::WriteSpamLog(nullptr, "system text");
  antispam::WriteSpamLog(&b, "");  // no session: named SYSTEM
  EXPECT_EQ(Log(), "SYSTEM          [" + tid + "] 22:13:20 system text\r\n" +
                       "SYSTEM          [" + tid + "] 22:13:20 " + antispam::FormatSpamLogLine(b) +
                       "\r\n");
}

// ---- learning ----

class LearnTest : public SpamCheckTest {
 protected:
  // Builds a record with a word list directly from text, so the learning step can be tested
  // without a whole check before it. The caller must keep the record for as long as it uses the
  // reference.
  std::unique_ptr<delivery::TContentFilterRecord> Words(const std::string& text) {
    auto r = std::make_unique<delivery::TContentFilterRecord>();
    auto list = std::make_shared<antispam::TScanWords>();
    list->List.AddText(text);
    r->WordList = list;
    return r;
  }
  int Learned() { return antispam::GetLearnCounter().learned; }
  // A folder that does not exist counts as empty, because the archive and index folders need not
  // be there before something is put in them.
  size_t FilesIn(const std::string& rel) {
    size_t n = 0;
    if (fs::is_directory(dir.file(rel)))
      for (auto& e : fs::directory_iterator(dir.file(rel))) n += e.is_regular_file();
    return n;
  }
};

TEST_F(LearnTest, ThresholdsLimitBalanceAndUsers) {
  WordDatabase(10, 10, {"x"});
  auto words = Words("lunch menu today");
  // Genuine mail is learned below 3000, so 2999 passes and 3000 does not; spam is learned from
  // 9900 on. A static test that fired lets the genuine message at 3000 be learned all the same.
  struct Case {
    const char* name;
    bool spam;
    uint32_t probability;
    bool staticFired;
    bool want;
  } cases[] = {
      {"genuine 29.99", false, 2999, false, true},
      {"genuine 30.00", false, 3000, false, false},
      {"genuine 30.00, static fired", false, 3000, true, true},
      {"spam 99.00", true, 9900, false, true},
      {"spam 98.99", true, 9899, false, false},
  };
  for (auto& k : cases) {
    // Clears the day's count, so each case ends with exactly 1 or 0 and the daily limit plays no
    // part.
    antispam::SetLearnCounter({});
    TSMTPConnection c = Message(kPlain);
    c.IsSpam = k.spam;
    c.SpamProbability = k.probability;
    EXPECT_EQ(antispam::LearnFromCheckedMessage(c, *words, k.staticFired), k.want) << k.name;
    EXPECT_EQ(Learned(), k.want ? 1 : 0) << k.name;
    if (k.want) {
      // A learned message carries its verdict in its own file, 1 for spam and 0 for genuine.
      // IndexFolderMessages reads the same header later.
      EXPECT_EQ(core::GetHeaderValue(c.MessageFile, "X-AntiSpam-Status:"), k.spam ? "1" : "0");
    }
  }
  EXPECT_EQ(FilesIn("spam/archive/spam"), 1u);
  EXPECT_EQ(FilesIn("spam/archive/genuine"), 2u);  // two copies of msg.tmp, both kept

  // The daily limit: at most MaxIndexMessagesPerDay a day.
  Settings([](SpamSettings& s) { s.MaxIndexMessagesPerDay = 2; });
  antispam::SetLearnCounter({});
  int learned = 0;
  for (int i = 0; i < 5; ++i) {
    TSMTPConnection c = Message(kPlain);
    learned += antispam::LearnFromCheckedMessage(c, *words, false);
  }
  // Five messages are offered and the first two are taken. The rest are turned down without moving
  // the counter.
  EXPECT_EQ(learned, 2);
  EXPECT_EQ(Learned(), 2);

  // Balance: genuine 10 + 1 - spam 10 > 0 stops it.
  Settings([](SpamSettings& s) { s.MessageBalance = 0; });
  // Without this reset the daily limit of 2, already used up, would refuse the message and hide
  // the balance test.
  antispam::SetLearnCounter({});
  TSMTPConnection unbalanced = Message(kPlain);
  EXPECT_FALSE(antispam::LearnFromCheckedMessage(unbalanced, *words, false));

  // Index users.
  Settings([](SpamSettings& s) {
    s.MessageBalance = 100;
    antispam::ApplySpamSetting(s, "IndexUsers", "B@one.test; c@one.test");
  });
  TSMTPConnection notListed = Message(kPlain, "<a@one.test>");
  EXPECT_FALSE(antispam::IsIndexUser(notListed));
  EXPECT_FALSE(antispam::LearnFromCheckedMessage(notListed, *words, false));
  // One listed recipient is enough; the second one here is not on the list.
  TSMTPConnection listed = Message(kPlain, "<B@One.Test>;<a@one.test>");
  EXPECT_TRUE(antispam::IsIndexUser(listed));
  EXPECT_TRUE(antispam::LearnFromCheckedMessage(listed, *words, false));
}

TEST_F(LearnTest, IndexFolderMarksAndQueues) {
  fs::create_directories(dir.file("mail/one.test/a"));
  const std::string folder = dir.winPath() + "mail\\one.test\\a\\";
  // The four files cover a message without a status, one marked spam, one marked genuine and a
  // file that is no message. The ending ".TMP" shows that case is ignored, which the last count
  // below depends on.
  dir.write("mail/one.test/a/new.tmp", kPlain);
  dir.write("mail/one.test/a/spam.imap", Crlf("X-AntiSpam-Status: 1\nSubject: s\n\nbody\n"));
  dir.write("mail/one.test/a/genuine.TMP", Crlf("X-AntiSpam-Status: 0\nSubject: g\n\nbody\n"));
  dir.write("mail/one.test/a/other.txt", kPlain);
  // Ten days back, so a changed time stands out. Writing the new status alters the file, and the
  // message must keep its old date all the same.
  const platform::DateTime old = platform::Now() - 10;
  ASSERT_TRUE(platform::SetFileModTime(folder + "spam.imap", old));
  TSMTPConnection c;
  antispam::IndexFolderMessages(c, folder, false);
  // The new message and the one marked spam are queued as genuine; the
  // genuine one is skipped.
  EXPECT_EQ(core::GetHeaderValue(folder + "new.tmp", "X-AntiSpam-Status:"), "0");
  EXPECT_EQ(core::GetHeaderValue(folder + "spam.imap", "X-AntiSpam-Status:"), "0");
  // Times are in days, so 1.0 / 86400 allows a difference of one second.
  EXPECT_NEAR(platform::FileModTime(folder + "spam.imap"), old, 1.0 / 86400);
  // The queue folder names the change: "genuine" takes the message that had no status,
  // "spam-genuine" the one that was marked spam and now counts as genuine.
  EXPECT_EQ(FilesIn("spam/index/genuine"), 1u);
  EXPECT_EQ(FilesIn("spam/index/spam-genuine"), 1u);
  EXPECT_EQ(FilesIn("spam/index/spam"), 0u);
  EXPECT_EQ(dir.read("mail/one.test/a/other.txt"), kPlain);
  // Indexed again as genuine: nothing new. As spam: two move over.
  antispam::IndexFolderMessages(c, folder, false);
  EXPECT_EQ(FilesIn("spam/index/genuine"), 1u);
  antispam::IndexFolderMessages(c, folder, true);
  // After the passes above all three messages carry status 0, so all three change sides and are
  // queued here.
  EXPECT_EQ(FilesIn("spam/index/genuine-spam"), 3u);

  // A second account's message of the same name is queued beside it.
  fs::create_directories(dir.file("mail/one.test/b"));
  dir.write("mail/one.test/b/new.tmp", kPlain);
  antispam::IndexFolderMessages(c, dir.winPath() + "mail\\one.test\\b\\", false);
  // The first account's copy is still in this folder, so a second file means that the equal name
  // did not overwrite it.
  EXPECT_EQ(FilesIn("spam/index/genuine"), 2u);
}

TEST_F(LearnTest, PurgeSpamFolderByAgeAndMode) {
  ASSERT_NO_FATAL_FAILURE(AddUser("one.test", "p", deliverytest::Layout::kPop3));
  // The record is a local copy. The mode byte set further down reaches PurgeSpamFolder through the
  // argument, without being stored.
  platform::Record account(store::kUserRecordSize);
  ASSERT_TRUE(store::FindAccount("p@one.test", account, true));
  fs::create_directories(dir.file("mail/one.test/p/~spam"));
  const std::string folder = dir.winPath() + "mail\\one.test\\p\\~spam\\";
  // The age of a file is its modification time, so this backdates it by the given number of days
  // after writing it.
  auto put = [&](const std::string& name, double daysAgo) {
    dir.write("mail/one.test/p/~spam/" + name, "x");
    platform::SetFileModTime(folder + name, platform::Now() - daysAgo);
  };
  // Writes all four files again with their ages, so it also brings back what a purge has deleted.
  auto reset = [&] {
    put("three.tmp", 3);
    put("two.imap", 2);
    put(".hidden.tmp", 5);
    put("old.txt", 9);
  };
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  auto left = [&] {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir.file("mail/one.test/p/~spam")))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> all = {".hidden.tmp", "old.txt", "three.tmp", "two.imap"};
  reset();
  antispam::PurgeSpamFolder(account);  // mode 0 follows UseSpamFolder (off)
  EXPECT_EQ(left(), all);
  Settings([](SpamSettings& s) { s.UseSpamFolder = true; });
  antispam::PurgeSpamFolder(account);
  // The three-day-old message goes and the two-day-old one stays. The hidden file and the text
  // file are older still, but their names keep them out of the purge.
  EXPECT_EQ(left(), (std::vector<std::string>{".hidden.tmp", "old.txt", "two.imap"}));
  reset();
  // Byte 766 is the account's own mode and outranks the general setting: 1 keeps the files though
  // UseSpamFolder is on, and 2 purges them below though it is off.
  account.SetU8(766, 1);  // never
  antispam::PurgeSpamFolder(account);
  EXPECT_EQ(left(), all);
  account.SetU8(766, 2);  // always
  Settings([](SpamSettings& s) { s.UseSpamFolder = false; });
  antispam::PurgeSpamFolder(account);
  EXPECT_EQ(left(), (std::vector<std::string>{".hidden.tmp", "old.txt", "two.imap"}));
  reset();
  Settings([](SpamSettings& s) { s.DeleteSpamMailOlder = 0; });
  // An age limit of 0 turns the purge off, even in mode 2. Read as an age, it would empty the
  // folder.
  antispam::PurgeSpamFolder(account);
  EXPECT_EQ(left(), all);
}

// ---- end to end with SpamAssassin's own rules ----

class SpamAssassinEndToEnd : public SpamCheckTest {
 protected:
  void SetUp() override {
    // The base class must come first: it makes the spam folder that the rules are copied into, and
    // it turns off the scoring that the defaults below bring back.
    SpamCheckTest::SetUp();
    ASSERT_TRUE(antispam::corpus::CopyNumberedRuleFiles(dir.file("spam/rules")))
        << "Debian's spamassassin rules are missing";
    Settings([](SpamSettings& s) { s = SpamSettings(); });
  }
  // Uses EXPECT and not ASSERT, because a fatal assertion needs a function that returns nothing. A
  // missing sample is reported and the function goes on with empty text.
  std::string Sample(const char* name) {
    std::string text;
    EXPECT_TRUE(platform::TryReadWholeFile(std::string(antispam::corpus::kSampleFolder) + name,
                                           text))
        << name;
    return Crlf(antispam::corpus::MboxSafe(text));
  }
  // Takes a sample through both steps in the order they need: the check sets the score and the
  // action, then the result is applied. Later samples are thus judged under the settings in force
  // at the time of the call.
  TSMTPConnection Check(const char* name, bool& handled) {
    TSMTPConnection c = Message(Sample(name));
    c.HasRemoteIP = true;
    c.RemoteIP = "192.0.2.9";
    std::unique_ptr<delivery::TContentFilterRecord> record;
    antispam::CheckMessageSpam(c, record);
    bool held = false;
    handled = false;
    EXPECT_TRUE(antispam::ProcessSpamResult(c, handled, held));
    return c;
  }
};

TEST_F(SpamAssassinEndToEnd, SamplesScoreAndAct) {
  UseLog(1);
  bool handled = false;
  // Read from a separate copy under another name, since the check below rewrites the subject of
  // its own file.
  const std::string subject =
      core::GetHeaderValue(Spool(Sample("sample-spam.txt"), "s.tmp"), "Subject:");
  TSMTPConnection spam = Check("sample-spam.txt", handled);
  EXPECT_EQ(spam.SpamScore, 1000);
  EXPECT_TRUE(spam.SpamReasons & 0x1);
  EXPECT_EQ(spam.SpamAction, antispam::kActionSpam);
  EXPECT_FALSE(handled);
  EXPECT_EQ(Subject(spam), "[Spam] " + subject);

  TSMTPConnection genuine = Check("sample-nonspam.txt", handled);
  EXPECT_LT(genuine.SpamScore, 300);
  EXPECT_EQ(genuine.SpamAction, antispam::kActionNone);
  EXPECT_FALSE(genuine.IsSpam);
  EXPECT_FALSE(handled);

  const std::string log = Log();
  EXPECT_NE(log.find("score 10.00 reason [SpamAssassin=10.00] action SPAM"), std::string::npos)
      << log;
  EXPECT_NE(log.find("action NONE"), std::string::npos) << log;

  Settings([](SpamSettings& s) { s.SADelete = true; });
  TSMTPConnection deleted = Check("sample-spam.txt", handled);
  EXPECT_EQ(deleted.SpamAction, antispam::kActionDelete);
  EXPECT_TRUE(handled);
}

// With SpamAssassinMarked off, a message already at SAScoreValue skips the
// rule engine; with it on, the engine runs and the score reaches the cap.
TEST_F(SpamAssassinEndToEnd, MarkedMessagesSkipTheRuleEngineUnlessAsked) {
  // The body is the GTUBE test line that SpamAssassin's rules recognise as spam. The listed
  // charset adds points before the rule engine is reached, so the message is already marked by
  // then.
  const std::string gtube = Crlf(
      "From: a@b.test\nSubject: test\nContent-Type: text/plain; charset=gb2312\n\n"
      "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\n");
  for (bool marked : {false, true}) {
    Settings([&](SpamSettings& s) {
      s = SpamSettings();
      s.SpamAssassinMarked = marked;
      s.CharsetSpamScore = 5.0;
    });
    TSMTPConnection c = Message(gtube);
    std::unique_ptr<delivery::TContentFilterRecord> record;
    antispam::CheckMessageSpam(c, record);
    // The charset gives 5.00, above the threshold of 3.00. With the setting off that is all:
    // reason 0x8 and 500 points. With it on, the engine adds reason 0x1 and the score ends at the
    // cap of 1000.
    EXPECT_EQ(c.SpamReasons, marked ? 0x9 : 0x8) << marked;
    EXPECT_EQ(c.SpamScore, marked ? 1000 : 500) << marked;
  }
}

// ---- threads ----

TEST_F(SpamCheckTest, ChecksAndLearningWhileSettingsReload) {
  WordDatabase(10, 10, {"casino", "jackpot"});
  dir.write("spam/rules/local.cf", "body CASINO /casino/i\nscore CASINO 4.0\n");
  // The settings go into the file because the reloads below read it back. The index limits are
  // wide open and the daily limit is high, so that learning takes place all through the run.
  dir.write("spam/spam.dat",
            "SpamBayesian=1\r\nAutoIndexing=1\r\nSpamAssassinEnabled=1\r\nSpamHashActive=1\r\n"
            "IndexGenuinePercentage=100\r\nIndexSpamPercentage=0\r\nMaxIndexMessagesPerDay=100000\r\n"
            "ArchiveIndexedMessages=0\r\n");
  antispam::LoadOrSaveSpamSettings("", 0);
  // All files are spooled before the first thread starts, and each thread gets its own, so the
  // threads meet in the library and not over one message.
  std::vector<std::string> files;
  for (int i = 0; i < 8; ++i)
    files.push_back(Spool(Crlf("From: x@y.test\nSubject: casino " + std::to_string(i) +
                               "\n\ncasino jackpot lunch\n"),
                          "t" + std::to_string(i) + ".tmp"));
  std::atomic<bool> stop{false};
  // Worker threads write these counters while the main thread reads one of them, so they are
  // atomic. Failures are counted there and judged after the join.
  std::atomic<int> checks{0}, bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value: the loop variable changes and ends while the thread still
    // runs. The other variables outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      while (!stop.load()) {
        TSMTPConnection c;
        c.MessageFile = files[static_cast<size_t>(t)];
        c.MessageSize = 100;
        c.Sender = "<x@y.test>";
        delivery::SetContextRecipients(c, "<a@one.test>");
        std::unique_ptr<delivery::TContentFilterRecord> record;
        antispam::CheckMessageSpam(c, record);
        // A missing record or a bypass bit would mean that a check saw the settings halfway
        // through a reload.
        if (!record || c.SpamBypass != 0) ++bad;
        // The check may leave the context pointing at another file. That one is deleted so that
        // files do not pile up over many rounds; the thread's own file must stay for the next
        // round.
        if (c.MessageFile != files[static_cast<size_t>(t)]) platform::DeleteFile(c.MessageFile);
        ++checks;
      }
    });
  }
  for (int i = 0; i < 100; ++i) antispam::LoadOrSaveSpamSettings("", 0);
  while (checks.load() < 16) std::this_thread::yield();
  // The threads look at this flag between checks, so each one finishes the check it is in. They
  // must be joined before the results are read and before the rules are cleared.
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(antispam::GetLearnCounter().learned, 0);
  antispam::ClearSpamAssassinRules();
}

}  // namespace
