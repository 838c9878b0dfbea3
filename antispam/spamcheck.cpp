/*
 * Runs the whole spam check of one message: bypass tests, word scan, Bayes rating, static tests,
 * rule engine and repeat count, then the choice of action and the learning step. Points gather in
 * the context's SpamScore as hundredths, added through AddScore, while the content filter record
 * carries the word list and part counts from the scan to the later steps. The order matters, since
 * the rule engine needs the Bayes probability and learning needs the final verdict. Engine switch,
 * hooks and daily learn counter are shared by concurrent checks; the repeat counts live in files
 * shared between processes.
 */
#include "antispam/spamcheck.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <vector>

#include "antispam/bayes.h"
#include "antispam/saeval.h"
#include "antispam/sarules.h"
#include "antispam/scanwords.h"
#include "antispam/spamaction.h"
#include "antispam/spamlearn.h"
#include "antispam/spamresult.h"
#include "antispam/spamsettings.h"
#include "core/address.h"
#include "core/digest.h"
#include "core/lists.h"
#include "core/mime.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/xml.h"
#include "delivery/filtereval.h"
#include "delivery/listfiles.h"
#include "delivery/spamscope.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "store/config.h"
#include "store/folders.h"
#include "store/locks.h"
#include "store/setting_numbers.h"

