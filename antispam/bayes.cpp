/*
 * Turns message text into counted lower-case words and judges them against a tab-separated word
 * database kept in memory. Learning adds a word list to the spam or genuine side of that database,
 * and classification combines the per-word spam shares into one probability, either through
 * geometric means or through a chi-square test built on the incomplete gamma functions at the end.
 * The database is loaded once on first request and then shared. Learning takes its writer lock and
 * classification its reader lock. With a custom database in use, learning goes to that one alone,
 * while classification sums both.
 */
#include "antispam/bayes.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "antispam/spamsettings.h"
#include "core/hosts.h"
#include "core/state.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "store/locks.h"

namespace antispam {
namespace {

constexpr size_t kDbLineMax = 255;
constexpr uint8_t kAntispamLock = 3;

std::string Lower(std::string_view s, size_t max) {
  std::string w = platform::AnsiLowerCase(s.substr(0, std::min(s.size(), max)));
  return w;
}

// True for an empty view as well, so the caller drops short words first.
bool OnlyDigitsAndPoints(std::string_view w) {
  return std::all_of(w.begin(), w.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == ',' || c == '.'; });
}

// The fields of one TAB-separated line.
std::vector<std::string_view> Fields(std::string_view line) {
  // Empty fields are kept: "a", two tabs and "b" give three fields. Even an empty line gives one,
  // so the callers may read field 0 without checking.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos
                                                                   : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return out;
}

// A field missing from a short line reads as 0.
int32_t FieldNumber(const std::vector<std::string_view>& f, size_t i) {
  return i < f.size() ? core::StrToNum(core::Trim(f[i])) : 0;
}

int32_t AddClamped(int32_t a, int64_t b) {
  // The sum is made in 64 bits, so a full counter stays at 2147483647 rather than wrapping to a
  // negative count.
  int64_t v = static_cast<int64_t>(a) + b;
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}
// Takes c away, never below 0.
int32_t SubtractToZero(int32_t a, int32_t c) {
  int64_t v = static_cast<int64_t>(a) - c;
  return static_cast<int32_t>(std::clamp<int64_t>(v, 0, INT32_MAX));
}

struct BayesState {
  std::mutex mu;  // guards the pointer only
  std::shared_ptr<TDBWordList> database;
};

}  // namespace

// Bytes of 128 and above count as letters, so words in 8-bit or multi-byte character sets hold
// together. "$9.99" is one run, while "a_b" breaks in two at the underscore.
bool IsWordChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         c == '$' || c == '-' || c == '.' || c == '@' || c == '\\' || c >= 128;
}

// ---- TWordList ----

TWordList::TWordList()
    : StopList(GetSpamSettings().WordStopList), HeaderNames{"Subject:", "From:"} {}

void TWordList::Clear() { words_.clear(); }

TWordRecord& TWordList::Insert(std::string_view word) {
  return words_[Lower(word, kStoredWordMax)];
}

const TWordRecord* TWordList::Find(std::string_view word) const {
  if (words_.empty() || word.empty()) return nullptr;
  // The key is cut and lower-cased in the same way as AddText stores it, so long or mixed-case
  // words still match.
  auto it = words_.find(Lower(word, kWordMax));
  return it == words_.end() ? nullptr : &it->second;
}

TWordRecord* TWordList::Find(std::string_view word) {
  return const_cast<TWordRecord*>(static_cast<const TWordList*>(this)->Find(word));
}

