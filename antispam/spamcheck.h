// The anti-spam check of one message: the bypass tests, the charset tests,
// the word scan and the Bayesian classification, the static HTML and
// subject tests, the SpamAssassin rule engine and the message hash test.
// The result goes into the message context (SpamBypass, SpamReasons,
// SpamScore, SpamProbability, SpamTests, SpamAction, IsSpam); the action
// itself is applied afterwards (spamaction.h).
//
// Scores are signed 32-bit hundredths: a test scoring 2.00 adds 200 (the
// truncation of its setting times 100). Additions saturate at the 32-bit
// limits.
//
// The check runs on the delivering thread. The scoring part runs inside
// concurrency gate 1 (its limit is SpamMaxThreads); the word database and
// the rule engine's tables are shared.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/resolver.h"
#include "delivery/context.h"
#include "delivery/textscan.h"

namespace antispam {

// Bypass bits (SpamBypass).
enum SpamBypassBit : uint16_t {
  kBypassEngineOff = 0x1,      // the engine switch is off
  kBypassWhitelisted = 0x2,    // a rule accepted the message
  kBypassLocalSession = 0x4,   // BypassLocalIPs and a trusted or authenticated session
  kBypassOutgoing = 0x8,       // OutgoingRules 1 and a recipient outside the local domains
  kBypassLarge = 0x10,         // IgnoreMessagesLarger reached
  kBypassListed = 0x20,        // spambypass.dat lists the message
  kBypassNonUser = 0x40,       // SpamBypassNonUsers and one recipient that is not local
  kBypassNoRecipient = 0x80,   // mode bit 0 and no recipient has anti-spam
};

// Detail bits of the static and charset tests (SpamTests).
enum SpamTestBit : uint32_t {
  kTestHtmlOnly = 0x1,
  kTestExternalImage = 0x2,
  kTestHtmlNoText = 0x4,
  kTestScript = 0x8,
  kTestAlternativesDiffer = 0x10,
  kTestBlank = 0x20,
  kTestListedWord = 0x40,
  kTestListedCharset = 0x100,
  kTestMissingCharset = 0x200,
};

// The engine switch: off when the library loads, so every check answers
// bypass bit 1. A host that runs the engine (and tests, the benchmark and
// the demo) turns it on. Not exported.
void SetSpamEngineSwitch(bool on);
bool SpamEngineSwitch();

// What the check asks of its host. Empty members behave as written.
struct SpamCheckHooks {
  // The resolver of the rule engine's DNS-list and SPF tests for one check;
  // empty: the configuration load's resolver (none before the first load).
  std::function<std::unique_ptr<core::TResolver>()> resolver;
};
SpamCheckHooks& GetSpamCheckHooks();

// Runs the whole check. `record` is reset first and, when the check goes
// past the bypass tests, holds the new scan record (its word list freed).
// The message file may be rewritten (status header): the context then
// names the new file, which is the caller's like every rewriting step's.
void CheckMessageSpam(delivery::TSMTPConnection& c,
                      std::unique_ptr<delivery::TContentFilterRecord>& record);

// The bypass bits of the context (every test evaluated); 0: the check runs.
uint16_t SpamBypassBits(delivery::TSMTPConnection& c);

// The Bayesian step: true when the probability is at or above
// SpamPercentage. No word list, or no word database: false and
// SpamProbability unchanged.
bool RateMessageBayes(delivery::TSMTPConnection& c, delivery::TContentFilterRecord& record);

// The HTML and subject tests; true when any fired (their scores and
// SpamTests bits added).
bool RunStaticSpamTests(delivery::TSMTPConnection& c, int32_t htmlParts, int32_t textParts,
                        bool bodyAddedWords);

// Loads the rule files when needed and runs the rule engine over the
// message; adds trunc(score x 100) and answers score >= required hits.
bool RunSpamAssassinStep(delivery::TSMTPConnection& c, const delivery::TContentFilterRecord& record,
                         const std::string& charset);

// The message hash test over Subject and From (a file per key under the
// anti-spam folder's "hash\"). True when the sightings reached the
// threshold; a threshold of 0 or less turns the test off.
bool CheckMessageHash(delivery::TSMTPConnection& c);
// The score the hash test adds for N sightings with threshold T and score
// setting S: trunc(100 x ((N - T) / T x N + S)) in doubles, saturated to
// 32 bits.
int32_t HashTestScore(int64_t n, int32_t threshold, double score);

// Lower case, trimmed, blanks collapsed; with lettersOnly only a-z and
// blanks, one-letter words dropped.
void NormalizeCompareText(std::string& text, bool lettersOnly);
// The edit distance over bytes (insert, delete, substitute cost 1).
int32_t LevenshteinDistance(std::string_view a, std::string_view b);

// The Bayesian score in hundredths: trunc(100 x (3 + 7 x (P - S) / (1 - S))),
// a linear map of [S, 1] onto [3, 10]; 1000 when S is 1.
int32_t BayesSpamScore(double probability, double percentage);

// Adds to a score, saturating at the 32-bit limits.
int32_t AddScore(int32_t score, double add);

// The day stamp and the learned-today counter of automatic learning.
struct LearnCounter {
  int32_t day = 0;
  int32_t learned = 0;
};
LearnCounter GetLearnCounter();
void SetLearnCounter(const LearnCounter& counter);
// Counts one more message learned today unless `maxPerDay` are already
// learned (false then); ReturnLearnSlot gives a slot back.
bool TakeLearnSlot(int32_t maxPerDay);
void ReturnLearnSlot();

}  // namespace antispam
