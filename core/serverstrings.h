// Server message strings: strings.dat in the configuration folder replaces,
// by name, the texts the system writes into generated messages (the default
// texts of core/servertexts.h and the list server's reply texts kept here).
//
// strings.dat: text lines "name=value"; names in any letter case; the value
// is the text between the first and the second "=". A value is written as
// quoted parts ('text', taken as they stand) and character codes (#13),
// joined without separators; anything else is ignored. So a two-line text
// is 'first line'#13#10'second line'.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/servertexts.h"

namespace core {

// ---- the list server's reply texts ----
// Replaceable from strings.dat by the enumerator's name; "%s" and "%d" are
// filled by position.
enum class ListServerTextId : int {
  cLSError,
  cLSListError,
  cLSChangedMode,
  cLSNoSuchMailingList,
  cLSJoin,
  cLSConfirm,
  cLSConfirmA,
  cLSLeave,
  cLSNoLeave,
  cLSAlready,
  cLSRights,
  cLSPassword,
  cLSNotAllowed,
  cLSListServer,
  lsAllRecipients,
  lsAllRecipientsTotal,
  lsAllLists,
  lsAllWhich,
  clsMessageItem,
  clsMessageDelimiter,
  lsAddress,
  clsMessageDailyList,
  clsMessages,
  stDigestList,
  Count
};
constexpr int kListServerTextCount = static_cast<int>(ListServerTextId::Count);

// The current text (a copy), its built-in default and its strings.dat name.
std::string ListServerText(ListServerTextId id);
const std::string& DefaultListServerText(ListServerTextId id);
const char* ListServerTextName(ListServerTextId id);
// Replaces a text by its name (any letter case); false when unknown.
bool SetListServerText(std::string_view name, std::string_view text);

// ---- the name table of one load ----
struct TLocalizationEntry {
  std::string Name;                                  // lower-cased, at most 255 characters
  std::function<void(const std::string&)> Target;    // sets the text it names
};
struct TLocalizationStrings {
  std::vector<TLocalizationEntry> Items;  // grows by 100 entries when full
  size_t Count = 0;                       // entries in use
};

// The module's table; empty between loads.
TLocalizationStrings& LocalizationTable();

void ClearLocalizationStrings(TLocalizationStrings& table);
// Appends (lower-cased name, target); duplicates are not checked.
void AddLocalizationString(std::string_view name, std::function<void(const std::string&)> target,
                           TLocalizationStrings& table);
// Sets the target of the first entry whose name equals the lower-cased
// name; nothing when there is none.
void SetLocalizationString(std::string_view name, const std::string& value,
                           const TLocalizationStrings& table);

// Decodes one value: quoted parts as they stand, "#n" as the character
// n mod 256 (nothing for 0), everything else outside quotes skipped; a
// quoted part not closed by the end is dropped.
void ParseStringsValue(std::string_view value, std::string& text);

// The strings.dat name of a server text in one build; null or "" when that
// build has no name for it (its line is then ignored).
using ServerTextNaming = const char* (*)(ServerTextId);

// Reads <configFolder>strings.dat when it exists (configFolder ends in "\")
// and replaces every text it names (the 97 replaceable texts). A missing or
// unreadable file changes nothing. A replaced text keeps its value until a
// later load replaces it again. `naming` gives the server texts' names (the
// earlier build passes its own).
void LoadServerStrings(std::string_view configFolder, ServerTextNaming naming = ServerTextName);

}  // namespace core
