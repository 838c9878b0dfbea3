// Bayesian token statistics: the words of one message (TWordList), the word
// database read from spam.db and spam.db.usr (TDBWordList), the spam
// probability of a message from both (ClassifyWordList: Robinson's word
// probabilities combined with Fisher's chi-square method), and the gamma
// functions the chi-square distribution needs.
//
// Words are kept lower-cased (Windows-1252) in byte order; iteration goes in
// that order. A word is a maximal run of word characters: digits, ASCII
// letters, "$", "-", ".", "@", "\" and every byte of 128 or more.
//
// spam.db is text, one record a line, fields separated by TAB, lines read up
// to 255 characters: the header "N<TAB>genuine messages<TAB>spam
// messages<TAB>yyyy/m/d<TAB>version", then N lines "word<TAB>last-use
// day<TAB>genuine count<TAB>spam count" in ascending byte order of the words.
// This library only reads it; learning changes the database in memory.
//
// Concurrency: a database has a reader/writer lock of its own (a leaf, taken
// under global lock 3 by learning): classification reads under it shared,
// Learn changes under it exclusive. A message word list belongs to one
// thread.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/rwlock.h"

namespace antispam {

constexpr size_t kStoredWordMax = 51;  // a database word keeps this many characters
constexpr size_t kWordMax = 50;        // words of a text are cut to this many
constexpr size_t kClassifyWords = 150; // the most decisive words a classification uses

struct TWordRecord {
  // In a message list: occurrences in the message. In a database: the day
  // the word was last learned (whole days since 30 December 1899).
  int32_t Count = 0;
  int32_t Genuine = 0;
  int32_t Spam = 0;
};

bool IsWordChar(unsigned char c);

class TWordList {
 public:
  using Records = std::map<std::string, TWordRecord>;

  TWordList();
  virtual ~TWordList() = default;
  TWordList(const TWordList&) = delete;
  TWordList& operator=(const TWordList&) = delete;

  void Clear();
  // The record of `word` (lower-cased, cut to 51), added with zero counts
  // when missing.
  TWordRecord& Insert(std::string_view word);
  // The record of `word` (lower-cased, cut to 50), or nullptr.
  const TWordRecord* Find(std::string_view word) const;
  TWordRecord* Find(std::string_view word);
  // Every record in ascending byte order of the words.
  const Records& Words() const { return words_; }
  int32_t Count() const { return static_cast<int32_t>(words_.size()); }

  // Splits a text into words and counts each (see bayes.cpp for the rules);
  // answers the number of words counted.
  int AddText(std::string_view text);

  // Words never counted, framed (";fw;re;"): the anti-spam settings'
  // WordStopList when the list was made.
  std::string StopList;
  // The headers whose values are read for words ("Subject:", "From:").
  std::vector<std::string> HeaderNames;
  // While set, AddText keeps only the scheme and host of a text's first
  // "http://" link (a skipped character set).
  bool SkippedCharset = false;
  // A part with 8-bit text declared no character set.
  bool CharsetMissing = false;
  // The last AddText held a byte of 128 or more.
  bool EightBit = false;

 protected:
  Records words_;
};

class TDBWordList : public TWordList {
 public:
  TDBWordList() = default;

  // Reads the file (Windows-form path). True when it was opened and read.
  // The header's record count bounds how many records are read; a count
  // that is negative reads none, a count past the file's end reads what is
  // there. With useCustom the custom database is read from fileName +
  // ".usr" the same way.
  bool Load(std::string_view fileName, bool headerOnly);

  // Adds the words of a message (each with its occurrences) to the spam or
  // genuine counts; with forget, takes them from the other class (never
  // below 0). Goes to the custom database when useCustom is set. Always true.
  bool Learn(const TWordList& words, int32_t messageCount, bool forget, bool asSpam);

  core::WriterPreferringMutex& Mutex() const { return mu_; }

  std::string FileName;
  bool HeaderOnly = false;
  int32_t SpamMessages = 0;
  int32_t GenuineMessages = 0;
  int32_t SpamWords = 0;
  int32_t GenuineWords = 0;
  std::string Date;
  std::string Version;
  bool UseCustom = false;
  std::unique_ptr<TDBWordList> Custom;

 private:
  mutable core::WriterPreferringMutex mu_;
};

// Carries a word cut at a line boundary: when text ends inside a word, that
// word moves to tail and text loses it with the separator before it. A
// text that is empty, ends with a separator or holds no separator is left
// whole (tail "").
void SplitTrailingWord(std::string& text, std::string& tail);

// The spam probability of a message: method 1 Fisher's chi-square
// combination, method 0 the geometric mean; any other method gives 0.
// 0.5 when no word counts. Always false (the answer is `probability`).
bool ClassifyWordList(const TWordList* words, const TDBWordList* database, double& probability,
                      uint8_t method);

// The shared word database of the anti-spam folder (spam.db), loaded on
// first use under global lock 3 and kept until the library state goes.
std::shared_ptr<TDBWordList> EnsureBayesDatabaseLoaded();

// Chi-square lower tail with v degrees of freedom at x.
double ChiSquareProbability(double v, double x);
// Regularised incomplete gamma functions, lower (P) and upper (Q).
double IncompleteGammaP(double a, double x);
double IncompleteGammaQ(double a, double x);
// ln |Gamma(x)|; 0 at 0, at negative integers and above 1.0383e36.
double LogGamma(double x);

}  // namespace antispam
