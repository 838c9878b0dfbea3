/*
 * Feeds the Bayesian word database from messages a check has just judged, fills the index queue
 * from message folders, and clears aged files out of an account's spam folder. Learning starts
 * with tests that change nothing, then marks the message, and takes a daily slot and learns under
 * one global lock. Indexing touches files only: it replaces each message with a marked copy under
 * the same name and puts another copy into a queue subfolder chosen by the old mark. The
 * learned-today counter and the word database are shared between checks.
 */
#include "antispam/spamlearn.h"

#include <cmath>
#include <vector>

#include "antispam/bayes.h"
#include "antispam/scanwords.h"
#include "antispam/spamcheck.h"
#include "antispam/spamsettings.h"
#include "core/mime.h"
#include "core/strings.h"
#include "delivery/headers.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "store/account_fields.h"
#include "store/config.h"
#include "store/folders.h"
#include "store/locks.h"

namespace antispam {

namespace {

constexpr uint8_t kAntiSpamLock = 3;
constexpr size_t kSpamFolderModeOffset = 766;  // account setting 64

bool IsMessageFileName(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = platform::AsciiLowerCase(name.substr(dot));
  return ext == ".tmp" || ext == ".imap";
}

// A dot before the last separator belongs to a folder name: "C:\a.b\msg" gives "", not ".b\msg".
std::string Extension(const std::string& file) {
  const size_t slash = file.find_last_of("\\/");
  const size_t dot = file.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return file.substr(dot);
}

// A copy of `file` under a new name of its own in `folder`; false when
// none was made.
bool CopyToUniqueName(const std::string& file, const std::string& folder) {
  platform::CreateFolders(folder);
  // The name must already exist as a file here, so the copy overwrites it; when the copy fails it
  // is deleted and no stray file stays in the folder.
  const std::string target = store::MakeUniqueFileName(folder, Extension(file), false);
  if (target.empty() || !platform::IsFile(target)) return false;
  if (platform::CopyFile(file, target, false)) return true;
  platform::DeleteFile(target);
  return false;
}

}  // namespace

std::string SpamArchiveFolder(bool spam) {
  return SpamFolder() + "archive\\" + (spam ? "spam\\" : "genuine\\");
}

std::string SpamIndexQueueFolder() {
  return store::GetFolderSettings()->configFolder + "..\\spam\\index\\";
}

bool IsIndexUser(const delivery::TSMTPConnection& c) {
  std::string first = platform::AnsiLowerCase(delivery::GetListItem(c.Recipients, 0));
  if (!first.empty() && first.front() == '<') first.erase(0, 1);
  if (!first.empty() && first.back() == '>') first.pop_back();
  // Framing both sides with ";" matches whole entries only: "ann@x" is not found in ";joann@x;".
  // The recipient is lower-cased because the setting is held in lower case.
  const std::string users = ";" + TrimSemicolons(GetSpamSettings().IndexUsers) + ";";
  return users.find(";" + first + ";") != std::string::npos;
}

bool LearnFromCheckedMessage(delivery::TSMTPConnection& c,
                             const delivery::TContentFilterRecord& record, bool staticFired) {
  auto* words = dynamic_cast<const TScanWords*>(record.WordList.get());
  if (!words) return false;
  const SpamSettings s = GetSpamSettings();
  const double b = c.SpamProbability / 100.0;
  // The probability is in hundredths: 9950 becomes 99.5 and is learned as spam with a setting of
  // 99. The spam limit is inclusive, the genuine limit is not.
  bool learn = c.IsSpam ? b >= s.IndexSpamPercentage : b < s.IndexGenuinePercentage;
  if (staticFired) learn = true;
  if (!learn) return false;
  // An early exit without the lock; TakeLearnSlot below decides.
  if (GetLearnCounter().learned >= s.MaxIndexMessagesPerDay) return false;

  std::shared_ptr<TDBWordList> db = EnsureBayesDatabaseLoaded();
  if (!db) return false;
  {
    std::shared_lock<core::WriterPreferringMutex> read(db->Mutex());
    const int64_t own = c.IsSpam ? db->SpamMessages : db->GenuineMessages;
    const int64_t other = c.IsSpam ? db->GenuineMessages : db->SpamMessages;
    // With MessageBalance 100, 500 spam and 400 genuine messages, one more spam gives 501 - 400 =
    // 101 and is refused, while a genuine one gives 401 - 500 = -99 and passes.
    if (own + 1 - other > s.MessageBalance) return false;
  }
  if (!TrimSemicolons(s.IndexUsers).empty() && !IsIndexUser(c)) return false;

  // Done before archiving, so the copy made from c.MessageFile carries the mark.
  delivery::SetContextHeader(c, kAntiSpamStatusHeader, c.IsSpam ? "1" : "0", false, true);
  {
    store::GlobalLockGuard lock(kAntiSpamLock);
    // The limit is checked again where the slot is taken: two checks at
    // once never learn past it.
    if (!TakeLearnSlot(s.MaxIndexMessagesPerDay)) return false;
    try {
      db->Learn(words->List, 1, false, c.IsSpam);
    } catch (...) {
      // A message that failed to learn must not use up the day's limit.
      ReturnLearnSlot();
      throw;
    }
  }
  if (s.ArchiveIndexedMessages) CopyToUniqueName(c.MessageFile, SpamArchiveFolder(c.IsSpam));
  return true;
}

// `folder` must end in a backslash, since names are appended directly. The listing is complete
// before the loop starts, so files created by the rewriting are not visited.
void IndexFolderMessages(delivery::TSMTPConnection& c, const std::string& folder, bool asSpam,
                         const std::function<int32_t(std::string_view)>& readMark) {
  std::vector<platform::DirEntry> entries;
  if (!platform::ListFolder(folder, "*", entries)) return;
  const std::string queue = SpamIndexQueueFolder();
  const char* wanted = asSpam ? "1" : "0";
  for (const platform::DirEntry& e : entries) {
    if (e.isDir || !IsMessageFileName(e.name)) continue;
    const std::string file = folder + e.name;
    bool found = false;
    const std::string status =
        core::Trim(core::ReadHeaderValue(file, kAntiSpamStatusHeader, found));
    // `found` is tested first because a missing header would otherwise read as 0, the genuine
    // mark.
    if (found && (readMark ? readMark(status) : core::StrToNum(status)) == (asSpam ? 1 : 0))
      continue;

    // Read before the rewrite and put back after it, because PurgeSpamFolder judges age by this
    // time.
    const platform::DateTime stamp = platform::FileModTime(file);
    c.MessageFile = file;
    if (!delivery::SetContextHeader(c, kAntiSpamStatusHeader, wanted, false, true)) continue;
    const std::string rewritten = c.MessageFile;
    c.MessageFile = file;
    // If the move fails, the rewritten file is dropped and nothing is queued.
    if (!platform::MoveFile(rewritten, file, true)) {
      platform::DeleteFile(rewritten);
      continue;
    }
    if (stamp != 0) platform::SetFileModTime(file, stamp);

    std::string sub;
    if (!found) sub = asSpam ? "spam\\" : "genuine\\";
    else sub = asSpam ? "genuine-spam\\" : "spam-genuine\\";
    CopyToUniqueName(file, queue + sub);
  }
}

void PurgeSpamFolder(const platform::RecordView& account) {
  const SpamSettings s = GetSpamSettings();
  const uint8_t mode = account.U8(kSpamFolderModeOffset);
  // Mode 0 follows UseSpamFolder, 1 is off, and other values are on.
  const bool on = (mode == 0 && s.UseSpamFolder) || (mode != 0 && mode != 1);
  // The age is kept unsigned in spam.dat: a negative value read back is
  // a count of days no message reaches, never "delete everything".
  if (!on || s.DeleteSpamMailOlder <= 0) return;
  const std::string path = account.Text(store::useroff::kMailboxPath, 127);
  if (path.empty()) return;
  const std::string folder = store::GetMailboxFolder(path) + "~spam\\";
  std::vector<platform::DirEntry> entries;
  if (!platform::ListFolder(folder, "*", entries)) return;
  const double today = std::floor(platform::Now());
  for (const platform::DirEntry& e : entries) {
    if (e.isDir || e.name.empty() || e.name[0] == '.' || !IsMessageFileName(e.name)) continue;
    // A stamp that cannot be read counts as today.
    const double day = e.modified > 0 ? std::floor(e.modified) : today;
    // Whole days count, not hours: at day 100.3 a file stamped 93.9 is 100 - 93 = 7 days old and
    // goes with a limit of 7.
    if (today - day >= s.DeleteSpamMailOlder) platform::DeleteFile(folder + e.name);
  }
}

}  // namespace antispam
