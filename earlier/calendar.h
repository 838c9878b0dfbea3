// The earlier build's calendar.dat: ten keys (no CalendarAttachments), each
// line normalised around its "=" before the key is compared, and no
// attachments folder or database syntax derived on load. The values and
// their rules are the store's (store/calendar.h).
#pragma once
#include <span>
#include <string>
#include <string_view>

namespace earlier {

// The ten keys in the order they are written.
std::span<const std::string_view> EarlierCalendarKeys();

// Writes the ten "Key=value" lines (empty name: the calendar folder's
// calendar.dat; its folder is created).
void SaveCalendarSettings(const std::string& fileName);

// Reads the ten keys over the held values. Every line holding "=" is first
// rewritten by NormalizeAroundSeparator; a line counts for a key when its
// lower-cased text begins with the lower-cased key and "="; the value is the
// rest of the line; empty values are skipped; Cache is at most 1024. A file
// that cannot be opened changes nothing.
void LoadCalendarSettings(const std::string& fileName);

}  // namespace earlier
