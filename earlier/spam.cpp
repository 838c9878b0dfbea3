/*
 * Runs the shared anti-spam settings and folder-learning code under the earlier build's rules,
 * handed over as a file form, a line splitter and a strict number parser. Both settings routines
 * first seed the held settings with the earlier defaults, once per library state, before calling
 * the antispam routine of the same name. Learning goes from SpamIndexNow through
 * LearnAccountFolders to IndexFolderMessages, and an exception thrown there becomes a false
 * answer.
 */
#include "earlier/spam.h"

#include "antispam/spamlearn.h"
#include "api/frame.h"
#include "core/state.h"
#include "core/strings.h"
#include "earlier/helpers.h"

namespace earlier {

namespace {

// Fields not assigned here keep the values SpamSettings itself starts with.
antispam::SpamSettings EarlierDefaults() {
  antispam::SpamSettings s;
  s.SpamAssassinMarked = false;
  s.SpamHTMLPartsOnlyScore = 3.0;
  s.SpamHTMLExternalURLScore = 3.0;
  s.SpamHTMLNoTextScore = 3.0;
  s.SpamHTMLScriptScore = 3.0;
  s.SpamHTMLEqualScore = 3.0;
  s.SpamHTMLOtherFiltersScore = 3.0;
  s.SpamBlankMailScore = 3.0;
  return s;
}

antispam::SpamFileForm MakeForm() {
  antispam::SpamFileForm f;
  f.leftOut = {"SpamBypassGroupware", "SpamMaxThreads",          "SpamBlankMail",
               "SpamChallengeLocalDomains", "SpamChallengeManual", "SpamGLActive",
               "SpamGLAllow",          "SpamGLPending",           "SpamGLAuthorized",
               "SpamGLResponse",       "SpamGLMode",              "SpamGLDisconnect",
               "SpamHashActive",       "SpamHashScore",           "SpamHashThreshold",
               "SpamHashThresholdExpire", "SpamHashExpire"};
  f.defaults = EarlierDefaults();
  f.splitLine = SplitSpamLine;
  f.keepOtherLines = true;
  return f;
}

// Whether this library state holds the earlier built-in values yet.
struct EarlierSpamState {
  bool defaultsSet = false;
};

void EnsureEarlierDefaults() {
  auto& st = core::ModuleState<EarlierSpamState>();
  if (st.defaultsSet) return;
  st.defaultsSet = true;
  // Replaces the whole settings object, so it has to come before the first load: run later, it
  // would wipe the values read from the file. The flag keeps later calls from doing that.
  antispam::UpdateSpamSettings([](antispam::SpamSettings& s) { s = EarlierDefaults(); });
}

// Only the space character counts as a blank: three spaces become one, while tabs pass through
// unchanged.
std::string CollapseBlanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (!(c == ' ' && !out.empty() && out.back() == ' ')) out.push_back(c);
  return out;
}

bool IsDigitOf(char c, bool hex) {
  if (c >= '0' && c <= '9') return true;
  return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

}  // namespace

const antispam::SpamFileForm& SpamFileForm() {
  static const antispam::SpamFileForm kForm = MakeForm();
  return kForm;
}

bool LoadOrSaveSpamSettings(const std::string& path, uint8_t mode) {
  EnsureEarlierDefaults();
  return antispam::LoadOrSaveSpamSettings(path, mode, SpamFileForm());
}

antispam::SpamSettings GetSpamSettings() {
  EnsureEarlierDefaults();
  return antispam::GetSpamSettings();
}

bool SplitSpamLine(std::string_view line, std::string& key, std::string& value) {
  const std::string collapsed = CollapseBlanks(line);
  // Only the first "=" splits, so "A  = b=c" gives the key "A" and the value "b=c". A line without
  // one leaves both outputs untouched.
  const size_t eq = collapsed.find('=');
  if (eq == std::string::npos) return false;
  key = core::Trim(std::string_view(collapsed).substr(0, eq));
  value = core::Trim(std::string_view(collapsed).substr(eq + 1));
  return true;
}

int32_t StrToNumStrict(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  bool hex = false;
  if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  const size_t digits = i;
  while (i < s.size() && IsDigitOf(s[i], hex)) ++i;
  // At least one digit is needed and nothing may follow the digits: "$1F" passes, whereas "0x",
  // "12a", "7 " and an empty text throw.
  if (i == digits || i != s.size())
    throw ConversionError("'" + std::string(s) + "' is not a valid integer value");
  return StrToNum(s);
}

void IndexFolderMessages(delivery::TSMTPConnection& c, const std::string& folder, bool asSpam) {
  antispam::IndexFolderMessages(c, folder, asSpam, StrToNumStrict);
}

bool LearnAccountFolders(const std::string& mailboxFolder, const std::string& spamFolder,
                         std::string* error) {
  delivery::TSMTPConnection c;
  bool ok = true;
  try {
    IndexFolderMessages(c, mailboxFolder, false);
    IndexFolderMessages(c, spamFolder, true);
  } catch (const std::exception& e) {
    ok = false;
    if (error) *error = e.what();
  } catch (...) {
    ok = false;
    if (error) *error = "learning failed";
  }
  // Reached on success and after either catch, so a run that ended early is cleared too.
  delivery::ClearMessageContext(c, true);
  return ok;
}

int32_t SpamIndexNow(const char* email) {
  // No error pointer is passed on, so the reason text is dropped and only true or false reaches
  // SpamIndexNowImpl.
  return api::SpamIndexNowImpl(email, [](const std::string& genuine, const std::string& spam) {
    return LearnAccountFolders(genuine, spam);
  });
}

}  // namespace earlier