namespace antispam {

namespace {

constexpr uint8_t kAntiSpamLock = 3;
constexpr int kAntiSpamGate = 1;
constexpr uint8_t kWordCollectionField = 21;
constexpr size_t kHtmlReadMax = 65536;

// The mutex guards the counter alone. engineOn is atomic and needs no lock, while hooks has no
// protection here and should be set before checks run.
struct CheckState {
  std::atomic<bool> engineOn{false};
  std::mutex mu;  // the learn counter
  LearnCounter counter;
  SpamCheckHooks hooks;
};

CheckState& State() { return core::ModuleState<CheckState>(); }

int32_t Today() { return static_cast<int32_t>(std::floor(platform::Now())); }

// Converts points to the stored unit, 5.5 becoming 550, with the limits and NaN handling of
// AddScore.
int32_t Hundredths(double score) { return AddScore(0, score * 100.0); }

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The first part of a content type, decoded, at most 64 KiB.
std::string FirstPart(const std::string& file, std::string_view type) {
  std::string body;
  int line = 0;
  core::ReadMessageBody(file, body, kHtmlReadMax, line, type);
  // Cut again here, so the size limit holds even if the reader returns more than it was asked for.
  if (body.size() > kHtmlReadMax) body.resize(kHtmlReadMax);
  return body;
}

// Compares the plain and HTML versions by their letters alone, so layout, digits and punctuation
// do not count. The html argument must already be lower-cased, or the search for "<body" would
// miss a tag in capitals.
bool AlternativesDiffer(const std::string& file, std::string html) {
  std::string text = FirstPart(file, "text/plain");
  NormalizeCompareText(text, true);
  const size_t body = html.find("<body");
  if (body != std::string::npos) html.erase(0, body);
  std::string view = core::HTMLToText(html);
  NormalizeCompareText(view, true);
  if (text == view) return false;
  const double longer = static_cast<double>(std::max(text.size(), view.size()));
  const double diff = std::fabs(static_cast<double>(text.size()) - static_cast<double>(view.size()));
  // Lengths more than 15 percent apart count as different without a closer look: 1000 against 1300
  // gives 300/1300, about 0.23, while 1000 against 1100 gives about 0.09 and goes on to the
  // comparison below.
  if (longer > 0 && diff / longer <= 0.15) {
    // The distance costs the product of both lengths, so 256 bytes a side keep it to 65,536 steps.
    text.resize(std::min<size_t>(text.size(), 256));
    view.resize(std::min<size_t>(view.size(), 256));
    if (text == view) return false;
    const int32_t d = LevenshteinDistance(text, view);
    if (d <= static_cast<int32_t>(text.size() / 10)) return d >= 32;
  }
  return true;
}

}  // namespace

// ---- switch, hooks, counter ----

void SetSpamEngineSwitch(bool on) { State().engineOn.store(on); }
bool SpamEngineSwitch() { return State().engineOn.load(); }
SpamCheckHooks& GetSpamCheckHooks() { return State().hooks; }

LearnCounter GetLearnCounter() {
  CheckState& s = State();
  std::lock_guard<std::mutex> l(s.mu);
  return s.counter;
}

void SetLearnCounter(const LearnCounter& counter) {
  CheckState& s = State();
  std::lock_guard<std::mutex> l(s.mu);
  s.counter = counter;
}

// Used by the learning step: whether one more may be learned today, and
// counting it.
bool TakeLearnSlot(int32_t maxPerDay) {
  CheckState& s = State();
  std::lock_guard<std::mutex> l(s.mu);
  // Test and increment share one lock, so two threads cannot both take the last slot. The day is
  // not looked at here; CheckMessageSpam resets the counter on a new day before it starts
  // learning.
  if (s.counter.learned >= maxPerDay) return false;
  ++s.counter.learned;
  return true;
}

void ReturnLearnSlot() {
  CheckState& s = State();
  std::lock_guard<std::mutex> l(s.mu);
  // The counter may have been reset for a new day between taking and returning a slot; the test
  // keeps it from going below zero.
  if (s.counter.learned > 0) --s.counter.learned;
}

// Adds hundredths to a score without overflow. The fraction of the addend is dropped toward zero,
// so 100 plus 49.9 gives 149 and 100 minus 49.9 gives 51. Sums outside the int32 range, infinities
// included, stop at its ends.
int32_t AddScore(int32_t score, double add) {
  double v = static_cast<double>(score) + std::trunc(add);
  // Must come before the clamp, which lets NaN through to an integer conversion that is undefined
  // for it.
  if (!(v == v)) return score;  // NaN adds nothing
  v = std::clamp(v, static_cast<double>(std::numeric_limits<int32_t>::min()),
                 static_cast<double>(std::numeric_limits<int32_t>::max()));
  return static_cast<int32_t>(v);
}

// ---- text comparison ----

void NormalizeCompareText(std::string& text, bool lettersOnly) {
  text = core::Trim(platform::AnsiLowerCase(text));
  if (lettersOnly) {
    std::string kept;
    kept.reserve(text.size() + 2);
    // The added blanks at both ends give the first and last words a blank on either side, so the
    // one-letter test works for them too.
    kept += ' ';
    for (char ch : text) {
      // Other characters vanish without leaving a blank, so "don't" becomes "dont" and stays one
      // word.
      if (ch >= 'a' && ch <= 'z') kept += ch;
      else if (ch == ' ' || ch == '\t' || ch == '\n') kept += ' ';
    }
    kept += ' ';
    // One-letter words: a letter with a space on both sides.
    std::string out;
    out.reserve(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      // The test looks at kept, not at out, so removing one letter does not affect its neighbours:
      // in " a b c " all three letters go.
      if (kept[i] != ' ' && i > 0 && i + 1 < kept.size() && kept[i - 1] == ' ' &&
          kept[i + 1] == ' ')
        continue;
      out += kept[i];
    }
    text = core::Trim(out);
  }
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Dropping CR and folding runs of blanks makes "a\r\n\r\nb" and "a b" equal, so line breaks do
    // not affect a comparison.
    if (ch == '\r') continue;
    if (ch == '\n' || ch == '\t' || ch == '\0') ch = ' ';
    if (ch == ' ' && !out.empty() && out.back() == ' ') continue;
    out += ch;
  }
  text = std::move(out);
}

