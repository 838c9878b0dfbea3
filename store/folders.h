// Folder, mailbox and file-name helpers: the path delimiter and bad-character
// rules of the path mode, absolute and relative paths, mailbox folders,
// unique file names, folder sizes with their size.dat cache, address
// splitting, the local-recipient test, the local server address and the
// year/month/day text of the account statistics.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/datetime.h"

namespace platform {
class File;
}

namespace store {

// ---- Settings seam: filled by the configuration load ----
// The texts are Windows-form folders ending in "\".
struct FolderSettings {
  std::string installFolder;   // installation folder
  std::string configFolder;    // configuration folder
  std::string mailFolder;      // setting 23
  std::string instanceSuffix;  // instance suffix of path.dat (untrimmed)
  uint8_t pathMode = 0;        // byte 22122: 0 "\", 1 "/", others change nothing
  bool letterSubfolders = false;  // setting 303
  int32_t letterCount = 0;        // setting 304
  bool useSizeDat = false;        // setting 440
  int32_t sizeDatMaxAge = 0;      // setting 439, seconds
  std::string serverAddresses;    // setting 39, ";" list
  // The domain store's answers (Part of the domain store; until it is
  // linked in, these stay empty: no primary domain, nothing local).
  std::function<std::string()> primaryDomainName;           // domain 0
  std::function<bool(const std::string&)> isLocalDomain;    // IsLocalDomain
};
// Published by the configuration load as an immutable snapshot: readers
// keep the pointer while they use it; changes go through UpdateFolderSettings
// (a copy is edited and swapped in).
std::shared_ptr<const FolderSettings> GetFolderSettings();
void UpdateFolderSettings(const std::function<void(FolderSettings&)>& edit);

// The delimiter of the path mode: "/" in mode 1, else "\".
char PathDelimiter();

void NormalizePathDelimiter(std::string& path);
std::string StripBadPathChars(std::string_view path);
std::string ResolveRelativePath(std::string_view base, std::string_view path);
std::string ExpandConfigPath(std::string_view path, std::string_view base);
// keepDelimiters leaves a "/" of the mailbox path as it is (the earlier
// build's form); else the path takes the delimiter of the path mode.
std::string GetMailboxFolder(std::string_view mailboxPath, bool withSubfolder = false,
                             std::string_view subfolder = {}, bool keepDelimiters = false);
std::string BuildMailboxPath(std::string_view domain, std::string_view aliasList,
                             std::string_view domainBase);
std::string ReplaceTrailingDot(std::string_view s);

// How the counter of a unique name is written: four digits of the counter
// modulo 10,000, or the whole counter with at least four digits (the
// earlier build's form).
enum class UniqueCounterForm { Modulo10000, AtLeastFourDigits };

// Folder + trimmed instance suffix + local time "yyyymmddhhnnss" + a
// four-digit counter (modulo 10,000, taken under global lock 0) +
// extension. Unless noCreate, a missing folder is created first.
// The name is claimed for this caller: the file is created, empty, and a
// name that another process or thread already holds is passed over for the
// next counter value. On return the file exists (writers open it with
// OpenMode::Create, or move onto it with replace). When the folder cannot be
// written, or the folder is empty, the name is returned unclaimed.
std::string MakeUniqueFileName(std::string_view folder, std::string_view extension,
                               bool noCreate,
                               UniqueCounterForm form = UniqueCounterForm::Modulo10000);

// Measures a folder ("\"-terminated): files count when allFiles or their
// extension is exactly ".tmp" or ".imap"; subfolders when recursive. With
// setting 440 a fresh size.dat (younger than setting 439 seconds) answers
// instead (Size and Count are set to it), and a measured folder's totals are
// written to its size.dat under global lock 3. Otherwise adds to Size/Count.
// Gives a complete file its unique name: moves `source` (a private name in
// the same file system) onto Folder + suffix + stamp + counter + extension
// without replacing any file; a taken name is passed over for the next
// counter value, and when a second's values are used up the next second is
// waited for. The new name, or "" (source left in place) when none could be
// taken. The folder must exist.
// With `shape`, each candidate is passed through it first (it may change
// the name, folder included; false gives up with "").
std::string MoveToUniqueFileName(std::string_view source, std::string_view folder,
                                 std::string_view extension,
                                 const std::function<bool(std::string&)>& shape = {});
// The same for a complete file open without a name
// (platform::File::TryOpenUnnamed): linked onto the first free candidate
// name; "" when none could be taken (the file stays unnamed).
std::string LinkToUniqueFileName(platform::File& file, std::string_view folder,
                                 std::string_view extension);

// Removes what killed writers leave in a delivery folder (a mailbox or
// mail folder, the queue): the temporaries of whole-file writes
// (platform::RemoveStaleTempFiles) and the private working names of
// delivery and the queue ("*.part", "*.tm$"), each only once its last write
// is more than `minAgeSeconds` old, as a younger one may be another
// process's write in progress. Such files are never messages, and the
// folder's size does not count them. Answers how many were removed.
int SweepStaleLeftovers(std::string_view folder, int minAgeSeconds = 60);
// The same at most once a minute per folder in this process: the form a
// delivery calls before it writes into a folder.
int SweepStaleLeftoversOnce(std::string_view folder);

void GetFolderSize(std::string_view folder, int64_t& size, int64_t& count, bool allFiles,
                   bool recursive);

// The domain part is lower-cased unless keepDomainCase (the earlier build's
// form); an address without "@" gets the primary domain.
void SplitAddress(std::string_view address, std::string& alias, std::string& domain,
                  bool keepDomainCase = false);
bool RecipientsAreLocal(std::string_view recipients, int count, bool any);
std::string GetLocalServerAddress();

// "yyyy/m/d" fields to a date; 0 when not a valid date.
platform::DateTime ParseSlashDate(std::string_view text);
// "yyyy/mm/dd"; empty for 0 with emptyForZero, and for dates that cannot be
// decoded.
std::string FormatDateYMD(bool emptyForZero, platform::DateTime date);

}  // namespace store
