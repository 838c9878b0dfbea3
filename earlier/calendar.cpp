/*
 * Reads and writes the calendar settings through one key table, which limits both directions to
 * the same ten keys; loading edits a copy of the held settings and stores it once at the end.
 */
#include "earlier/calendar.h"

#include "core/strings.h"
#include "earlier/helpers.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "store/calendar.h"

namespace earlier {

namespace {
constexpr std::string_view kKeys[] = {
    "MagicQuotes",       "ODBCCursors", "AutoCreate", "ConnectionString", "CalendarSender",
    "CalendarFrom",      "CalendarAnonymous", "Cache", "CalendarSourceDSN", "CalendarDestDSN"};
}  // namespace

std::span<const std::string_view> EarlierCalendarKeys() { return kKeys; }

void SaveCalendarSettings(const std::string& fileName) {
  store::SaveCalendarSettings(fileName, kKeys);
}

void LoadCalendarSettings(const std::string& fileName) {
  std::string bytes;
  if (!platform::TryReadWholeFile(store::CalendarFileName(fileName), bytes)) return;
  store::CalendarSettings s = store::GetCalendarSettings();
  for (std::string_view raw : core::SplitLines(bytes)) {
    if (raw.find('=') == std::string_view::npos) continue;
    const std::string line = NormalizeAroundSeparator(raw, '=');
    const std::string lower = platform::AnsiLowerCase(line);
    for (std::string_view key : kKeys) {
      // The "=" in the prefix keeps a key from matching a longer name that starts with it. For
      // "CACHE=50" the prefix "cache=" is 6 characters, and cutting the original line there gives
      // "50" with its letter case kept.
      const std::string prefix = platform::AnsiLowerCase(key) + "=";
      if (!lower.starts_with(prefix)) continue;
      const std::string value = line.substr(prefix.size());
      if (!value.empty()) store::ApplyCalendarValue(s, key, value);
      break;
    }
  }
  store::SetCalendarSettings(s);
}

}  // namespace earlier