// 1. In URL-only mode (SkippedCharset) the text becomes the scheme and host
//    of its first "http://" link, or nothing.
// 2. A word is a maximal run of word characters; a byte of 128 or more sets
//    EightBit.
// 3. Words shorter than 2 are skipped; longer ones cut to 50; words of only
//    digits, "," and "." skipped; trailing dots removed while more than one
//    character is left (then skipped below 2); words of the stop list
//    skipped.
// 4. Each remaining word's occurrences grow by one.
int TWordList::AddText(std::string_view input) {
  EightBit = false;
  std::string url;
  if (SkippedCharset) {
    if (platform::AsciiLowerCase(input).find("http://") == std::string::npos) return 0;
    url = core::ExtractURL(input, "http://", 0, false);
    // The view now points into url, which is declared outside the block because the loop below
    // reads from it.
    input = url;
  }
  int added = 0;
  size_t i = 0;
  const size_t n = input.size();
  while (i < n) {
    while (i < n && !IsWordChar(static_cast<unsigned char>(input[i]))) ++i;
    size_t start = i;
    while (i < n && IsWordChar(static_cast<unsigned char>(input[i]))) {
      if (static_cast<unsigned char>(input[i]) >= 128) EightBit = true;
      ++i;
    }
    std::string_view w = input.substr(start, i - start);
    // Separators at the end of the text leave an empty word, which also ends up here before the
    // loop stops.
    if (w.size() < 2) continue;
    if (w.size() > kWordMax) w = w.substr(0, kWordMax);
    if (OnlyDigitsAndPoints(w)) continue;
    while (w.size() > 1 && w.back() == '.') w.remove_suffix(1);
    // Trimming can shorten a word again: "a." passes the first length test, becomes "a" and is
    // dropped here.
    if (w.size() < 2) continue;
    std::string lower = Lower(w, kWordMax);
    // The semicolons make this a whole-word match: with ";the;and;" the word "the" is skipped but
    // "he" is kept. The first and last entries of the list therefore need their outer semicolons
    // too.
    if (!StopList.empty() && StopList.find(";" + lower + ";") != std::string::npos) continue;
    TWordRecord& r = words_[lower];
    r.Count = AddClamped(r.Count, 1);
    // Counts occurrences, not distinct words: "spam spam" adds 2 but makes one record.
    ++added;
  }
  return added;
}

// Moves an unfinished last word into tail, so that text ends at a word boundary: "buy now" becomes
// "buy" with tail "now". A text that already ends in a separator is left as it is, with an empty
// tail.
void SplitTrailingWord(std::string& text, std::string& tail) {
  tail.clear();
  if (text.empty() || !IsWordChar(static_cast<unsigned char>(text.back()))) return;
  size_t i = text.size();
  while (i > 0 && IsWordChar(static_cast<unsigned char>(text[i - 1]))) --i;
  if (i == 0) return;  // no separator: the text stays whole
  tail = text.substr(i);
  // The one separator before the tail is removed as well.
  text.resize(i - 1);
}

// ---- TDBWordList ----

