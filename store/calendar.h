// Calendar settings: calendar.dat in the calendar folder (the groupware
// service's own settings, which the administration library reads and
// writes), the calendar folder, the SQL syntax flags derived from the
// calendar's connection string, the readers of groupware function-call
// replies, and the random identifier used for the default groupware
// super-user password.
//
// The settings are module state (core::ModuleState) behind a mutex; readers
// take a copy with GetCalendarSettings().
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/dblayer.h"
#include "store/randomid.h"  // GenerateRandomHexID, declared here before

namespace store {

struct CalendarSettings {
  DatabaseSyntax syntax;  // MagicQuotes, ODBCCursors (calendar.dat keys)
  bool AutoCreate = true;
  std::string ConnectionString = "QuorvelCalendar";  // "|" parts; the first ";"-separated
  std::string CalendarSender;
  std::string CalendarFrom;
  bool CalendarAnonymous = true;
  std::string CalendarAttachments = "attachments\\";  // absolute or under the calendar folder
  int32_t Cache = 64;                                  // at most 1024
  std::string CalendarSourceDSN;
  std::string CalendarDestDSN;

  // Derived.
  std::string calendarFolder;     // ends in "\"
  std::string attachmentsFolder;  // ends in "\" when absolute
  int databaseType = 0;           // the type last applied to the syntax flags
};

// A copy of the held settings.
CalendarSettings GetCalendarSettings();
// Replaces the held settings (tests, and callers that change a value before
// SaveCalendarSettings).
void SetCalendarSettings(const CalendarSettings& settings);

// Calendar folder = path.dat's calendar folder with a trailing "\", else
// <install folder>calendar\ .
void InitCalendarPath();

// Reads calendar.dat (empty name: <calendar folder>calendar.dat) over the
// held values. The syntax flags are reset first; a missing file keeps every
// other value. Keys in any letter case; the value is the text between the
// first and the second "=", trimmed; empty values and unknown keys are
// ignored; flags are true only for the number 1; texts are cut to 255
// characters; Cache above 1024 becomes 1024. Then the database type (the
// configuration record's byte, or a non-zero field 4 of the connection
// string's first "|" part split at ";") is applied to the syntax flags, and
// the attachments folder is derived.
void LoadCalendarSettings(const std::string& fileName);

// Writes the eleven keys, one "Key=value" line each, CR LF ended (empty
// name: <calendar folder>calendar.dat; its folder is created when missing).
// The file is written whole (temporary file, renamed) under its lock. A
// key whose held value this process changed since it last read or wrote
// the file takes the held value; the others keep what the file holds now
// (another process may have saved them), and the held values take it too.
// A file that cannot be created: nothing written, no error.
void SaveCalendarSettings(const std::string& fileName);
// The same with a build's own keys, in their order.
void SaveCalendarSettings(const std::string& fileName, std::span<const std::string_view> keys);

// The eleven keys of calendar.dat, in the order they are written.
const std::vector<std::string_view>& CalendarKeys();
// A key's value as written ("1"/"0" for flags); "" for an unknown key.
std::string CalendarValueText(const CalendarSettings& s, std::string_view key);
// Applies one key's value as LoadCalendarSettings does (key in any case;
// texts cut to 255, flags true only for 1, Cache at most 1024).
void ApplyCalendarValue(CalendarSettings& s, std::string_view key, std::string_view value);
// fileName, else <calendar folder>calendar.dat.
std::string CalendarFileName(const std::string& fileName);

// ---- replies of groupware function calls ----
// A reply is a header line of "&"-separated field names, then one record
// line per item with the "&"-separated, URL-encoded field values.
struct THeaderIndex {
  std::string name;  // lower case
  int32_t index;
};
using THeaderIndexList = std::vector<THeaderIndex>;

// The names of the reply's first line (up to the first LF; a CR before it
// is not part of the last name), in order, up to the first empty one.
void ParseReplyHeader(std::string_view reply, THeaderIndexList& list);
// Removes the text up to and including its first LF (all of it when there
// is none). With ensureLineEnd a non-empty rest not ending in LF gets CR LF.
void DropFirstLine(std::string& text, bool ensureLineEnd);
// ParseReplyHeader, then DropFirstLine(reply, true). True when the header
// named at least one field.
bool ParseGroupWareReply(std::string& reply, THeaderIndexList& list);
// The URL-decoded ("+" = blank) field of a record line for a header name
// (any letter case); empty when the header does not name it.
void GetReplyField(std::string_view line, std::string_view name, const THeaderIndexList& list,
                   std::string& value);

}  // namespace store
