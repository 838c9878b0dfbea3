/*
 * Keeps the list server's replaceable texts and loads strings.dat over them and over the general
 * server texts. LoadServerStrings fills a table with lower-cased names and setter functions,
 * splits the file into name=value lines, decodes each value and lets SetLocalizationString call
 * the matching setter. The table serves only during the load and is emptied at its end; the texts
 * live elsewhere. A text the file does not mention keeps its current value, since nothing here
 * resets it to the default.
 */
#include "core/serverstrings.h"

#include <algorithm>

#include "core/servertexts.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/texttable.h"
#include "platform/codepage.h"
#include "platform/fs.h"

namespace core {

namespace {

// Texts are reached by position, with the enumerator's number as index, so the entries must stand
// in the order of ListServerTextId.
const std::vector<NamedText>& ListServerDefaults() {
  static const std::vector<NamedText> defs = {
      {"cLSError", "Unknown list server command: "},
      {"cLSListError", "List server command error: "},
      {"cLSChangedMode", "User %s has been successfully changed in the the mailing list: "},
      {"cLSNoSuchMailingList", "No such mailing list: "},
      {"cLSJoin", "User %s has been successfully subscribed to the mailing list: "},
      {"cLSConfirm", "User %s [%s] has been added for the confirmation to the mailing list: "},
      {"cLSConfirmA",
       "Please, reply to this message so the user can be subscribed to the mailing list."},
      {"cLSLeave", "User %s has been successfully unsubscribed from the mailing list: "},
      {"cLSNoLeave", "User %s was not found in the mailing list: "},
      {"cLSAlready", "User %s is already subscribed to the mailing list: "},
      {"cLSRights", "You do not have the sufficient rights to perform the command: "},
      {"cLSPassword", "Incorrect password"},
      {"cLSNotAllowed", "User %s is not an allowed subscriber for the mailing list: "},
      {"cLSListServer", "List server report: "},
      {"lsAllRecipients", "All members of the mailing list: "},
      {"lsAllRecipientsTotal", "Members total: "},
      {"lsAllLists", "All public mailing lists served by this list server: "},
      {"lsAllWhich", "List of all subscribed mailing lists for: "},
      {"clsMessageItem", "Message %d"},
      {"clsMessageDelimiter", "----------------------------"},
      {"lsAddress", "Recipient: "},
      {"clsMessageDailyList", "Daily messages from mailing list %s: "},
      {"clsMessages", "Messages: "},
      {"stDigestList", "Digest list: "},
  };
  return defs;
}

using ListTable = NamedTextTable<&ListServerDefaults>;

int Index(ListServerTextId id) { return static_cast<int>(id); }

constexpr size_t kMaxName = 255;
constexpr size_t kGrowBy = 100;

// Registers every name strings.dat may set, with its text.
// A build's names (`naming`) may differ from the texts' own; the target
// always sets the text by its own name. Names the profile leaves out are
// not registered.
void RegisterNames(TLocalizationStrings& table, ServerTextNaming naming) {
  const std::vector<std::string>& leftOut = Library().profile().serverStringsLeftOut;
  for (int i = 0; i < kServerTextCount; ++i) {
    const auto id = static_cast<ServerTextId>(i);
    if (!ServerTextReplaceable(id)) continue;
    const char* name = naming(id);
    // A null or empty name from `naming` leaves the text unregistered, so strings.dat cannot set
    // it.
    if (!name || !*name) continue;
    const std::string own = ServerTextName(id);
    // The profile's list is compared with the text's own name, not with the one `naming` returned.
    if (std::find(leftOut.begin(), leftOut.end(), own) != leftOut.end()) continue;
    // `own` is captured by value because the setter runs after this loop has ended.
    AddLocalizationString(name, [own](const std::string& v) { SetServerText(own, v); }, table);
  }
  // List server names bypass both `naming` and the profile's list. They are registered last, so if
  // a name occurs twice the server text gets the value.
  for (int i = 0; i < kListServerTextCount; ++i) {
    const std::string name = ListServerTextName(static_cast<ListServerTextId>(i));
    AddLocalizationString(name, [name](const std::string& v) { SetListServerText(name, v); },
                          table);
  }
}

}  // namespace

std::string ListServerText(ListServerTextId id) { return ListTable::Current(Index(id)); }

const std::string& DefaultListServerText(ListServerTextId id) {
  return ListTable::Default(Index(id));
}

const char* ListServerTextName(ListServerTextId id) { return ListTable::Name(Index(id)); }

bool SetListServerText(std::string_view name, std::string_view text) {
  const int i = ListTable::Find(name);
  if (i < 0) return false;
  ListTable::Set(i, text);
  return true;
}

TLocalizationStrings& LocalizationTable() { return ModuleState<TLocalizationStrings>(); }

void ClearLocalizationStrings(TLocalizationStrings& table) {
  table.Items.clear();
  table.Items.shrink_to_fit();
  // Count has to be reset together with Items, as it picks the slot the next add writes to.
  table.Count = 0;
}

void AddLocalizationString(std::string_view name, std::function<void(const std::string&)> target,
                           TLocalizationStrings& table) {
  // Items.size() is the room and Count the part in use: the first add makes 100 slots, the 101st
  // makes 200. Slots from Count on are blank, so searches must stop at Count.
  if (table.Count >= table.Items.size()) table.Items.resize(table.Items.size() + kGrowBy);
  TLocalizationEntry& e = table.Items[table.Count++];
  // Names are cut and lower-cased here exactly as in SetLocalizationString; changing one side
  // alone would stop names from matching.
  e.Name = platform::AnsiLowerCase(name.substr(0, kMaxName));
  e.Target = std::move(target);
}

void SetLocalizationString(std::string_view name, const std::string& value,
                           const TLocalizationStrings& table) {
  const std::string wanted = platform::AnsiLowerCase(name.substr(0, kMaxName));
  for (size_t i = 0; i < table.Count; ++i) {
    const TLocalizationEntry& e = table.Items[i];
    if (e.Name != wanted) continue;
    if (e.Target) e.Target(value);
    // The first match ends the search, and an unknown name is ignored without notice.
    return;
  }
}

// Joins quoted pieces and #codes into one text: 'It'#39's' gives It's, and 'A'#13#10'B' gives two
// lines. Other characters outside quotes are dropped.
void ParseStringsValue(std::string_view value, std::string& text) {
  text.clear();
  bool inQuote = false;
  size_t quoteStart = 0;
  size_t i = 0;
  while (i < value.size()) {
    const char c = value[i];
    if (c == '\'') {
      // Quoted text is added only when its closing quote is reached, so a piece left open at the
      // end of the value is lost.
      if (inQuote) text.append(value.substr(quoteStart, i - quoteStart));
      inQuote = !inQuote;
      quoteStart = i + 1;
      ++i;
      continue;
    }
    if (!inQuote && c == '#') {
      ++i;
      // The code is taken modulo 256 as it is read, so any run of digits
      // gives a character and none can overflow.
      unsigned code = 0;
      // Tells a zero code from one that wraps to zero: "#0" or a bare "#" adds nothing, while
      // "#256" adds a zero byte. "#321" runs through 3, 32 and 65 and adds "A".
      bool nonZero = false;
      while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
        const unsigned d = static_cast<unsigned>(value[i] - '0');
        if (d != 0) nonZero = true;
        code = (code * 10 + d) % 256;
        ++i;
      }
      if (nonZero) text.push_back(static_cast<char>(code));
      continue;
    }
    ++i;  // outside quotes: skipped; inside: waits for the closing quote
  }
}

void LoadServerStrings(std::string_view configFolder, ServerTextNaming naming) {
  // The folder is joined as it stands, so it must end with a path separator.
  const std::string file = std::string(configFolder) + "strings.dat";
  if (!platform::IsFile(file)) return;

  std::string bytes;
  // cannot be opened or read: every text stays as it was
  if (!platform::TryReadWholeFile(file, bytes)) return;

  TLocalizationStrings& table = LocalizationTable();
  ClearLocalizationStrings(table);
  RegisterNames(table, naming);

  std::string decoded;
  for (std::string_view raw : SplitLines(bytes)) {
    const std::string line = Trim(raw);
    if (line.empty()) continue;
    const std::string name = ExtractField(line, 0, '=');
    const std::string value = ExtractField(line, 1, '=');
    // A line with nothing after "=" leaves its text alone; to make a text empty, the file has to
    // give '' as the value.
    if (name.empty() || value.empty()) continue;
    ParseStringsValue(value, decoded);
    SetLocalizationString(name, decoded, table);
  }

  ClearLocalizationStrings(table);
}

}  // namespace core