// Counts the byte insertions, deletions and replacements that turn a into b; "cat" and "cut" are 1
// apart. Time grows with the product of the lengths, memory with the length of b.
int32_t LevenshteinDistance(std::string_view a, std::string_view b) {
  if (a.empty()) return static_cast<int32_t>(std::min<size_t>(b.size(), INT32_MAX));
  if (b.empty()) return static_cast<int32_t>(std::min<size_t>(a.size(), INT32_MAX));
  // Two rows of the matrix give the same distance as the whole matrix.
  std::vector<int32_t> prev, cur;
  try {
    prev.resize(b.size() + 1);
    cur.resize(b.size() + 1);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int32_t>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int32_t>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      const int32_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The three candidates are dropping a byte of a, inserting a byte of b, and replacing or
      // keeping the byte. They need the row above and the cell to the left, which is why two rows
      // are enough.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // The last swap put the finished row into prev.
  return prev[b.size()];
}

// ---- bypass ----

uint16_t SpamBypassBits(delivery::TSMTPConnection& c) {
  const SpamSettings s = GetSpamSettings();
  // Tests do not stop at the first hit, so the context records every reason that applies and the
  // log can name them together.
  uint16_t bits = 0;
  if (!SpamEngineSwitch()) bits |= kBypassEngineOff;
  if (c.SpamWhitelisted) bits |= kBypassWhitelisted;
  if (s.BypassLocalIPs && (c.TrustedSession || c.Authenticated)) bits |= kBypassLocalSession;
  if (s.OutgoingRules == 1 && !store::RecipientsAreLocal(c.Recipients, c.RecipientCount, false))
    bits |= kBypassOutgoing;
  // Whole kibibytes are compared: a limit of 500 takes effect from 512,000 bytes. Zero switches
  // the limit off.
  if (s.IgnoreMessagesLarger > 0 && c.MessageSize / 1024 >= s.IgnoreMessagesLarger)
    bits |= kBypassLarge;
  if (delivery::CheckListFile(c, SpamFolder() + "spambypass.dat", "") == 0) bits |= kBypassListed;
  if (s.SpamBypassNonUsers && c.RecipientCount == 1 && c.RecipientNotLocal) bits |= kBypassNonUser;
  if ((store::ConfigInt(store::setting::kAntispamDeliveryByte) & 1) &&
      !delivery::IsAntiSpamEnabledForRecipients(c, nullptr, true, false))
    bits |= kBypassNoRecipient;
  return bits;
}

// ---- Bayes ----

bool RateMessageBayes(delivery::TSMTPConnection& c, delivery::TContentFilterRecord& record) {
  auto* words = dynamic_cast<TScanWords*>(record.WordList.get());
  // No list, or one of another type, counts as not spam and leaves SpamProbability as it was.
  if (!words) return false;
  std::shared_ptr<TDBWordList> db = EnsureBayesDatabaseLoaded();
  // A database that holds no message is no database.
  if (!db || db->SpamMessages + db->GenuineMessages <= 0) return false;
  double p = 0;
  ClassifyWordList(&words->List, db.get(), p, 1);
  p = std::clamp(p, 0.0, 1.0);
  // Stored in ten-thousandths, 0.98765 becoming 9876, whatever the verdict, because the rule
  // engine reads it later. The verdict itself uses the unrounded value.
  c.SpamProbability = static_cast<uint32_t>(std::trunc(p * 10000.0));
  return p >= GetSpamSettings().SpamPercentage;
}

// Maps a probability from the threshold up to 1 onto 3 to 10 points. With a threshold of 0.5, a
// probability of 0.75 gives 3 + 7 * 0.25 / 0.5 = 6.5 points, stored as 650. A threshold of 1 or
// more would divide by zero or less, so it gives the full 10 points.
int32_t BayesSpamScore(double probability, double percentage) {
  if (percentage >= 1.0) return 1000;
  return Hundredths(3.0 + 7.0 * (probability - percentage) / (1.0 - percentage));
}

// ---- static tests ----

bool RunStaticSpamTests(delivery::TSMTPConnection& c, int32_t htmlParts, int32_t textParts,
                        bool bodyAddedWords) {
  const SpamSettings s = GetSpamSettings();
  // With every test off, the message file is not read at all.
  if (!(s.SpamHTMLPartsOnly || s.SpamHTMLExternalURL || s.SpamHTMLNoText || s.SpamHTMLScript ||
        s.SpamHTMLEqual || s.SpamBlankMail || !s.SpamHTMLOtherFilters.empty()))
    return false;
  bool fired = false;
  // Tests add up: each one that fires sets its bit and adds its own points.
  auto fire = [&](uint32_t bit, double score) {
    c.SpamTests |= bit;
    c.SpamScore = AddScore(c.SpamScore, score * 100.0);
    fired = true;
  };
  if (s.SpamHTMLPartsOnly && htmlParts > 0 && textParts == 0)
    fire(kTestHtmlOnly, s.SpamHTMLPartsOnlyScore);
  if (htmlParts > 0) {
    std::string h = FirstPart(c.MessageFile, "text/html");
    // Lower case and folded blanks let the fixed search strings below match capitals and a line
    // break before "src"; markup is kept, since lettersOnly is false.
    NormalizeCompareText(h, false);
    if (s.SpamHTMLExternalURL &&
        (Contains(h, " src=\"http://") || Contains(h, " src=http://") ||
         Contains(h, " src=\"https://") || Contains(h, " src=https://")))
      fire(kTestExternalImage, s.SpamHTMLExternalURLScore);
    if (s.SpamHTMLNoText && core::Trim(core::HTMLToText(h)).empty())
      fire(kTestHtmlNoText, s.SpamHTMLNoTextScore);
    if (s.SpamHTMLScript && (Contains(h, "<javascript") || Contains(h, "<script")))
      fire(kTestScript, s.SpamHTMLScriptScore);
    if (s.SpamHTMLEqual && htmlParts == textParts && AlternativesDiffer(c.MessageFile, h))
      fire(kTestAlternativesDiffer, s.SpamHTMLEqualScore);
    if (!s.SpamHTMLOtherFilters.empty()) {
      if (core::AnyListItem(s.SpamHTMLOtherFilters, [&](const std::string& item) {
            const std::string word = platform::AnsiLowerCase(item);
            // An empty item has to be passed over, because an empty string is found in any text.
            return !word.empty() && Contains(h, word);
          }))
        fire(kTestListedWord, s.SpamHTMLOtherFiltersScore);
    }
  }
  // Stands outside the HTML branch, so a message without HTML parts can fail it too.
  if (s.SpamBlankMail && !bodyAddedWords &&
      core::Trim(core::GetHeaderValue(c.MessageFile, "Subject:")).empty())
    fire(kTestBlank, s.SpamBlankMailScore);
  return fired;
}

// ---- rule engine ----

bool RunSpamAssassinStep(delivery::TSMTPConnection& c, const delivery::TContentFilterRecord& record,
                         const std::string& charset) {
  if (!SpamAssassinRulesLoaded()) EnsureSpamAssassinRulesLoaded();
  const SpamSettings s = GetSpamSettings();
  TSACheckData check;
  check.bayesAvailable = s.SpamBayesian;
  // The product is taken in 64 bits, since 2,097,152 times 1024 already exceeds int32. A negative
  // setting becomes 0.
  check.textLimit = static_cast<int32_t>(std::clamp<int64_t>(int64_t{s.SpamMaxText} * 1024, 0,
                                                             std::numeric_limits<int32_t>::max()));
  check.bayesProbability = c.SpamProbability / 10000.0;
  check.htmlParts = record.HtmlParts;
  check.textParts = record.TextParts;
  check.charset = core::NormalizeCharsetName(charset);
  check.sender = c.Sender;
  check.heloName = c.RelayHost;
  check.otherScore = c.SpamScore / 100.0;
  check.reasons = c.SpamReasons;
  check.clientIP = delivery::GetSessionRemoteIP(c);
  const SpamCheckHooks& hooks = State().hooks;
  // The local pointer owns the resolver; check holds a bare pointer to it, so it must live until
  // RunSpamAssassin returns.
  std::unique_ptr<core::TResolver> resolver =
      hooks.resolver ? hooks.resolver() : core::NewConfiguredResolver();
  check.resolver = resolver.get();
  // The same rule set serves the run and the threshold below, so the two match even if the rules
  // are reloaded meanwhile.
  auto rules = CurrentSARules();
  const double r = RunSpamAssassin(rules, c.MessageFile, check, s.SpamAssassinReporting);
  c.SpamScore = AddScore(c.SpamScore, r * 100.0);
  // The engine's own points decide here, not the total with the earlier tests.
  return r >= rules->settings.requiredHits;
}

// ---- hash test ----

int32_t HashTestScore(int64_t n, int32_t threshold, double score) {
  if (threshold <= 0) return 0;
  const double nd = static_cast<double>(n);
  const double t = static_cast<double>(threshold);
  // At the threshold the configured score is added alone, and it climbs faster as the count grows:
  // with t = 10 and score = 3, n = 10 gives 300, while n = 15 gives 5 / 10 * 15 + 3 = 10.5 points,
  // or 1050.
  return AddScore(0, 100.0 * ((nd - t) / t * nd + score));
}

// Counts messages that share subject and sender, whatever their body, and fires once the count
// reaches the threshold. The sighting is counted even when the test does not fire.
bool CheckMessageHash(delivery::TSMTPConnection& c) {
  const SpamSettings s = GetSpamSettings();
  if (s.SpamHashThreshold <= 0) return false;
  std::string key = core::GetHeaderValue(c.MessageFile, "Subject:") +
                    core::GetHeaderValue(c.MessageFile, "From:");
  if (key.size() > 255) key.resize(255);
  if (key.empty()) return false;
  const std::string folder = SpamFolder() + "hash\\";
  const std::string file = folder + core::MD5String(key, true);

  // Read, count and write back under one hold of lock 3 and the hash
  // folder's lock (one lock file, ".counts.lock", for all keys): deliverers
  // in other processes count into the same files.
  platform::CreateFolders(folder);
  store::GlobalLockGuard lock(kAntiSpamLock);
  platform::FileLock fileLock(folder + "counts", platform::LockMode::Exclusive);
  int64_t n = 0;
  std::string data;
  if (platform::TryReadWholeFile(file, data)) {
    const std::vector<std::string_view> lines = core::SplitLines(data);
    auto field = [&](size_t i) {
      // The file holds the count on its first line and the time stamp on its second; a missing
      // line reads as empty.
      return i < lines.size() ? core::Trim(lines[i]) : std::string();
    };
    n = std::max<int64_t>(0, core::StrToNum64(field(0)));
    const int64_t stamp = core::StrToNum64(field(1));
    // The range test protects the cast to 32 bits; a stamp outside it leaves the count without
    // expiry.
    if (stamp > 0 && stamp <= 0xFFFFFFFFLL) {
      const double seen = platform::DosStampToDateTime(static_cast<uint32_t>(stamp));
      // The setting is in minutes and dates are in days, so 90 minutes is 0.0625. The stamp is
      // renewed at each successful write, so the time runs from the latest recorded sighting, not
      // the first.
      if (seen + s.SpamHashThresholdExpire / 1440.0 < platform::Now()) n = 0;
    }
  }
  // A message counts once per recipient, so one sent to three people adds 3. The ceiling keeps the
  // stored number within int32.
  n = std::min<int64_t>(n + c.RecipientCount, std::numeric_limits<int32_t>::max());
  const bool fired = n >= s.SpamHashThreshold;
  if (fired) c.SpamScore = AddScore(c.SpamScore, HashTestScore(n, s.SpamHashThreshold, s.SpamHashScore));

  // The new count is written beside the file and renamed over it, so a
  // reader sees the old or the new count. It is not flushed to disk: a
  // count lost in a crash only delays the test. A failure is ignored: the
  // next sighting counts from the old file.
  platform::File out;
  std::string tmp;
  if (out.CreateTempBeside(file, tmp)) {
    const bool written =
        static_cast<bool>(out.TryWrite(std::to_string(n) + "\r\n" +
                                       std::to_string(platform::DateTimeToDosStamp(platform::Now())) +
                                       "\r\n"));
    out.Close();
    if (!written || !platform::MoveFile(tmp, file, true)) platform::DeleteFile(tmp);
  }
  return fired;
}

// ---- the whole check ----

void CheckMessageSpam(delivery::TSMTPConnection& c,
                      std::unique_ptr<delivery::TContentFilterRecord>& record) {
  record.reset();
  c.SpamScore = 0;
  c.SpamBypass = 0;
  uint16_t reasons = 0;
  const SpamSettings s = GetSpamSettings();
  bool learn = s.AutoIndexing;
  bool staticFired = false;

  const uint16_t bypass = SpamBypassBits(c);
  if (bypass) {
    // Leaves with a score of 0 and no record; SpamAction and IsSpam keep the values they had on
    // entry.
    c.SpamBypass = bypass;
    c.SpamReasons |= kReasonBypass;
    return;
  }

  {
    // The gate covers the scoring block alone and is released before the action is chosen and
    // learning starts.
    store::LimitGuard gate(kAntiSpamGate);
    try {
      record = std::make_unique<delivery::TContentFilterRecord>();
      record->UseFilterList = store::ConfigFlag(store::setting::kAntispamDeliveryFlag);
      record->CollectWords = true;
      std::string charset = core::GetMessageCharset(c.MessageFile);
      // The word list is made here in any case (the scan would make the
      // same one through the content-filter hooks).
      auto list = std::make_shared<TScanWords>();
      TScanWords* words = list.get();
      record->WordList = list;
      if (!s.SkipIndexingForCharsets.empty()) {
        const std::string lower = platform::AnsiLowerCase(charset);
        if (!lower.empty() &&
            Contains(";" + platform::AnsiLowerCase(s.SkipIndexingForCharsets) + ";", ";" + lower + ";"))
          words->List.SkippedCharset = true;
      }
      auto listedCharset = [&] {
        learn = false;
        reasons |= kReasonCharset;
        c.SpamScore = AddScore(c.SpamScore, s.CharsetSpamScore * 100.0);
        c.SpamTests |= kTestListedCharset;
      };
      // This looks at the charset of the message itself; the scan may mark a skipped charset
      // later, hence the second test after it. The reason bit stops the points from being added
      // twice.
      if (s.CharsetSpam && words && words->List.SkippedCharset) listedCharset();

      delivery::EvaluateTextCondition(c, kWordCollectionField, 0, *record, "", 0);
      // Fetched again because the scan gets the record by reference and could have put another
      // list in it.
      words = dynamic_cast<TScanWords*>(record->WordList.get());

      int32_t bayesScore = 0;
      // The no-tag setting is tested last on purpose: the rating still runs and stores the
      // probability for the rule engine, but adds no points.
      if (s.SpamBayesian && RateMessageBayes(c, *record) && !s.SpamBayesianNoTag) {
        reasons |= kReasonBayes;
        bayesScore = BayesSpamScore(c.SpamProbability / 10000.0, s.SpamPercentage);
        c.SpamScore = AddScore(c.SpamScore, bayesScore);
      }
      if (s.CharsetSpam && words && words->List.SkippedCharset && !(reasons & kReasonCharset))
        listedCharset();
      if (s.MissingCharset && words && words->List.CharsetMissing) {
        learn = false;
        reasons |= kReasonCharset;
        c.SpamScore = AddScore(c.SpamScore, s.MissingCharsetScore * 100.0);
        c.SpamTests |= kTestMissingCharset;
      }
      if ((record->HtmlParts > 0 || s.SpamBlankMail) &&
          RunStaticSpamTests(c, record->HtmlParts, record->TextParts, record->BodyAddedWords)) {
        reasons |= kReasonBody;
        staticFired = true;
      }
      if (s.SpamAssassinEnabled &&
          (s.SpamAssassinMarked || c.SpamScore < Hundredths(s.SAScoreValue))) {
        // The rule engine is given the probability itself, so the Bayes points come out first and
        // would otherwise count beside its own result. They are not put back afterwards.
        if (s.SpamBayesian) c.SpamScore = AddScore(c.SpamScore, -static_cast<double>(bayesScore));
        if (RunSpamAssassinStep(c, *record, charset)) reasons |= kReasonSpamAssassin;
      }
      // SpamAction still holds its value from before this check; a message that already had an
      // action is not counted.
      if ((c.SpamAction & 0xFF) == 0 && s.SpamHashActive && CheckMessageHash(c))
        reasons |= kReasonHash;
    } catch (const std::exception& e) {
      // Points gathered before the failure stay, and the action is chosen from them below.
      WriteSpamLog(nullptr, std::string("Anti-spam check stopped early: ") + e.what());
    }
  }

  c.SpamAction = ChooseSpamAction(c) & 0x7F;
  c.IsSpam = (c.SpamAction & 0xFF) != 0;
  c.SpamReasons |= reasons;

  {
    CheckState& st = State();
    std::lock_guard<std::mutex> l(st.mu);
    const int32_t today = Today();
    // Has to happen before learning, since TakeLearnSlot compares with the day's limit without
    // looking at the date.
    if (st.counter.day != today) st.counter.learned = 0;
    st.counter.day = today;
  }
  if (record && record->WordList && learn) {
    try {
      // Has its own handler, so a failure here leaves the verdict in place.
      LearnFromCheckedMessage(c, *record, staticFired);
    } catch (const std::exception& e) {
      WriteSpamLog(nullptr, std::string("Anti-spam learning failed: ") + e.what());
    }
  }
  // The word list is released even if learning failed, while the caller keeps the record with its
  // part counts.
  if (record) record->WordList.reset();
}

}  // namespace antispam