bool TDBWordList::Load(std::string_view fileName, bool headerOnly) {
  FileName = std::string(fileName);
  HeaderOnly = headerOnly;
  // Everything from an earlier load is cleared first, so a failed read leaves an empty database
  // and not the old one.
  words_.clear();
  SpamMessages = GenuineMessages = SpamWords = GenuineWords = 0;
  Date.clear();
  Version.clear();

  std::string data;
  // A file that cannot be opened or read is an empty database.
  const bool opened = static_cast<bool>(platform::TryReadWholeFile(fileName, data));
  if (opened) {
    size_t pos = 0;
    // Yields one line without its LF or CRLF. Anything past 255 bytes of a line is dropped, not
    // carried over to the next, and a final line without a line feed still counts.
    auto nextLine = [&](std::string_view& line) {
      if (pos >= data.size()) return false;
      size_t lf = data.find('\n', pos);
      size_t end = lf == std::string::npos ? data.size() : lf;
      line = std::string_view(data).substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > kDbLineMax) line = line.substr(0, kDbLineMax);
      pos = end + 1;
      return true;
    };
    std::string_view line;
    if (nextLine(line)) {
      auto h = Fields(line);
      // A negative count reads nothing; a count past the end of the file
      // reads what is there (nothing is set aside for it beforehand).
      const int64_t wanted = std::max<int32_t>(0, FieldNumber(h, 0));
      GenuineMessages = FieldNumber(h, 1);
      SpamMessages = FieldNumber(h, 2);
      if (h.size() > 3) Date = std::string(h[3]);
      if (h.size() > 4) Version = std::string(h[4]);
      int64_t read = 0;
      while (!headerOnly && read < wanted && nextLine(line)) {
        if (line.empty()) continue;
        auto f = Fields(line);
        std::string word(f[0].substr(0, std::min(f[0].size(), kStoredWordMax)));
        // Counted before the duplicate test, so a repeated word uses up one of the records the
        // header announces; blank lines do not.
        ++read;
        auto [it, added] = words_.try_emplace(std::move(word));
        if (!added) continue;  // a repeated word: the first record stands
        it->second.Count = FieldNumber(f, 1);
        it->second.Genuine = FieldNumber(f, 2);
        it->second.Spam = FieldNumber(f, 3);
        // The word totals are rebuilt from the accepted records, as the header holds only message
        // counts.
        GenuineWords = AddClamped(GenuineWords, it->second.Genuine);
        SpamWords = AddClamped(SpamWords, it->second.Spam);
      }
    }
  }
  if (!Custom) Custom = std::make_unique<TDBWordList>();
  // UseCustom must be set before Load is called. The result reports on the main file alone,
  // whatever happens to the custom one.
  if (UseCustom) Custom->Load(FileName + ".usr", headerOnly);
  return opened;
}

bool TDBWordList::Learn(const TWordList& words, int32_t messageCount, bool forget, bool asSpam) {
  // Returns before the lock is taken: the main database stays unchanged while a custom one is in
  // use.
  if (UseCustom && Custom) return Custom->Learn(words, messageCount, forget, asSpam);
  std::unique_lock<core::WriterPreferringMutex> l(mu_);
  const int32_t today = static_cast<int32_t>(std::floor(platform::Now()));
  int32_t& total = asSpam ? SpamWords : GenuineWords;
  int32_t& otherTotal = asSpam ? GenuineWords : SpamWords;
  for (const auto& [word, r] : words.Words()) {
    const int32_t c = r.Count;
    total = AddClamped(total, c);
    // A word not yet known gets a new record here.
    TWordRecord& d = words_[word];
    int32_t& count = asSpam ? d.Spam : d.Genuine;
    int32_t& other = asSpam ? d.Genuine : d.Spam;
    count = AddClamped(count, c);
    // Moves a message learned earlier from the other side. A word with 3 occurrences relearned as
    // spam gains 3 in Spam and loses 3 in Genuine, stopping at 0 if fewer were recorded.
    if (forget) {
      other = SubtractToZero(other, c);
      otherTotal = SubtractToZero(otherTotal, c);
    }
    // In the database Count holds the day of the last learning, whereas in the incoming list it is
    // the number of occurrences.
    d.Count = today;
  }
  int32_t& messages = asSpam ? SpamMessages : GenuineMessages;
  int32_t& otherMessages = asSpam ? GenuineMessages : SpamMessages;
  messages = AddClamped(messages, messageCount);
  if (forget) otherMessages = SubtractToZero(otherMessages, messageCount);
  return true;
}

// ---- classification ----

