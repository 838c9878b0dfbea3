// Property names: the installation's constants file read into a table once
// per library state, and the turning of a COM Command into a setting number
// and value type (api/propnames.h).
#include "api/propnames.h"

#include <atomic>
#include <functional>
#include <mutex>

#include "core/state.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "store/apiconstants.h"
#include "store/config.h"

namespace api {

namespace {

struct PropNamesState {
  std::mutex mu;                   // one load at a time
  std::atomic<bool> loaded{false};
  std::vector<PropEntry> entries;  // filled once under mu, then only read
  std::vector<PropEntry> none;     // what lookups see until then (stays empty)
  ApiConstantsFileRule fileRule = &FindApiConstantsFile;  // set before the first load
  std::string unread;              // under mu: why no file was read ("" once one was)
  std::once_flag shippedOnce;
  std::vector<PropEntry> shipped;  // the table as it ships, parsed once
};

PropNamesState& State() { return core::ModuleState<PropNamesState>(); }

// The table grows in steps of this many entries.
constexpr size_t kGrowBy = 200;

void ParseLine(std::string_view raw, std::vector<PropEntry>& out) {
  if (raw.find('=') == std::string_view::npos || raw.find("//") == std::string_view::npos) return;
  std::string line = platform::AnsiLowerCase(raw);
  PropEntry e;
  if (line.find(" string") != std::string::npos)
    e.type = kPropText;
  else if (line.find(" date") != std::string::npos)
    e.type = kPropDate;
  else
    e.type = kPropInteger;
  size_t eq = line.find('=');
  e.name = core::Trim(std::string_view(line).substr(0, eq));
  if (e.name.size() > kPropNameMax) e.name.resize(kPropNameMax);
  size_t next = line.find('=', eq + 1);
  std::string valueText = core::Trim(std::string_view(line).substr(
      eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1));
  size_t semi = valueText.find(';');
  if (semi != std::string::npos) valueText = core::Trim(std::string_view(valueText).substr(0, semi));
  if (valueText.find('$') != std::string::npos)
    e.value = static_cast<int32_t>(core::HexToInt(valueText));
  else
    e.value = core::StrToNum(valueText);
  if (out.size() == out.capacity()) out.reserve(out.capacity() + kGrowBy);
  out.push_back(std::move(e));
}

bool InFamily(const PropEntry& e, std::string_view prefix) {
  return prefix.empty() || std::string_view(e.name).substr(0, prefix.size()) == prefix;
}

bool IsNumberCommand(std::string_view command) {
  return !command.empty() && command[0] >= '0' && command[0] <= '9';
}

// Where an installation keeps the file as it ships.
std::string ShippedPlace() {
  return store::InstallFolder() + "api\\" + std::string(store::kApiConstantsFolder) +
         std::string(store::kApiConstantsName);
}

// Why no file was read: "" once one was.
std::string UnreadReason() {
  auto& st = State();
  std::lock_guard<std::mutex> l(st.mu);
  return st.loaded.load(std::memory_order_relaxed) ? std::string() : st.unread;
}

const std::vector<PropEntry>& ShippedConstants() {
  auto& st = State();
  std::call_once(st.shippedOnce,
                 [&st] { st.shipped = ParseApiConstants(store::ApiConstantsText()); });
  return st.shipped;
}

}  // namespace

std::string_view PropFamilyPrefix(PropFamily family) {
  switch (family) {
    case PropFamily::Config: return "cfg_";
    case PropFamily::Account: return "u_";
    case PropFamily::Domain: return "dom_";
    case PropFamily::RemoteAccount: return "rem_";
    case PropFamily::Schedule: return "sched_";
    case PropFamily::Statistics: return "stat_";
    case PropFamily::Any: break;
  }
  return "";
}

PropertyNotFound::PropertyNotFound(const std::string& command, const std::string& why)
    : std::runtime_error("Property " + command + " not found" + (why.empty() ? "" : ": " + why)) {}

std::vector<PropEntry> ParseApiConstants(std::string_view text) {
  std::vector<PropEntry> out;
  out.reserve(kGrowBy);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    ParseLine(text.substr(pos, end - pos), out);
    pos = end;
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
  }
  return out;
}

