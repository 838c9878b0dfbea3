#include "antispam/spamsettings.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/fileops.h"
#include "core/state.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "store/config.h"

namespace antispam {

namespace {

struct SpamState {
  mutable std::shared_mutex mu;
  SpamSettings values;
  // Each key's value as spam.dat held it when this process last read or
  // wrote the file (Format's text; a key missing here: its default). A
  // save writes the keys whose held value differs from it and keeps the
  // file's value for the others, which another process may have saved.
  std::unordered_map<std::string, std::string> filed;
  std::string folder;
  bool rulesLoaded = false;
};

SpamState& State() { return core::ModuleState<SpamState>(); }

// ---- the key table, in the order the file is written ----

enum class Kind : uint8_t {
  Flag,
  Number,
  UnsignedNumber,  // held signed, written as an unsigned decimal
  Byte,
  Text,
  UserList,     // lower-cased, blanks removed, framed with ";"
  CharsetList,  // blanks removed, case kept
  Score,
  Percent,
  Time,
  Hundredths,
};

using Member = std::variant<bool SpamSettings::*, int32_t SpamSettings::*,
                            uint8_t SpamSettings::*, double SpamSettings::*,
                            std::string SpamSettings::*>;

struct KeyDef {
  const char* key;
  Kind kind;
  Member member;
};

#define MA_KEY(name, kind) KeyDef{#name, Kind::kind, &SpamSettings::name}

const KeyDef kKeys[] = {
    MA_KEY(SpamBayesian, Flag),
    MA_KEY(SpamBayesianNoTag, Flag),
    MA_KEY(SpamBayesianIgnoreMissing, Flag),
    MA_KEY(SpamPercentage, Percent),
    MA_KEY(AddSubject, Flag),
    MA_KEY(AddSubjectString, Text),
    MA_KEY(OutgoingRules, Byte),
    MA_KEY(AutoIndexing, Flag),
    MA_KEY(IndexGenuinePercentage, Number),
    MA_KEY(IndexSpamPercentage, Number),
    MA_KEY(ArchiveIndexedMessages, Flag),
    MA_KEY(IgnoreMessagesLarger, Number),
    MA_KEY(MessageBalance, Number),
    MA_KEY(MaxIndexMessagesPerDay, Number),
    MA_KEY(IndexUsers, UserList),
    MA_KEY(BypassLocalIPs, Flag),
    MA_KEY(WordStopList, UserList),
    MA_KEY(UseSpamFolder, Flag),
    MA_KEY(DeleteSpamMailOlder, UnsignedNumber),
    MA_KEY(SpamUseIMAP, Flag),
    MA_KEY(SpamBypassNonUsers, Flag),
    MA_KEY(SpamBypassGroupware, Flag),
    MA_KEY(SpamCustomUsers, Flag),
    MA_KEY(SpamIMAPFolder, Text),
    MA_KEY(SpamCustomLow, Number),
    MA_KEY(SpamCustomMedium, Number),
    MA_KEY(SpamCustomHigh, Number),
    MA_KEY(SpamMaxThreads, Number),
    MA_KEY(SkipIndexingForCharsets, CharsetList),
    MA_KEY(CharsetSpam, Flag),
    MA_KEY(MissingCharset, Flag),
    MA_KEY(SpamUpdate, Flag),
    MA_KEY(SpamUpdateDays, Byte),
    MA_KEY(SpamUpdateTime, Time),
    MA_KEY(SpamUseCustomDB, Flag),
    MA_KEY(SpamUpdateURL, Text),
    MA_KEY(SpamUpdateProxy, Text),
    MA_KEY(SpamFilterRecords, Text),
    MA_KEY(SpamHTMLPartsOnly, Flag),
    MA_KEY(SpamHTMLExternalURL, Flag),
    MA_KEY(SpamHTMLNoText, Flag),
    MA_KEY(SpamHTMLScript, Flag),
    MA_KEY(SpamHTMLEqual, Flag),
    MA_KEY(SpamBlankMail, Flag),
    MA_KEY(SpamHTMLOtherFilters, Text),
    MA_KEY(SpamChallenge, Flag),
    MA_KEY(SpamChallengeLocalDomains, Number),
    MA_KEY(SpamChallengeAddOutgoing, Flag),
    MA_KEY(SpamChallengeMarked, Flag),
    MA_KEY(SpamChallengeUnMarked, Flag),
    MA_KEY(SpamChallengeManual, Flag),
    MA_KEY(SpamChallengeExpires, Number),
    MA_KEY(SpamChallengeURL, Text),
    MA_KEY(SpamChallengeConnection, Text),
    MA_KEY(SpamChallengeEmailFrom, Text),
    MA_KEY(SpamChallengeMailFrom, Text),
    MA_KEY(SpamChallengePerc, Flag),
    MA_KEY(SpamChallengeSpam, Number),
    MA_KEY(SpamChallengeGenuine, Number),
    MA_KEY(SpamChallengeSeparateUsers, Flag),
    MA_KEY(SpamChallengeSAPerc, Flag),
    MA_KEY(SpamChallengeSASpam, Number),
    MA_KEY(SpamChallengeSAGenuine, Number),
    MA_KEY(SpamChallengeGroupWare, Flag),
    MA_KEY(SpamChallengeSendOnce, Flag),
    MA_KEY(SpamChallengeFont, Text),
    MA_KEY(SpamChallengeFontSize, Number),
    MA_KEY(SpamAssassinEnabled, Flag),
    MA_KEY(SpamAssassinMarked, Flag),
    MA_KEY(SpamAssassinRulesPath, Text),
    MA_KEY(SpamAssassinReporting, Flag),
    MA_KEY(SpamAssassinNoCustom, Flag),
    MA_KEY(SpamAssassinMaxScore, Hundredths),
    MA_KEY(SpamMaxText, Number),
    MA_KEY(SAScore, Flag),
    MA_KEY(SAQuarantine, Flag),
    MA_KEY(SAQuarantineScore, Score),
    MA_KEY(SADelete, Flag),
    MA_KEY(SADeleteScore, Score),
    MA_KEY(SAScoreValue, Score),
    MA_KEY(QuarantineAddress, Text),
    MA_KEY(SpamGLActive, Flag),
    MA_KEY(SpamGLAllow, Number),
    MA_KEY(SpamGLPending, Number),
    MA_KEY(SpamGLAuthorized, Number),
    MA_KEY(SpamGLResponse, Text),
    MA_KEY(SpamGLMode, Byte),
    MA_KEY(SpamGLDisconnect, Flag),
    MA_KEY(CharsetSpamScore, Score),
    MA_KEY(MissingCharsetScore, Score),
    MA_KEY(SpamHTMLPartsOnlyScore, Score),
    MA_KEY(SpamHTMLExternalURLScore, Score),
    MA_KEY(SpamHTMLNoTextScore, Score),
    MA_KEY(SpamHTMLScriptScore, Score),
    MA_KEY(SpamHTMLEqualScore, Score),
    MA_KEY(SpamHTMLOtherFiltersScore, Score),
    MA_KEY(SpamBlankMailScore, Score),
    MA_KEY(SpamHashActive, Flag),
    MA_KEY(SpamHashScore, Score),
    MA_KEY(SpamHashThreshold, Number),
    MA_KEY(SpamHashThresholdExpire, Number),
    MA_KEY(SpamHashExpire, Number),
};

#undef MA_KEY

static_assert(sizeof(kKeys) / sizeof(kKeys[0]) == kSpamKeyCount);

// Keys the profile's build does not know are neither read nor written.
bool KeyKnown(const KeyDef& k) {
  for (const std::string& name : core::Library().profile().spamKeysLeftOut)
    if (name == k.key) return false;
  return true;
}

const KeyDef* FindKey(std::string_view key) {
  for (const KeyDef& k : kKeys)
    if (platform::AnsiSameText(key, k.key)) return KeyKnown(k) ? &k : nullptr;
  return nullptr;
}

template <class T>
T& Field(SpamSettings& s, const KeyDef& k) {
  return s.*std::get<T SpamSettings::*>(k.member);
}
template <class T>
const T& Field(const SpamSettings& s, const KeyDef& k) {
  return s.*std::get<T SpamSettings::*>(k.member);
}

std::string RemoveBlanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != ' ') out.push_back(c);
  return out;
}