bool ClassifyWordList(const TWordList* words, const TDBWordList* database, double& probability,
                      uint8_t method) {
  probability = 0;
  if (!words || !database) return false;
  const TDBWordList* custom =
      database->UseCustom && database->Custom ? database->Custom.get() : nullptr;
  // Main is locked before custom, and both locks are held to the end because the record pointers
  // found below point into the two maps.
  std::shared_lock<core::WriterPreferringMutex> mainLock(database->Mutex());
  std::shared_lock<core::WriterPreferringMutex> customLock;
  if (custom) customLock = std::shared_lock<core::WriterPreferringMutex>(custom->Mutex());

  const bool ignoreMissing = GetSpamSettings().SpamBayesianIgnoreMissing;
  // Counts are never negative: a negative count read from a damaged
  // spam.db counts as 0 (a negative probability or a NaN would follow).
  auto count = [](int32_t v) { return static_cast<double>(std::max<int32_t>(0, v)); };
  double spamMessages = count(database->SpamMessages);
  double genuineMessages = count(database->GenuineMessages);
  if (custom) {
    spamMessages += count(custom->SpamMessages);
    genuineMessages += count(custom->GenuineMessages);
  }
  // Avoids a division by zero when one side has learned no messages.
  if (spamMessages == 0) spamMessages = 1;
  if (genuineMessages == 0) genuineMessages = 1;

  std::vector<double> f;
  f.reserve(words->Words().size());
  for (const auto& [word, unused] : words->Words()) {
    const TWordRecord* main = database->Find(word);
    const TWordRecord* own = custom ? custom->Find(word) : nullptr;
    if (!main && !own) {
      // An unknown word is neutral. It sorts last, so it is used only when there are too few
      // telling words.
      if (!ignoreMissing) f.push_back(0.5);
      continue;
    }
    double spam = 0, genuine = 0;
    for (const TWordRecord* r : {main, own}) {
      if (!r) continue;
      spam += count(r->Spam);
      genuine += count(r->Genuine);
    }
    const double s = spam / spamMessages, g = genuine / genuineMessages;
    const double p = s + g == 0 ? 0.5 : s / (s + g);
    const double n = spam + genuine;
    // Pulls rarely seen words towards 0.5. With 200 spam and 100 genuine messages, a word seen 10
    // times in spam and once in genuine has s = 0.05, g = 0.01, p = 0.833 and n = 11, giving about
    // 0.82. A single sighting, in spam only, gives 1.225 / 1.45 = 0.845, not 1.
    f.push_back((0.225 + n * p) / (0.45 + n));
  }
  const size_t k = std::min(kClassifyWords, f.size());
  // Only the k words farthest from 0.5 are put in front: 0.05 comes before 0.9.
  std::partial_sort(f.begin(), f.begin() + k, f.end(), [](double a, double b) {
    return std::fabs(a - 0.5) > std::fabs(b - 0.5);
  });

  // The products are folded into log sums long before they lose precision
  // (every factor lies in (0, 1), so a product only shrinks).
  constexpr double kFoldBelow = 1e-200;
  double ps = 1, qs = 1, ls = 0, lq = 0;
  for (size_t i = 0; i < k; ++i) {
    ps *= f[i];
    qs *= 1 - f[i];
    if (ps < kFoldBelow) {
      ls += std::log(ps);
      ps = 1;
    }
    if (qs < kFoldBelow) {
      lq += std::log(qs);
      qs = 1;
    }
  }
  // Without any words the answer is neutral, and the division by k below is avoided.
  if (k == 0) {
    probability = 0.5;
    return false;
  }
  ls += std::log(ps);
  lq += std::log(qs);
  if (method == 1) {
    // Minus twice a sum of k logs is tested with 2k degrees of freedom. Spammy words make lq
    // strongly negative and ls nearly 0, so h nears 1, sp nears 0 and the result nears 1;
    // conflicting evidence ends near 0.5.
    const double h = ChiSquareProbability(2.0 * k, -2 * lq);
    const double sp = ChiSquareProbability(2.0 * k, -2 * ls);
    probability = (h - sp + 1) / 2;
  } else if (method == 0) {
    // The k-th roots make the result independent of the number of words: two words of 0.8 give a =
    // 0.8, b = 0.2 and a probability of 0.8.
    const double a = std::exp(ls / k), b = std::exp(lq / k);
    probability = a / (a + b);
  }
  return false;
}