std::string FindApiConstantsFile(const std::string& installFolder) {
  const std::string name(store::kApiConstantsName);
  const std::string candidates[] = {
      installFolder + "api\\" + std::string(store::kApiConstantsFolder) + name,
      installFolder + name,
      installFolder + "..\\api\\" + name,
  };
  for (const auto& c : candidates)
    if (platform::IsFile(c)) return c;
  return "";
}

void SetApiConstantsFileRule(ApiConstantsFileRule rule) {
  auto& st = State();
  std::lock_guard<std::mutex> l(st.mu);
  st.fileRule = rule ? rule : &FindApiConstantsFile;
}

void LoadApiConstants() {
  auto& st = State();
  if (st.loaded.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> l(st.mu);
  if (st.loaded.load(std::memory_order_relaxed)) return;
  // Only a file that was read counts as loaded: without one the table stays
  // empty and the next lookup looks for the file again.
  std::string file = st.fileRule(store::InstallFolder());
  if (file.empty()) {
    st.unread = "the constants file " + ShippedPlace() + " is missing";
    return;
  }
  std::string text;
  if (!platform::ReadWholeFile(file, text)) {
    st.unread = "the constants file " + file + " could not be read";
    return;
  }
  st.entries = ParseApiConstants(text);
  st.unread.clear();
  st.loaded.store(true, std::memory_order_release);
}

const std::vector<PropEntry>& ApiConstants() {
  LoadApiConstants();
  auto& st = State();
  return st.loaded.load(std::memory_order_acquire) ? st.entries : st.none;
}

bool ApiConstantsLoaded() {
  LoadApiConstants();
  return State().loaded.load(std::memory_order_acquire);
}

namespace {

// Index in `entries` of the entry a command names or numbers; throws
// PropertyNotFound (with `why`, when given) when none does.
int32_t IndexIn(const std::vector<PropEntry>& entries, std::string_view command, PropFamily family,
                const std::function<std::string()>& why) {
  std::string text(command.substr(0, kPropCommandMax));
  if (text.empty()) return -1;
  const std::string_view prefix = PropFamilyPrefix(family);
  if (IsNumberCommand(text)) {
    int32_t number = core::StrToNum(text);
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].value == number && InFamily(entries[i], prefix)) return static_cast<int32_t>(i);
  } else {
    text = platform::AnsiLowerCase(text);
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].name == text && InFamily(entries[i], prefix)) return static_cast<int32_t>(i);
  }
  throw PropertyNotFound(text, why());
}

}  // namespace

int32_t FindVariableIndex(std::string_view command, PropFamily family) {
  return IndexIn(ApiConstants(), command, family, &UnreadReason);
}

ResolvedVariable ResolveVariable(std::string_view command, bool commandEmptyVariant,
                                 std::optional<ValueKind> value, PropFamily family) {
  ResolvedVariable r;
  int32_t index = FindVariableIndex(command, family);
  if (index >= 0) {
    const PropEntry& e = ApiConstants()[static_cast<size_t>(index)];
    r.number = e.value;
    r.type = e.type;
    return r;
  }
  // An empty command: only an empty VARIANT converts to a number (0); an
  // empty text does not, and the caller's defaults (0, 0) stand.
  if (!commandEmptyVariant) return r;
  r.number = 0;
  if (!value)
    r.type = kPropText;
  else if (*value == ValueKind::Date)
    r.type = kPropDate;
  else if (*value == ValueKind::Text)
    r.type = kPropText;
  else
    r.type = kPropInteger;
  return r;
}

ResolvedVariable ResolveVariableOrShippedNumber(std::string_view command, bool commandEmptyVariant,
                                                std::optional<ValueKind> value, PropFamily family) {
  if (!IsNumberCommand(command) || ApiConstantsLoaded())
    return ResolveVariable(command, commandEmptyVariant, value, family);
  const std::vector<PropEntry>& shipped = ShippedConstants();
  const int32_t index = IndexIn(shipped, command, family, &UnreadReason);
  const PropEntry& e = shipped[static_cast<size_t>(index)];
  return ResolvedVariable{e.value, e.type};
}

}  // namespace api