// The held form of a time value read as "H:MM".
double ReadTimeOfDay(std::string_view value) {
  const size_t colon = value.find(':');
  const int32_t hours = core::StrToNum(value.substr(0, colon));
  const int32_t minutes =
      colon == std::string_view::npos ? 0 : core::StrToNum(value.substr(colon + 1));
  platform::DateTime t = 0;
  if (!platform::TryEncodeTime(hours, minutes, 0, 0, t))
    throw SpamSettingsError("SpamUpdateTime is no valid time of day: " + std::string(value));
  return t;
}

std::string WriteTimeOfDay(double t) {
  int h = 0, m = 0, sec = 0, ms = 0;
  platform::DecodeTime(t, h, m, sec, ms);
  std::string mm = std::to_string(m);
  if (mm.size() < 2) mm.insert(0, 1, '0');
  return std::to_string(h) + ":" + mm;
}

int32_t SaturatedTimes100(int32_t v) {
  const int64_t r = static_cast<int64_t>(v) * 100;
  if (r > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (r < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

void Apply(SpamSettings& s, const KeyDef& k, std::string_view value) {
  switch (k.kind) {
    case Kind::Flag:
      Field<bool>(s, k) = core::StrToNum(value) == 1;
      break;
    case Kind::Number:
    case Kind::UnsignedNumber:
      Field<int32_t>(s, k) = core::StrToNum(value);
      break;
    case Kind::Byte:
      Field<uint8_t>(s, k) = static_cast<uint8_t>(core::StrToNum(value) & 0xFF);
      break;
    case Kind::Text:
      Field<std::string>(s, k) = std::string(value);
      break;
    case Kind::UserList:
      Field<std::string>(s, k) = ";" + RemoveBlanks(platform::AnsiLowerCase(value)) + ";";
      break;
    case Kind::CharsetList:
      Field<std::string>(s, k) = RemoveBlanks(value);
      break;
    case Kind::Score:
      Field<double>(s, k) = core::StrToFloatNeutral(value);
      break;
    case Kind::Percent:
      Field<double>(s, k) = core::StrToNum(value) / 100.0;
      break;
    case Kind::Time:
      Field<double>(s, k) = ReadTimeOfDay(value);
      break;
    case Kind::Hundredths:
      Field<int32_t>(s, k) = SaturatedTimes100(core::StrToNum(value));
      break;
  }
}

std::string Format(const SpamSettings& s, const KeyDef& k) {
  switch (k.kind) {
    case Kind::Flag:
      return Field<bool>(s, k) ? "1" : "0";
    case Kind::Number:
      return std::to_string(Field<int32_t>(s, k));
    case Kind::UnsignedNumber:
      return std::to_string(static_cast<uint32_t>(Field<int32_t>(s, k)));
    case Kind::Byte:
      return std::to_string(Field<uint8_t>(s, k));
    case Kind::Text:
    case Kind::CharsetList:
      return Field<std::string>(s, k);
    case Kind::UserList:
      return TrimSemicolons(Field<std::string>(s, k));
    case Kind::Score:
      // Always "." as the decimal point, whatever the system's region says.
      return core::FloatToStrDecimals(2, Field<double>(s, k));
    case Kind::Percent: {
      const double p = std::round(Field<double>(s, k) * 100.0);
      if (!(p >= std::numeric_limits<int32_t>::min() && p <= std::numeric_limits<int32_t>::max()))
        return "0";
      return std::to_string(static_cast<int32_t>(p));
    }
    case Kind::Time:
      return WriteTimeOfDay(Field<double>(s, k));
    case Kind::Hundredths:
      return std::to_string(Field<int32_t>(s, k) / 100);
  }
  return std::string();
}

// The default anti-spam folder: path.dat's, else <install>spam\ .
std::string DefaultSpamFolder() {
  std::string configured;
  {
    auto& cfg = store::Config();
    std::shared_lock l(cfg.mu);
    configured = cfg.spamFolder;
  }
  if (!configured.empty()) {
    if (configured.back() != '\\') configured.push_back('\\');
    return configured;
  }
  return store::InstallFolder() + "spam\\";
}

bool LeftOut(const SpamFileForm& form, const KeyDef& k) {
  for (const std::string& name : form.leftOut)
    if (platform::AnsiSameText(name, k.key)) return true;
  return false;
}

bool SplitTrimmed(std::string_view line, std::string& key, std::string& value) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;  // no value
  key = core::Trim(line.substr(0, eq));
  value = core::Trim(line.substr(eq + 1));
  return true;
}

void ReadSettingsFile(const std::string& file, const SpamFileForm& form) {
  std::string bytes;
  if (!platform::ReadWholeFile(file, bytes)) return;  // missing or unreadable: no change

  SpamSettings fresh = GetSpamSettings();
  auto commit = [&] {
    auto& st = State();
    std::unique_lock l(st.mu);
    st.values = std::move(fresh);
    for (const KeyDef& k : kKeys) st.filed[k.key] = Format(st.values, k);
  };
  try {
    for (std::string_view line : core::SplitLines(bytes)) {
      if (core::Trim(line).empty()) continue;
      std::string name, value;
      if (!(form.splitLine ? form.splitLine(line, name, value) : SplitTrimmed(line, name, value)))
        continue;
      if (value.empty()) continue;  // an empty value never clears a setting
      const KeyDef* k = FindKey(name);
      if (k && !LeftOut(form, *k)) Apply(fresh, *k, value);
    }
  } catch (...) {
    commit();  // the values applied before the failing line stay
    throw;
  }
  commit();
}

// The lines a save writes, in file order: each key's held value and
// whether this process changed it since it last read or wrote the file;
// `keys` gets the key of each line.
std::vector<core::SettingLine> TakeLines(const SpamFileForm& form,
                                         std::vector<const KeyDef*>& keys) {
  auto& st = State();
  std::vector<core::SettingLine> lines;
  lines.reserve(std::size(kKeys));
  std::shared_lock l(st.mu);
  for (const KeyDef& k : kKeys) {
    if (!KeyKnown(k) || LeftOut(form, k)) continue;  // a key left out stays as the file has it
    std::string value = Format(st.values, k);
    const auto it = st.filed.find(k.key);
    const bool changed = value != (it != st.filed.end() ? it->second : Format(form.defaults, k));
    lines.push_back({k.key, std::move(value), changed});
    keys.push_back(&k);
  }
  return lines;
}

// After the file was written with `lines` (taken as `taken`): what the file
// holds now is what this process last wrote. A key another process saved
// takes the file's value, unless another thread of this process changed it
// since the lines were taken: that change stays, and counts as changed.
void NoteWritten(const std::vector<const KeyDef*>& keys, const std::vector<core::SettingLine>& taken,
                 const std::vector<core::SettingLine>& lines) {
  auto& st = State();
  std::unique_lock l(st.mu);
  for (size_t i = 0; i < lines.size(); ++i) {
    const KeyDef& k = *keys[i];
    const std::string held = Format(st.values, k);
    std::string filed = lines[i].value;
    if (!lines[i].changed && held == taken[i].value && held != lines[i].value) {
      try {
        Apply(st.values, k, lines[i].value);
        filed = Format(st.values, k);
      } catch (const SpamSettingsError&) {
        // A time of day another process wrote that cannot be read: the
        // held value stays.
        filed = held;
      }
    }
    st.filed[k.key] = std::move(filed);
  }
}

// Under the file's lock, in this order: the keys this process changed are
// taken, the file is merged and written, and what it now holds is noted.
// Two saves of one process (two threads) never write in another order than
// they took their keys, and a change made meanwhile is never noted as saved.
bool WriteSettingsFile(const std::string& file, const SpamFileForm& form) {
  platform::FileLock lock(file, platform::LockMode::Exclusive);
  std::vector<const KeyDef*> keys;
  std::vector<core::SettingLine> lines = TakeLines(form, keys);
  const std::vector<core::SettingLine> taken = lines;
  if (const auto& step = core::SettingsSaveStepHooks().keysTaken) step(file);
  // Only what this process changed goes over the file as it is now.
  if (!core::SaveSettingLines(file, lines, form.keepOtherLines)) return false;  // the old file stays
  if (const auto& step = core::SettingsSaveStepHooks().fileWritten) step(file);
  NoteWritten(keys, taken, lines);
  return true;
}

}  // namespace

const SpamFileForm& CurrentSpamFileForm() {
  static const SpamFileForm kCurrent;
  return kCurrent;
}

bool LoadOrSaveSpamSettings(const std::string& path, uint8_t mode) {
  return LoadOrSaveSpamSettings(path, mode, CurrentSpamFileForm());
}

bool LoadOrSaveSpamSettings(const std::string& path, uint8_t mode, const SpamFileForm& form) {
  std::string file = path;
  if (file.empty()) {
    const std::string folder = DefaultSpamFolder();
    SetSpamFolder(folder);
    file = folder + "spam.dat";
  }
  if (mode == 1) return WriteSettingsFile(file, form);
  struct ClearRulesMark {
    ~ClearRulesMark() { SetSpamAssassinRulesLoaded(false); }
  } clearMark;
  ReadSettingsFile(file, form);
  return true;
}

std::string TrimSemicolons(std::string_view text) {
  while (!text.empty() && text.front() == ';') text.remove_prefix(1);
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  return std::string(text);
}

bool FormatSpamSetting(const SpamSettings& s, std::string_view key, std::string& value) {
  const KeyDef* k = FindKey(key);
  if (!k) return false;
  value = Format(s, *k);
  return true;
}

bool ApplySpamSetting(SpamSettings& s, std::string_view key, std::string_view value) {
  const KeyDef* k = FindKey(key);
  if (!k) return false;
  Apply(s, *k, value);
  return true;
}

SpamSettings GetSpamSettings() {
  auto& st = State();
  std::shared_lock l(st.mu);
  return st.values;
}

void UpdateSpamSettings(const std::function<void(SpamSettings&)>& fn) {
  auto& st = State();
  std::unique_lock l(st.mu);
  fn(st.values);
}

std::string SpamFolder() {
  auto& st = State();
  std::shared_lock l(st.mu);
  return st.folder;
}

void SetSpamFolder(const std::string& folder) {
  auto& st = State();
  std::unique_lock l(st.mu);
  st.folder = folder;
}

int32_t SpamMaxThreads() {
  auto& st = State();
  std::shared_lock l(st.mu);
  return st.values.SpamMaxThreads;
}

bool SpamChallenge() {
  auto& st = State();
  std::shared_lock l(st.mu);
  return st.values.SpamChallenge;
}

bool SpamGLActive() {
  auto& st = State();
  std::shared_lock l(st.mu);
  return st.values.SpamGLActive;
}

std::string SpamIMAPFolder() {
  auto& st = State();
  std::shared_lock l(st.mu);
  return st.values.SpamIMAPFolder;
}

std::string SpamChallengeConnection() {
  auto& st = State();
  std::shared_lock l(st.mu);
  return st.values.SpamChallengeConnection;
}

void SetSpamChallengeConnection(const std::string& connection) {
  auto& st = State();
  std::unique_lock l(st.mu);
  st.values.SpamChallengeConnection = connection;
}

bool SpamAssassinRulesLoaded() {
  auto& st = State();
  std::shared_lock l(st.mu);
  return st.rulesLoaded;
}

void SetSpamAssassinRulesLoaded(bool loaded) {
  auto& st = State();
  std::unique_lock l(st.mu);
  st.rulesLoaded = loaded;
}

}  // namespace antispam