std::shared_ptr<TDBWordList> EnsureBayesDatabaseLoaded() {
  BayesState& s = core::ModuleState<BayesState>();
  {
    std::lock_guard<std::mutex> l(s.mu);
    if (s.database) return s.database;
  }
  // Lets one thread load while others wait; the second check then finds its result. The file is
  // read without holding s.mu.
  store::GlobalLockGuard lock3(kAntispamLock);
  {
    std::lock_guard<std::mutex> l(s.mu);
    if (s.database) return s.database;
  }
  auto db = std::make_shared<TDBWordList>();
  db->UseCustom = GetSpamSettings().SpamUseCustomDB;
  db->Load(SpamFolder() + "spam.db", false);
  std::lock_guard<std::mutex> l(s.mu);
  // Published only after loading, so no caller gets a half-filled database. An unreadable file is
  // kept as an empty one and not tried again here.
  s.database = db;
  return db;
}

// ---- gamma functions ----

namespace {
constexpr double kMinLog = -87.33655;     // below this, e^L is taken as 0
constexpr double kEpsilon = 1.192093e-7;  // the series and fraction stop here
constexpr double kBig = 9.223372036854775808e18;  // 2^63
}  // namespace

double ChiSquareProbability(double v, double x) { return IncompleteGammaP(v / 2, x / 2); }

double IncompleteGammaP(double a, double x) {
  if (x <= 0 || a <= 0) return 0;
  // The series below suits small x, the fraction in IncompleteGammaQ large x. The two range tests
  // exclude each other, so the functions cannot call each other endlessly.
  if (x > 1 && x > a) return 1 - IncompleteGammaQ(a, x);
  const double l = a * std::log(x) - x - LogGamma(a);
  if (l < kMinLog) return 0;
  // Sums 1 + x/(a+1) + x²/((a+1)(a+2)) and so on. For a = 1 and x = 0.5 the sum is about 1.297,
  // and times e^l = 0.303 this gives 0.393.
  double r = a, c = 1, s = 1;
  do {
    r += 1;
    c *= x / r;
    s += c;
  } while (c / s > kEpsilon);
  return s * std::exp(l) / a;
}

double IncompleteGammaQ(double a, double x) {
  if (x <= 0 || a <= 0) return 1;
  if (x < 1 || x < a) return 1 - IncompleteGammaP(a, x);
  const double l = a * std::log(x) - x - LogGamma(a);
  if (l < kMinLog) return 0;
  // Evaluates a continued fraction step by step: p1/q1 is the newest approximation and p2/q2 the
  // one before, both needed for the next.
  double y = 1 - a, z = x + y + 1, c = 0;
  double p2 = 1, q2 = x, p1 = x + 1, q1 = z * x;
  double ans = p1 / q1, t;
  do {
    c += 1;
    y += 1;
    z += 2;
    const double w = y * c;
    const double pk = p1 * z - p2 * w;
    const double qk = q1 * z - q2 * w;
    if (qk != 0) {
      const double r = pk / qk;
      t = std::fabs((ans - r) / r);
      ans = r;
    } else {
      // No ratio can be formed from a zero denominator, so the loop is made to go on.
      t = 1;
    }
    p2 = p1;
    p1 = pk;
    q2 = q1;
    q1 = qk;
    // All four values are scaled alike, which keeps them from overflowing and leaves their ratios
    // unchanged.
    if (std::fabs(pk) > kBig) {
      p2 /= kBig;
      p1 /= kBig;
      q2 /= kBig;
      q1 /= kBig;
    }
  } while (t > kEpsilon);
  return ans * std::exp(l);
}

double LogGamma(double x) {
  // Poles (0 and the negative whole numbers), huge values and NaN give 0 instead of an infinity or
  // NaN.
  if (x == 0 || (x < 0 && x == std::floor(x)) || x > 1.0383e36 || std::isnan(x)) return 0;
  int sign = 0;
  return lgamma_r(x, &sign);  // the reentrant form: no shared sign variable
}

}  // namespace antispam
