#include "store/folders.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/address.h"
#include "core/dateformat.h"
#include "core/folders.h"
#include "core/lists.h"
#include "core/state.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "core/published.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "store/locks.h"
#include "store/wiring.h"

namespace store {

namespace {

struct FolderState {
  core::Published<FolderSettings> settings{StoreFolderSettings()};
  uint32_t uniqueCounter = 0;  // under global lock 0
  uint32_t claimCounter = 0;   // under global lock 0
  // When this process last swept a folder of leftovers (lower-case path ->
  // seconds of the steady clock); a leaf lock.
  std::mutex sweepMu;
  std::unordered_map<std::string, double> swept;
};

constexpr double kSweepIntervalSeconds = 60;
constexpr size_t kSweptFoldersKept = 10000;
// The private working names of delivery and the queue: a message being
// written ("~deliver-....part"), a claimed name ("~claim....part") and a
// queue file being written (".tm$").
constexpr std::string_view kWorkingNameEndings[] = {".part", ".tm$"};

FolderState& State() { return core::ModuleState<FolderState>(); }

std::string WithBackslash(std::string s) {
  if (s.empty() || s.back() != '\\') s += '\\';
  return s;
}

std::string Digits(int v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, v);
  return buf;
}

std::string WholeCounter(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(v));
  return buf;
}

std::string UniqueCandidate(const std::string& folder, const std::string& ext,
                            UniqueCounterForm form, std::string* second = nullptr) {
  GlobalLockGuard lock(0);
  FolderState& st = State();
  ++st.uniqueCounter;
  const std::string stamp = core::FormatDateTime("yyyymmddhhnnss", platform::Now());
  if (second) *second = stamp;
  const std::string counter = form == UniqueCounterForm::Modulo10000
                                  ? Digits(static_cast<int>(st.uniqueCounter % 10000), 4)
                                  : WholeCounter(st.uniqueCounter);
  return folder + core::Trim(st.settings.Get()->instanceSuffix) + stamp + counter + ext;
}

// How a file takes a candidate name: true when it did; otherwise `taken`
// tells whether the name was in use (the next candidate is tried).
using PlaceFile = std::function<bool(const std::string& name, bool& taken)>;

// A move's or link's answer as a PlaceFile's. Taken is what the move or
// link itself met, never a later look: a name whose holder has freed it
// again since would look free, and the next candidate - the same one the
// holder's process counts on to - would go unclaimed.
bool Placed(const platform::FsResult& r, bool& taken) {
  taken = r.error() == EEXIST;
  return r.ok();
}

// Places a file (moves or links it) onto the first free candidate name,
// never replacing a file. Once a second's 10,000 counter values were all
// tried, waits for the next second. "" when no name could be taken (or the
// placing fails for another reason than a taken name). `shape`, when set,
// may change each candidate first (false gives up).
std::string ClaimUniqueName(const std::string& folder, const std::string& ext,
                            const PlaceFile& place,
                            const std::function<bool(std::string&)>& shape = {},
                            UniqueCounterForm form = UniqueCounterForm::Modulo10000) {
  std::string second, lastSecond;
  int triedThisSecond = 0;
  int waits = 0;
  for (;;) {
    std::string name = UniqueCandidate(folder, ext, form, &second);
    if (shape && !shape(name)) return std::string();
    if (second != lastSecond) {
      lastSecond = second;
      triedThisSecond = 0;
    }
    bool taken = false;
    if (place(name, taken)) return name;
    if (!taken) return std::string();  // not a collision
    if (++triedThisSecond >= 10000) {
      if (++waits > 3) return std::string();  // the clock does not move
      const double now = platform::UnixTimeNow();
      platform::SleepMs(static_cast<uint32_t>((1.0 - (now - std::floor(now))) * 1000.0) + 1);
      triedThisSecond = 0;
    }
  }
}

// Moving `source` onto a name.
PlaceFile MoveOnto(const std::string& source) {
  return [source](const std::string& name, bool& taken) {
    return Placed(platform::TryMoveFile(source, name, /*replace=*/false), taken);
  };
}

// Creates an empty file of our own beside the candidates, to be moved onto a
// candidate name without replacing (an atomic claim across processes).
std::string MakeClaimFile(const std::string& folder) {
  uint32_t n;
  {
    GlobalLockGuard lock(0);
    n = ++State().claimCounter;
  }
  const std::string path = folder + "~claim" + std::to_string(::getpid()) + "-" +
                           std::to_string(n) + ".part";
  platform::File f;
  if (!f.Open(path, platform::OpenMode::Create)) return std::string();
  return path;
}

bool ReadSizeDat(const std::string& path, int64_t& size, int64_t& count) {
  std::string text;
  if (!platform::ReadWholeFile(path, text)) return false;
  core::TStringArray lines;
  core::SplitToArray(text, '\n', lines, true);
  size = lines.size() > 0 ? core::StrToNum64(lines[0]) : 0;
  count = lines.size() > 1 ? core::StrToNum64(lines[1]) : 0;
  return true;
}

}  // namespace

