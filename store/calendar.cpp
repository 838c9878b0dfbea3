#include "store/calendar.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/digest.h"
#include "core/fileops.h"
#include "core/folders.h"
#include "core/hosts.h"
#include "core/state.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "store/config.h"

namespace store {

namespace {

struct CalendarState {
  std::mutex mu;
  CalendarSettings values;
  // The eleven keys' texts as calendar.dat held them when this process
  // last read or wrote it (empty: the defaults). A save writes the keys
  // whose held text differs and keeps the file's text for the others.
  std::vector<core::SettingLine> filed;
};

CalendarState& State() { return core::ModuleState<CalendarState>(); }

constexpr size_t kMaxText = 255;
constexpr int32_t kMaxCache = 1024;

std::string WithBackslash(std::string s) {
  if (s.empty() || s.back() != '\\') s.push_back('\\');
  return s;
}

std::string CalendarFolderNow() {
  std::string configured;
  {
    auto& cfg = Config();
    std::shared_lock l(cfg.mu);
    configured = cfg.calendarFolder;
  }
  if (!configured.empty()) return WithBackslash(configured);
  return InstallFolder() + "calendar\\";
}

std::string DefaultCalendarFile() {
  InitCalendarPath();
  auto& st = State();
  std::lock_guard l(st.mu);
  return st.values.calendarFolder + "calendar.dat";
}

bool FlagValue(std::string_view v) { return core::StrToNum(v) == 1; }

std::string CutText(std::string_view v) { return std::string(v.substr(0, kMaxText)); }

void ApplyLine(CalendarSettings& s, const std::string& key, const std::string& value) {
  struct TextKey {
    const char* key;
    std::string CalendarSettings::*member;
  };
  static const TextKey kTexts[] = {
      {"ConnectionString", &CalendarSettings::ConnectionString},
      {"CalendarSender", &CalendarSettings::CalendarSender},
      {"CalendarFrom", &CalendarSettings::CalendarFrom},
      {"CalendarSourceDSN", &CalendarSettings::CalendarSourceDSN},
      {"CalendarDestDSN", &CalendarSettings::CalendarDestDSN},
      {"CalendarAttachments", &CalendarSettings::CalendarAttachments},
  };
  struct FlagKey {
    const char* key;
    bool* (*field)(CalendarSettings&);
  };
  static const FlagKey kFlags[] = {
      {"MagicQuotes", [](CalendarSettings& c) { return &c.syntax.MagicQuotes; }},
      {"ODBCCursors", [](CalendarSettings& c) { return &c.syntax.ODBCCursors; }},
      {"AutoCreate", [](CalendarSettings& c) { return &c.AutoCreate; }},
      {"CalendarAnonymous", [](CalendarSettings& c) { return &c.CalendarAnonymous; }},
  };
  for (const FlagKey& f : kFlags)
    if (platform::AnsiSameText(key, f.key)) {
      *f.field(s) = FlagValue(value);
      return;
    }
  for (const TextKey& t : kTexts)
    if (platform::AnsiSameText(key, t.key)) {
      s.*t.member = CutText(value);
      return;
    }
  if (platform::AnsiSameText(key, "Cache")) {
    const int32_t n = core::StrToNum(value);
    s.Cache = n > kMaxCache ? kMaxCache : n;
  }
}

// The database type: the configuration record's byte, unless the first
// "|" part of the connection string names a non-zero type in its fifth
// ";" field.
int DatabaseTypeOf(const std::string& connection) {
  int type = ConfigByteAt(cfgoff::kCalendarByte);
  const std::string firstPart = core::ExtractField(connection, 0, '|');
  const int32_t named = core::StrToNum(core::ExtractField(firstPart, 4, ';'));
  if (named != 0) type = named;
  return type;
}

// The keys as a save writes them (the current build's eleven, or a
// build's own list), in that order.
std::vector<core::SettingLine> CalendarLines(const CalendarSettings& s,
                                             std::span<const std::string_view> keys) {
  std::vector<core::SettingLine> out;
  out.reserve(keys.size());
  for (std::string_view key : keys) out.push_back({std::string(key), CalendarValueText(s, key)});
  return out;
}
std::vector<core::SettingLine> CalendarLines(const CalendarSettings& s) { return CalendarLines(s, CalendarKeys()); }

std::vector<core::SettingLine> FiledLines(const CalendarState& st) {
  if (!st.filed.empty()) return st.filed;
  CalendarSettings defaults;
  ResetDatabaseSyntax(defaults.syntax);
  return CalendarLines(defaults);
}

std::string FolderOf(const std::string& file) {
  const size_t p = file.find_last_of("\\/");
  return p == std::string::npos ? std::string() : file.substr(0, p + 1);
}

}  // namespace

CalendarSettings GetCalendarSettings() {
  auto& st = State();
  std::lock_guard l(st.mu);
  return st.values;
}

void SetCalendarSettings(const CalendarSettings& settings) {
  auto& st = State();
  std::lock_guard l(st.mu);
  st.values = settings;
}

void InitCalendarPath() {
  const std::string folder = CalendarFolderNow();
  auto& st = State();
  std::lock_guard l(st.mu);
  st.values.calendarFolder = folder;
}

void LoadCalendarSettings(const std::string& fileName) {
  std::string file = fileName.empty() ? DefaultCalendarFile() : fileName;
  CalendarSettings s = GetCalendarSettings();
  ResetDatabaseSyntax(s.syntax);

  std::string bytes;
  const bool opened = platform::TryReadWholeFile(file, bytes).ok();  // unreadable: the values stay
  if (opened) {
    for (std::string_view line : core::SplitLines(bytes)) {
      if (line.find('=') == std::string_view::npos) continue;
      const std::string key = core::ExtractField(line, 0, '=');
      const std::string value = core::ExtractField(line, 1, '=');
      if (value.empty()) continue;
      ApplyLine(s, key, value);
    }
  }

  s.databaseType = DatabaseTypeOf(s.ConnectionString);
  ApplyDatabaseSyntax(s.databaseType, s.syntax);
  if (core::IsAbsolutePath(s.CalendarAttachments))
    s.attachmentsFolder = WithBackslash(s.CalendarAttachments);
  else
    s.attachmentsFolder = s.calendarFolder + s.CalendarAttachments;
  auto& st = State();
  std::lock_guard l(st.mu);
  st.values = s;
  if (opened) st.filed = CalendarLines(s);
}

const std::vector<std::string_view>& CalendarKeys() {
  static const std::vector<std::string_view> keys = {
      "MagicQuotes",       "ODBCCursors", "AutoCreate",        "ConnectionString",
      "CalendarSender",    "CalendarFrom", "CalendarAnonymous", "CalendarAttachments",
      "Cache",             "CalendarSourceDSN", "CalendarDestDSN"};
  return keys;
}

std::string CalendarValueText(const CalendarSettings& s, std::string_view key) {
  auto flag = [](bool b) { return std::string(b ? "1" : "0"); };
  if (key == "MagicQuotes") return flag(s.syntax.MagicQuotes);
  if (key == "ODBCCursors") return flag(s.syntax.ODBCCursors);
  if (key == "AutoCreate") return flag(s.AutoCreate);
  if (key == "ConnectionString") return s.ConnectionString;
  if (key == "CalendarSender") return s.CalendarSender;
  if (key == "CalendarFrom") return s.CalendarFrom;
  if (key == "CalendarAnonymous") return flag(s.CalendarAnonymous);
  if (key == "CalendarAttachments") return s.CalendarAttachments;
  if (key == "Cache") return std::to_string(s.Cache);
  if (key == "CalendarSourceDSN") return s.CalendarSourceDSN;
  if (key == "CalendarDestDSN") return s.CalendarDestDSN;
  return {};
}

void ApplyCalendarValue(CalendarSettings& s, std::string_view key, std::string_view value) {
  ApplyLine(s, std::string(key), std::string(value));
}

std::string CalendarFileName(const std::string& fileName) {
  return fileName.empty() ? DefaultCalendarFile() : fileName;
}

void SaveCalendarSettings(const std::string& fileName) {
  SaveCalendarSettings(fileName, CalendarKeys());
}

namespace {

// The lines a save writes: each key's held text and whether this process
// changed it since it last read or wrote calendar.dat.
std::vector<core::SettingLine> TakeLines(CalendarState& st, std::span<const std::string_view> keys) {
  std::lock_guard l(st.mu);
  std::vector<core::SettingLine> lines = CalendarLines(st.values, keys);
  const std::vector<core::SettingLine> filed = FiledLines(st);
  for (core::SettingLine& line : lines) {
    line.changed = true;
    for (const core::SettingLine& f : filed)
      if (f.key == line.key) line.changed = line.value != f.value;
  }
  return lines;
}

// After calendar.dat was written with `lines` (taken as `taken`): what the
// file holds now is what this process last wrote. A key another process
// saved takes the file's text (read as a load reads it), unless another
// thread of this process changed it since the lines were taken: that change
// stays, and counts as changed.
void NoteWritten(CalendarState& st, const std::vector<core::SettingLine>& taken,
                 const std::vector<core::SettingLine>& lines) {
  std::lock_guard l(st.mu);
  std::vector<core::SettingLine> filed = FiledLines(st);
  for (size_t i = 0; i < lines.size(); ++i) {
    const core::SettingLine& line = lines[i];
    const std::string held = CalendarValueText(st.values, line.key);
    std::string text = line.value;
    if (!line.changed && held == taken[i].value && held != line.value) {
      ApplyLine(st.values, line.key, core::ExtractField(line.key + "=" + line.value, 1, '='));
      text = CalendarValueText(st.values, line.key);
    }
    for (core::SettingLine& f : filed)
      if (f.key == line.key) f.value = text;
  }
  st.filed = std::move(filed);
}

}  // namespace

// Under the file's lock, in this order: the keys this process changed are
// taken, the file is merged and written, and what it now holds is noted.
// Two saves of one process (two threads) never write in another order than
// they took their keys, and a change made meanwhile is never noted as saved.
void SaveCalendarSettings(const std::string& fileName, std::span<const std::string_view> keys) {
  std::string file = CalendarFileName(fileName);
  const std::string folder = FolderOf(file);
  if (!folder.empty()) platform::CreateFolders(folder);

  auto& st = State();
  platform::FileLock lock(file, platform::LockMode::Exclusive);
  std::vector<core::SettingLine> lines = TakeLines(st, keys);
  const std::vector<core::SettingLine> taken = lines;
  if (const auto& step = core::SettingsSaveStepHooks().keysTaken) step(file);
  // Only what this process changed goes over the file as it is now (written
  // whole). On failure the old file stays whole; the save reports nothing.
  if (!core::SaveSettingLines(file, lines)) return;
  if (const auto& step = core::SettingsSaveStepHooks().fileWritten) step(file);
  NoteWritten(st, taken, lines);
}

void ParseReplyHeader(std::string_view reply, THeaderIndexList& list) {
  list.clear();
  std::string_view first = reply.substr(0, reply.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  size_t start = 0;
  int32_t index = 0;
  while (start <= first.size()) {
    size_t end = first.find('&', start);
    if (end == std::string_view::npos) end = first.size();
    const std::string_view piece = first.substr(start, end - start);
    if (piece.empty()) break;
    list.push_back({platform::AnsiLowerCase(piece), index++});
    start = end + 1;
  }
}

void DropFirstLine(std::string& text, bool ensureLineEnd) {
  const size_t lf = text.find('\n');
  if (lf == std::string::npos)
    text.clear();
  else
    text.erase(0, lf + 1);
  if (ensureLineEnd && !text.empty() && text.back() != '\n') text += "\r\n";
}

bool ParseGroupWareReply(std::string& reply, THeaderIndexList& list) {
  ParseReplyHeader(reply, list);
  DropFirstLine(reply, true);
  return !list.empty();
}

void GetReplyField(std::string_view line, std::string_view name, const THeaderIndexList& list,
                   std::string& value) {
  value.clear();
  const std::string wanted = platform::AnsiLowerCase(name);
  for (const THeaderIndex& h : list) {
    if (h.name != wanted) continue;
    value = core::URLDecode(core::ExtractField(line, h.index, '&'), false);
    return;
  }
}

}  // namespace store
