// Anti-spam settings: every key of spam.dat and the anti-spam folder.
//
// spam.dat is a text file of "Key=Value" lines in the anti-spam folder.
// LoadOrSaveSpamSettings reads it over the held values (mode 0) or rewrites
// it from them (mode 1). The configuration load reads it at every load.
//
// The held values are module state (core::ModuleState). The anti-spam check
// reads them on other threads while a reload may run, so the values sit
// behind a reader/writer lock: readers take a copy (GetSpamSettings or one
// of the single-value readers), a load builds the new values in a private
// copy and swaps them in. The lock is a leaf: nothing is entered under it.
#pragma once
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace antispam {

// Every key of spam.dat, named as in the file, with its built-in default.
// Kinds (how a value is read and written):
//   flag        bool; read as an integer, true only when it equals 1
//   number      int32_t in decimal
//   byte        uint8_t in decimal (a read value keeps its low 8 bits)
//   text        the trimmed value as it stands
//   user list   IndexUsers, WordStopList: lower-cased, blanks removed, held
//               with one ";" added at each end; written without the framing
//   score       double, written with two decimals and "." as the point;
//               read with "." or "," as the point
//   percent     SpamPercentage: the integer percentage held as a fraction
//   time        SpamUpdateTime: a time of day as a date-time fraction,
//               written "H:MM"
//   hundredths  SpamAssassinMaxScore: the integer held multiplied by 100
struct SpamSettings {
  bool SpamBayesian = true;
  bool SpamBayesianNoTag = false;
  bool SpamBayesianIgnoreMissing = true;
  double SpamPercentage = 0.90;  // percent
  bool AddSubject = true;
  std::string AddSubjectString = "[Spam]";
  uint8_t OutgoingRules = 0;
  bool AutoIndexing = false;
  int32_t IndexGenuinePercentage = 30;
  int32_t IndexSpamPercentage = 99;
  bool ArchiveIndexedMessages = true;
  int32_t IgnoreMessagesLarger = 96;  // kB, 0 = no limit
  int32_t MessageBalance = 100;
  int32_t MaxIndexMessagesPerDay = 1000;
  std::string IndexUsers;  // user list, held framed (";a;b;")
  bool BypassLocalIPs = true;
  std::string WordStopList = ";fw;re;";  // user list, held framed
  bool UseSpamFolder = false;
  int32_t DeleteSpamMailOlder = 3;  // days; written unsigned
  bool SpamUseIMAP = true;
  bool SpamBypassNonUsers = true;
  bool SpamBypassGroupware = true;
  bool SpamCustomUsers = true;
  std::string SpamIMAPFolder = "Spam";
  int32_t SpamCustomLow = 9;
  int32_t SpamCustomMedium = 6;
  int32_t SpamCustomHigh = 3;
  int32_t SpamMaxThreads = 8;  // limit of concurrency gate 1, 0 = none
  std::string SkipIndexingForCharsets = "gb2312;big5";  // blanks removed
  bool CharsetSpam = true;
  bool MissingCharset = true;
  bool SpamUpdate = false;
  uint8_t SpamUpdateDays = 0;
  double SpamUpdateTime = 0.0;  // time of day
  bool SpamUseCustomDB = true;
  std::string SpamUpdateURL = "http://update.invalid/antispam/";
  std::string SpamUpdateProxy;
  std::string SpamFilterRecords = "7,0,1";
  bool SpamHTMLPartsOnly = true;
  bool SpamHTMLExternalURL = true;
  bool SpamHTMLNoText = true;
  bool SpamHTMLScript = true;
  bool SpamHTMLEqual = true;
  bool SpamBlankMail = true;
  std::string SpamHTMLOtherFilters;
  bool SpamChallenge = false;
  int32_t SpamChallengeLocalDomains = 0;
  bool SpamChallengeAddOutgoing = true;
  bool SpamChallengeMarked = false;
  bool SpamChallengeUnMarked = false;
  bool SpamChallengeManual = false;
  int32_t SpamChallengeExpires = 7;
  std::string SpamChallengeURL;
  std::string SpamChallengeConnection = "QuorvelSpamChallenge";
  std::string SpamChallengeEmailFrom = "<>";
  std::string SpamChallengeMailFrom = "Challenge Response <challenge-response@localhost>";
  bool SpamChallengePerc = false;
  int32_t SpamChallengeSpam = 90;
  int32_t SpamChallengeGenuine = 30;
  bool SpamChallengeSeparateUsers = false;
  bool SpamChallengeSAPerc = false;
  int32_t SpamChallengeSASpam = 3;
  int32_t SpamChallengeSAGenuine = 2;
  bool SpamChallengeGroupWare = true;
  bool SpamChallengeSendOnce = true;
  std::string SpamChallengeFont = "Arial";
  int32_t SpamChallengeFontSize = 22;
  bool SpamAssassinEnabled = true;
  bool SpamAssassinMarked = true;
  std::string SpamAssassinRulesPath;  // empty = <anti-spam folder>rules\ .
  bool SpamAssassinReporting = false;
  bool SpamAssassinNoCustom = false;
  int32_t SpamAssassinMaxScore = 1000;  // hundredths
  int32_t SpamMaxText = 4;               // kB
  bool SAScore = true;
  bool SAQuarantine = false;
  double SAQuarantineScore = 7.0;
  bool SADelete = false;
  double SADeleteScore = 10.0;
  double SAScoreValue = 3.0;
  std::string QuarantineAddress;
  bool SpamGLActive = false;
  int32_t SpamGLAllow = 120;
  int32_t SpamGLPending = 4;
  int32_t SpamGLAuthorized = 30;
  std::string SpamGLResponse;
  uint8_t SpamGLMode = 0;
  bool SpamGLDisconnect = true;
  double CharsetSpamScore = 3.0;
  double MissingCharsetScore = 3.0;
  double SpamHTMLPartsOnlyScore = 2.0;
  double SpamHTMLExternalURLScore = 2.0;
  double SpamHTMLNoTextScore = 2.0;
  double SpamHTMLScriptScore = 2.0;
  double SpamHTMLEqualScore = 2.0;
  double SpamHTMLOtherFiltersScore = 2.0;
  double SpamBlankMailScore = 1.0;
  bool SpamHashActive = false;
  double SpamHashScore = 3.0;
  int32_t SpamHashThreshold = 10;
  int32_t SpamHashThresholdExpire = 10;  // minutes
  int32_t SpamHashExpire = 360;
};

// Number of keys in spam.dat (every one is written by mode 1).
constexpr int kSpamKeyCount = 102;

// A value that cannot be taken (a SpamUpdateTime that is no time of day).
// The values applied before it stay.
class SpamSettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Mode 1 rewrites the file from the held values; any other mode reads it.
// An empty path means <anti-spam folder>spam.dat, the anti-spam folder being
// set first from path.dat's anti-spam folder (a trailing "\" added) or, when
// none is configured, <install folder>spam\ .
// Reading: a file that cannot be opened changes nothing; empty values never
// clear a setting; unknown keys are ignored; later lines win. Every read
// call, opened or not, clears the rule engine's rules-loaded mark.
// Writing: under the file's lock the whole file is written to a temporary
// file and renamed over the old one; when that fails (missing folder, write
// error) the old file stays and the result is false. Only the keys whose
// held value this process changed since it last read or wrote the file
// take the held value; the others keep what the file holds now (another
// process may have saved them), and the held values take it too.
// Errors: an invalid SpamUpdateTime throws SpamSettingsError.
bool LoadOrSaveSpamSettings(const std::string& path, uint8_t mode);

// The form of spam.dat one build reads and writes: the keys it leaves out
// (neither read nor written), its built-in values (a key this process has
// not read is saved only when its held value differs from them), how a
// line is split into key and value, and whether a rewrite keeps the lines
// of keys it does not know. LoadOrSaveSpamSettings above uses the current
// build's form: every key, SpamSettings' defaults, key and value trimmed
// around the first "=", other lines dropped.
struct SpamFileForm {
  std::vector<std::string> leftOut;
  SpamSettings defaults;
  // False: the line names no key.
  std::function<bool(std::string_view line, std::string& key, std::string& value)> splitLine;
  bool keepOtherLines = false;
};
const SpamFileForm& CurrentSpamFileForm();
bool LoadOrSaveSpamSettings(const std::string& path, uint8_t mode, const SpamFileForm& form);

// Removes leading and trailing ";" characters.
std::string TrimSemicolons(std::string_view text);

// The text one value takes in spam.dat, and its reading, by key (any letter
// case). False when the key is not a spam.dat key.
bool FormatSpamSetting(const SpamSettings& s, std::string_view key, std::string& value);
bool ApplySpamSetting(SpamSettings& s, std::string_view key, std::string_view value);

// ---- the held values ----
SpamSettings GetSpamSettings();
// Changes the held values under the lock (fn must not call back in here).
void UpdateSpamSettings(const std::function<void(SpamSettings&)>& fn);
// The anti-spam folder, ending in "\" once set ("" before the first
// default-file call).
std::string SpamFolder();
void SetSpamFolder(const std::string& folder);

// The values other subsystems read after a configuration load.
int32_t SpamMaxThreads();
bool SpamChallenge();
bool SpamGLActive();
std::string SpamIMAPFolder();
std::string SpamChallengeConnection();
void SetSpamChallengeConnection(const std::string& connection);

// The SpamAssassin step's rules-loaded mark: the rule engine sets it after
// loading its rule files; every settings read clears it so the rules are
// loaded again before the next evaluation.
bool SpamAssassinRulesLoaded();
void SetSpamAssassinRulesLoaded(bool loaded);

}  // namespace antispam