std::shared_ptr<const FolderSettings> GetFolderSettings() { return State().settings.Get(); }
void UpdateFolderSettings(const std::function<void(FolderSettings&)>& edit) { State().settings.Update(edit); }

char PathDelimiter() { return GetFolderSettings()->pathMode == 1 ? '/' : '\\'; }

void NormalizePathDelimiter(std::string& path) {
  const uint8_t mode = GetFolderSettings()->pathMode;
  if (mode == 0) {
    for (char& c : path)
      if (c == '/') c = '\\';
  } else if (mode == 1) {
    for (char& c : path)
      if (c == '\\') c = '/';
  }
}

std::string StripBadPathChars(std::string_view path) {
  const uint8_t mode = GetFolderSettings()->pathMode;
  if (mode != 0 && mode != 1) return std::string(path);  // other modes strip nothing
  const bool slashIsBad = mode == 0;
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    switch (c) {
      case '"': case '*': case '<': case '>': case '?': case '|':
        continue;
      case '/':
        if (slashIsBad) continue;
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

std::string ResolveRelativePath(std::string_view base, std::string_view path) {
  if (core::IsAbsolutePath(path)) return std::string(path);
  return ExpandConfigPath(std::string(base) + std::string(path), {});
}

std::string ExpandConfigPath(std::string_view path, std::string_view base) {
  if (path.empty()) return std::string();
  std::string p(path);
  NormalizePathDelimiter(p);
  if (core::IsAbsolutePath(p)) return p;
  if (!base.empty()) return std::string(base) + p;
  return GetFolderSettings()->configFolder + p;
}

std::string GetMailboxFolder(std::string_view mailboxPath, bool withSubfolder,
                             std::string_view subfolder, bool keepDelimiters) {
  std::string p(mailboxPath);
  if (!keepDelimiters) NormalizePathDelimiter(p);
  std::string folder = core::IsAbsolutePath(p) ? WithBackslash(p)
                                     : WithBackslash(GetFolderSettings()->mailFolder + p);
  if (withSubfolder) {
    const std::string item = core::FirstListItem(subfolder);
    folder += item.empty() ? std::string("inbox\\") : item + "\\";
  }
  return folder;
}

std::string ReplaceTrailingDot(std::string_view s) {
  std::string r(s);
  if (!r.empty() && r.back() == '.') r.back() = '_';
  return r;
}

std::string BuildMailboxPath(std::string_view domain, std::string_view aliasList,
                             std::string_view domainBase) {
  const auto fsp = GetFolderSettings();
  const FolderSettings& fs = *fsp;
  const char delim = PathDelimiter();
  std::string letters;
  if (fs.letterSubfolders && fs.letterCount != 0) {
    letters = core::Copy(aliasList, 1, fs.letterCount) + delim;
  }
  std::string base(domainBase);
  if (base.empty()) base = std::string(domain) + delim;
  return StripBadPathChars(base + letters + ReplaceTrailingDot(core::FirstListItem(aliasList)) + delim);
}

std::string MakeUniqueFileName(std::string_view folderIn, std::string_view extension,
                               bool noCreate, UniqueCounterForm form) {
  const std::string folder(folderIn);
  const std::string ext(extension);
  if (!noCreate && !folder.empty()) core::EnsureDirectory(folder);

  if (folder.empty()) return UniqueCandidate(folder, ext, form);  // a bare name: the caller places it
  const std::string claim = MakeClaimFile(folder);
  if (claim.empty()) return UniqueCandidate(folder, ext, form);  // folder not writable: the bare name
  std::string name = ClaimUniqueName(folder, ext, MoveOnto(claim), {}, form);
  if (name.empty()) {
    platform::DeleteFile(claim);
    name = UniqueCandidate(folder, ext, form);
  }
  return name;
}

std::string MoveToUniqueFileName(std::string_view source, std::string_view folderIn,
                                 std::string_view extension,
                                 const std::function<bool(std::string&)>& shape) {
  const std::string folder(folderIn);
  if (folder.empty()) return std::string();
  return ClaimUniqueName(folder, std::string(extension), MoveOnto(std::string(source)), shape);
}

std::string LinkToUniqueFileName(platform::File& file, std::string_view folderIn,
                                 std::string_view extension) {
  const std::string folder(folderIn);
  if (folder.empty()) return std::string();
  return ClaimUniqueName(folder, std::string(extension),
                         [&file](const std::string& name, bool& taken) {
                           return Placed(file.TryLinkAs(name), taken);
                         });
}

int SweepStaleLeftovers(std::string_view folder, int minAgeSeconds) {
  return platform::RemoveStaleTempFiles(folder, minAgeSeconds, kWorkingNameEndings);
}

int SweepStaleLeftoversOnce(std::string_view folderIn) {
  if (folderIn.empty()) return 0;
  const std::string folder = platform::AnsiLowerCase(folderIn);
  const double now = std::chrono::duration<double>(
                         std::chrono::steady_clock::now().time_since_epoch()).count();
  {
    std::lock_guard<std::mutex> l(State().sweepMu);
    auto& swept = State().swept;
    auto it = swept.find(folder);
    if (it != swept.end() && now - it->second < kSweepIntervalSeconds) return 0;
    if (swept.size() >= kSweptFoldersKept) swept.clear();
    swept[folder] = now;
  }
  return SweepStaleLeftovers(folderIn);
}

void GetFolderSize(std::string_view folderIn, int64_t& size, int64_t& count, bool allFiles,
                   bool recursive) {
  const std::string folder(folderIn);
  const auto fsp = GetFolderSettings();
  const FolderSettings& fs = *fsp;
  const std::string sizeDat = folder + "size.dat";

  if (fs.useSizeDat) {
    platform::FileInfo info;
    if (platform::GetFileInfo(sizeDat, info) && !info.isDir) {
      const double ageSeconds = (platform::Now() - info.modified) * 86400.0;
      int64_t s = 0, c = 0;
      if (ageSeconds < fs.sizeDatMaxAge && ReadSizeDat(sizeDat, s, c)) {
        size = s;
        count = c;
        return;
      }
    }
  }

  // The folder's own totals: what size.dat holds, whatever the caller
  // started from.
  int64_t ownSize = 0, ownCount = 0;
  std::vector<platform::DirEntry> entries;
  if (platform::ListFolder(folder, "*.*", entries)) {
    for (const platform::DirEntry& e : entries) {
      if (e.isDir) {
        if (recursive) {
          int64_t s = 0, c = 0;
          GetFolderSize(folder + e.name + "\\", s, c, allFiles, true);
          ownSize += s;
          ownCount += c;
        }
        continue;
      }
      if (platform::IsLockFileName(e.name)) continue;  // the store's own lock files
      const size_t dot = e.name.rfind('.');
      const std::string ext = dot == std::string::npos ? std::string() : e.name.substr(dot);
      if (allFiles || ext == ".tmp" || ext == ".imap") {
        ownSize += static_cast<int64_t>(e.size);
        ownCount += 1;
      }
    }
  }
  size += ownSize;
  count += ownCount;

  if (fs.useSizeDat) {
    GlobalLockGuard lock(3);
    // a cache that cannot be written is measured again next time
    platform::FileLock fileLock(sizeDat, platform::LockMode::Exclusive);
    (void)platform::TryWriteFileAtomic(sizeDat, std::to_string(ownSize) + "\r\n" +
                                                    std::to_string(ownCount) + "\r\n");
  }
}

void SplitAddress(std::string_view address, std::string& alias, std::string& domain,
                  bool keepDomainCase) {
  const std::string bare = core::NormalizeAddress(address, /*stripBrackets=*/true);
  const size_t at = bare.find('@');
  if (at != std::string::npos) {
    alias = bare.substr(0, at);
    domain = keepDomainCase ? bare.substr(at + 1) : platform::AnsiLowerCase(bare.substr(at + 1));
  } else {
    alias = bare;
    const auto primary = GetFolderSettings()->primaryDomainName;
    domain = primary ? primary() : std::string();
  }
}

bool RecipientsAreLocal(std::string_view recipients, int count, bool any) {
  if (recipients.empty()) return false;
  core::TStringArray items;
  core::SplitToArray(recipients, ';', items, false);
  if (count == 0) count = 1;
  const auto fsp = GetFolderSettings();
  const FolderSettings& fs = *fsp;
  const int n = std::min<int>(count, static_cast<int>(items.size()));
  for (int i = 0; i < n; ++i) {
    std::string domain = core::GetAddressDomain(items[i]);
    if (domain.empty() && fs.primaryDomainName) domain = fs.primaryDomainName();
    const bool local = fs.isLocalDomain && fs.isLocalDomain(domain);
    if (any && local) return true;
    if (!any && !local) return false;
  }
  return !any && n > 0;
}

std::string GetLocalServerAddress() {
  std::string a = core::Trim(core::FirstListItem(GetFolderSettings()->serverAddresses));
  return a.empty() ? std::string("localhost") : a;
}

platform::DateTime ParseSlashDate(std::string_view text) {
  const int y = core::StrToNum(core::ExtractField(text, 0, '/'));
  const int m = core::StrToNum(core::ExtractField(text, 1, '/'));
  const int d = core::StrToNum(core::ExtractField(text, 2, '/'));
  platform::DateTime out = 0;
  if (!platform::TryEncodeDate(y, m, d, out)) return 0;
  return out;
}

std::string FormatDateYMD(bool emptyForZero, platform::DateTime date) {
  if (date == 0 && emptyForZero) return std::string();
  // 0001-01-01 .. 9999-12-31 (and a day's fraction)
  if (!std::isfinite(date) || date < -693593.0 || date >= 2958466.0) return std::string();
  int y, m, d;
  platform::DecodeDate(date, y, m, d);
  return std::to_string(y) + "/" + Digits(m, 2) + "/" + Digits(d, 2);
}

}  // namespace store
