/*
 * Handles files and folder trees by path, formats dates, runs programs, checks logons, reads
 * command-line switches and limits bandwidth. The file functions share one name lookup, and a save
 * that fails for want of a folder calls the folder functions to create it. Date formatting ends in
 * FormatInto, which walks the format once and calls itself for composite specifiers. The run
 * functions split off an optional account after "|" and log on before starting anything, so a
 * refused logon means that no program runs. Apart from the caller's throttle state, nothing is
 * kept between calls.
 */
#include "core/files.h"

#include <cmath>

#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "platform/logon.h"
#include "platform/process.h"

namespace core {
namespace {

bool TooLong(std::string_view path) { return path.size() > kMaxPathText; }

bool IsDelimiter(char c) { return c == '\\' || c == '/'; }

// Folder part of a path (up to and without its last separator), "" when none.
std::string FolderPart(std::string_view path) {
  size_t p = path.find_last_of("\\/");
  return p == std::string_view::npos ? std::string() : std::string(path.substr(0, p));
}

bool HasWildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// The first entry matching a name whose last part may hold wildcards.
bool FindFirstEntry(std::string_view name, platform::DirEntry& entry) {
  if (name.empty() || TooLong(name)) return false;
  size_t p = name.find_last_of("\\/");
  std::string_view last = p == std::string_view::npos ? name : name.substr(p + 1);
  if (!HasWildcard(last)) {
    if (last.empty()) return false;  // a folder name with a trailing separator
    platform::FileInfo info;
    if (!platform::GetFileInfo(name, info)) return false;
    entry.name = std::string(last);
    entry.isDir = info.isDir;
    entry.size = info.isDir ? 0 : info.size;
    entry.modified = info.modified;
    entry.modifiedNs = info.modifiedNs;
    return true;
  }
  std::string folder = p == std::string_view::npos ? std::string(".") : std::string(name.substr(0, p + 1));
  std::vector<platform::DirEntry> list;
  if (!platform::ListFolder(folder, last, list) || list.empty()) return false;
  entry = list.front();
  return true;
}

// ---- Date-time formatting ----

const char* const kShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongMonths[12] = {"January", "February", "March",     "April",
                                     "May",     "June",     "July",      "August",
                                     "September", "October", "November", "December"};
const char* const kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};
constexpr const char* kShortDateFormat = "m/d/yyyy";
constexpr const char* kLongDateFormat = "dddd, mmmm d, yyyy";
constexpr const char* kShortTimeFormat = "h:nn AMPM";
constexpr const char* kLongTimeFormat = "h:nn:ss AMPM";

// Folds ASCII letters only, so bytes above 127 pass unchanged and no locale takes part.
char Up(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// i must not exceed s.size(), because the remaining length is an unsigned difference; the callers
// pass the index of a character they have just read.
bool StartsNoCase(std::string_view s, size_t i, std::string_view what) {
  if (s.size() - i < what.size()) return false;
  for (size_t k = 0; k < what.size(); ++k)
    if (Up(s[i + k]) != Up(what[k])) return false;
  return true;
}

// digits is a least width, not a limit: 5 with 2 digits gives "05", but 2024 would stay "2024", so
// the two-digit year is reduced by its caller first.
void AppendNumber(std::string& out, int v, int digits) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < digits) s.insert(0, static_cast<size_t>(digits) - s.size(), '0');
  out += s;
}

// Whether the hour written before `from` is on the 12-hour clock: the scan
// looks at the first "a" outside quotes after it (am/pm, a/p or ampm there)
// and ends at the next hour letter, so only the am/pm specifier that
// belongs to this hour counts.
bool Uses12Hour(std::string_view f, size_t from) {
  // FormatInto passes the index after the hour letters; otherwise the hour's own "h" would end the
  // scan at once. In "h:nn am/pm, hh:nn" the first hour is on the 12-hour clock and the second,
  // with no "a" after it, on the 24-hour clock.
  bool quoted = false;
  for (size_t i = from; i < f.size(); ++i) {
    char c = Up(f[i]);
    if (c == '\'' || c == '"') {
      quoted = !quoted;
    } else if (c == 'H') {
      return false;
    } else if (c == 'A' && !quoted) {
      return StartsNoCase(f, i, "AM/PM") || StartsNoCase(f, i, "A/P") ||
             StartsNoCase(f, i, "AMPM");
    }
  }
  return false;
}

// Each pass of the loop handles one specifier, one quoted literal or one plain character, and must
// move i forward or the loop would not end. depth grows by one for each composite specifier
// expanded. The fixed formats contain no composite specifier themselves, so nesting stops after
// one level and the limit matters only if they are changed.
void FormatInto(std::string& out, std::string_view f, platform::DateTime dt, int depth) {
  if (depth > 3) return;
  int y, mo, d, h, mi, s, ms;
  platform::DecodeDate(dt, y, mo, d);
  platform::DecodeTime(dt, h, mi, s, ms);
  int dow = platform::DayOfWeek(dt);  // 1 = Sunday
  char lastLetter = 0;
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    char tok = Up(c);
    if (tok >= 'A' && tok <= 'Z') {
      // An "m" whose last preceding letter was an hour means minutes: in "hh:mm dd.mm" the first
      // "mm" is minutes and the second the month, because "d" came between. Separators and quoted
      // text leave lastLetter alone, so they do not break the link.
      if (tok == 'M' && lastLetter == 'H') tok = 'N';
      lastLetter = tok;
    }
    // Consumes the run of one letter from i on and returns its length, which picks the output
    // form. It is also what advances i, so a case calls it even where the length does not matter,
    // as for "c".
    auto count = [&](char letter) {
      size_t n = 0;
      while (i < f.size() && Up(f[i]) == letter) ++i, ++n;
      return static_cast<int>(n);
    };
    switch (tok) {
      case '\'':
      case '"': {
        // The literal ends at the same quote character that opened it, so "o'clock" in double
        // quotes keeps its apostrophe. Without a closing quote the rest of the format is the
        // literal.
        size_t e = f.find(c, i + 1);
        if (e == std::string_view::npos) e = f.size();
        out.append(f.substr(i + 1, e - i - 1));
        i = e < f.size() ? e + 1 : e;
        break;
      }
      case 'Y': {
        int n = count(Up(c));
        // One or two letters give the year within its century, so 2005 becomes "05"; three or more
        // give "2005".
        if (n <= 2)
          AppendNumber(out, y % 100, 2);
        else
          AppendNumber(out, y, 4);
        break;
      }
      case 'M': {
        int n = count('M');
        if (n == 1) AppendNumber(out, mo, 1);
        else if (n == 2) AppendNumber(out, mo, 2);
        else if (n == 3) out += kShortMonths[mo - 1];
        else out += kLongMonths[mo - 1];
        break;
      }
      case 'D': {
        int n = count('D');
        if (n == 1) AppendNumber(out, d, 1);
        else if (n == 2) AppendNumber(out, d, 2);
        else if (n == 3) out += kShortDays[dow - 1];
        else if (n == 4) out += kLongDays[dow - 1];
        else if (n == 5) FormatInto(out, kShortDateFormat, dt, depth + 1);
        else FormatInto(out, kLongDateFormat, dt, depth + 1);
        break;
      }
      case 'H': {
        int n = count('H');
        bool twelve = Uses12Hour(f, i);
        int hh = h;
        // Hours 0 and 12 both read 12, and 13 becomes 1: midnight with "h:nn am/pm" gives "12:00
        // am".
        if (twelve) hh = h % 12 == 0 ? 12 : h % 12;
        AppendNumber(out, hh, n >= 2 ? 2 : 1);
        break;
      }
      case 'N': {
        // The letter as written is counted, not tok, which may have been turned from M into N;
        // counting "n" on a run of "m" would consume nothing and the loop would stand still.
        int n = count(Up(c));  // "n" or an "m" after an hour
        AppendNumber(out, mi, n >= 2 ? 2 : 1);
        break;
      }
      case 'S': {
        int n = count('S');
        AppendNumber(out, s, n >= 2 ? 2 : 1);
        break;
      }
      case 'Z': {
        int n = count('Z');
        AppendNumber(out, ms, n <= 1 ? 1 : 3);  // "z" unpadded, "zz" and longer 3 digits
        break;
      }
      case 'T': {
        int n = count('T');
        FormatInto(out, n == 1 ? kShortTimeFormat : kLongTimeFormat, dt, depth + 1);
        break;
      }
      case 'C': {
        count('C');
        FormatInto(out, kShortDateFormat, dt, depth + 1);
        // The time is left out only at exact midnight; a single millisecond past it brings the
        // time back.
        if (h != 0 || mi != 0 || s != 0 || ms != 0) {
          out += ' ';
          FormatInto(out, kLongTimeFormat, dt, depth + 1);
        }
        break;
      }
      case 'A': {
        bool pm = h >= 12;
        if (StartsNoCase(f, i, "AM/PM")) {
          // The output copies the format's own letters, so "am/pm" gives "pm" and "AM/PM" gives
          // "PM" in the afternoon. The "ampm" form below gives capitals whatever its case.
          out.append(f.substr(pm ? i + 3 : i, 2));
          i += 5;
        } else if (StartsNoCase(f, i, "A/P")) {
          out += f[pm ? i + 2 : i];
          i += 3;
        } else if (StartsNoCase(f, i, "AMPM")) {
          out += pm ? "PM" : "AM";
          i += 4;
        } else {
          out += c;
          ++i;
        }
        break;
      }
      case '/':
        out += '/';
        ++i;
        break;
      case ':':
        out += ':';
        ++i;
        break;
      default:
        out += c;
        ++i;
        break;
    }
  }
}

// Splits "<command>|<user>;<domain>;<password>"; false without "|".
bool SplitRunAs(std::string_view line, std::string& command, std::string& user,
                std::string& domain, std::string& password) {
  // Only the first "|" divides. Without one the outputs are left untouched, so PrepareRun fills
  // command itself with the whole line.
  size_t bar = line.find('|');
  if (bar == std::string_view::npos) return false;
  command = std::string(line.substr(0, bar));
  std::string_view account = line.substr(bar + 1);
  user = ExtractField(account, 0, ';');
  domain = ExtractField(account, 1, ';');
  password = ExtractField(account, 2, ';');
  return true;
}

// Prepares the spawn options for a command line that may be in the run-as
// form. False when the run-as logon is refused.
bool PrepareRun(std::string_view line, std::string& command, platform::LogonToken& token,
                platform::SpawnOptions& opt) {
  std::string user, domain, password;
  if (!SplitRunAs(line, command, user, domain, password)) {
    command = std::string(line);
    return true;
  }
  if (!platform::LogonUser(user, domain, password, platform::LogonKind::Batch, token))
    return false;
  // opt keeps a pointer to the caller's token, which must therefore live until the spawn is done;
  // the callers hold both as locals of the function that runs the program.
  opt.runAs = &token;
  return true;
}

}  // namespace

// ---- Files ----

bool CopyFileTo(std::string_view source, std::string_view dest, bool failIfExists) {
  return platform::CopyFile(source, dest, failIfExists);
}

bool MoveFileTo(std::string_view source, std::string_view dest) {
  return platform::MoveFile(source, dest, false);
}

int64_t GetFileSizeByName(std::string_view name) {
  platform::DirEntry e;
  // -1 tells a missing entry from an empty file, which gives 0; a folder found by its exact name
  // also gives 0.
  if (!FindFirstEntry(name, e)) return -1;
  return static_cast<int64_t>(e.size);
}

int64_t GetFileSizeShort(std::string_view name) {
  int64_t n = GetFileSizeByName(name);
  return n < 0 ? 0 : n;
}

uint32_t GetFileStamp(std::string_view name) {
  platform::DirEntry e;
  if (!FindFirstEntry(name, e)) return 0;
  return platform::DateTimeToDosStamp(e.modified);
}

bool SetFileStamp(std::string_view name, uint32_t stamp) {
  if (name.empty() || TooLong(name)) return false;
  // The high half packs the date as year - 1980, month and day in 7, 4 and 5 bits, the low half
  // the time as hour, minute and half seconds in 5, 6 and 5 bits. 0x586F6DAF splits into 44, 3, 15
  // and 13, 45, 15, which is 2024-03-15 13:45:30. Stamps thus hold even seconds only, and a stamp
  // of 0 is refused because its month is 0.
  uint32_t date = stamp >> 16, time = stamp & 0xFFFF;
  platform::DateTime d, t;
  if (!platform::TryEncodeDate(static_cast<int>((date >> 9) + 1980),
                               static_cast<int>((date >> 5) & 15), static_cast<int>(date & 31), d))
    return false;
  if (!platform::TryEncodeTime(static_cast<int>(time >> 11), static_cast<int>((time >> 5) & 63),
                               static_cast<int>((time & 31) * 2), 0, t))
    return false;
  return platform::SetFileModTime(name, d + t);
}

std::string LoadFileToString(std::string_view name, bool deleteAfter) {
  if (name.empty() || TooLong(name)) return "";
  platform::File f;
  if (!f.Open(name, platform::OpenMode::Read)) return "";  // nothing read: nothing deleted
  std::string data;
  if (!f.TryReadRest(data)) return "";  // a file that could not be read is kept
  // Closed before the delete, since Windows can refuse to delete a file that is still open. A
  // failed delete is not reported; the text is returned all the same.
  f.Close();
  if (deleteAfter) platform::DeleteFile(name);
  return data;
}

bool SaveStringToFile(std::string_view data, std::string_view name, bool deleteIfEmpty,
                      bool append) {
  if (name.empty() || TooLong(name)) return false;
  if (deleteIfEmpty && data.empty()) return platform::DeleteFile(name);
  bool exists = platform::PathExists(name);
  if (append) {
    platform::File f;
    if (f.Open(name, platform::OpenMode::ReadWrite)) {
      uint64_t end = 0;
      if (!f.TrySeekToEnd(end)) return false;
      return data.empty() || f.TryWrite(data).ok();
    }
  }
  if (exists) {
    // Replace only what may be written: a folder, or a file that cannot be
    // opened for writing, stays as it is.
    platform::File probe;
    // The probe goes out of scope with this block, before the file is replaced, so it does not
    // stand in the way of the rename.
    if (!probe.Open(name, platform::OpenMode::ReadWrite)) return false;
  }
  if (platform::WriteFileAtomic(name, data)) return true;
  // The second try covers a missing folder. A bare file name has no folder part to create, so its
  // first failure is final.
  std::string folder = FolderPart(name);
  if (folder.empty() || !EnsureDirectory(folder)) return false;
  return platform::WriteFileAtomic(name, data);
}

std::string ExpandDateMacros(std::string_view text) {
  std::string out;
  size_t i = 0;
  // Read once, so that several macros in one text show the same moment even if the clock moves on
  // between them.
  platform::DateTime now = platform::Now();
  for (;;) {
    size_t q = text.find('"', i);
    if (q == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, q - i));
    size_t e = text.find('"', q + 1);
    std::string_view inner =
        e == std::string_view::npos ? text.substr(q + 1) : text.substr(q + 1, e - q - 1);
    // On 5 March 2024 the text log"yyyymmdd".txt becomes log20240305.txt. An empty pair of quotes
    // formats as "c", and an opening quote without a partner makes the rest of the text the
    // format.
    out += FormatDateTime(Trim(inner), now);
    if (e == std::string_view::npos) break;
    i = e + 1;
  }
  return out;
}

std::string FormatDateTime(std::string_view format, platform::DateTime dt) {
  std::string out;
  FormatInto(out, format.empty() ? std::string_view("c") : format, dt, 0);
  return out;
}

// ---- Folders ----

std::string AdjustTrailingBackslash(std::string_view path, bool include, bool toBackslash) {
  if (path.empty()) return "";
  std::string s(path);
  if (toBackslash)
    for (auto& c : s)
      if (c == '/') c = '\\';
  // Adding a missing separator first lets the next step drop one without a test: "C:\a" and
  // "C:\a\" both give "C:\a\" with include and "C:\a" without it.
  if (!IsDelimiter(s.back())) s += '\\';
  if (!include) s.pop_back();
  return s;
}

bool IsDirectoryPresent(std::string_view path) {
  return !path.empty() && platform::IsDirectory(path);
}

bool IsAbsolutePath(std::string_view path) {
  if (path.empty()) return false;
  return path[0] == '/' || path[0] == '\\' || path.find(':') != std::string_view::npos;
}

// Parents are created first, since a folder cannot be made inside a missing one: for "C:\a\b" the
// calls climb to "C:", where the length test stops them, then create "C:\a" and "C:\a\b". Failures
// are not returned; EnsureDirectory finds them by looking again.
void CreateDirectoryTree(std::string_view path) {
  if (TooLong(path)) return;
  std::string p(path);
  if (!p.empty() && IsDelimiter(p.back())) p.pop_back();
  if (p.size() <= 2 || platform::IsDirectory(p)) return;
  size_t k = p.find_last_of("\\/:");
  std::string parent = k == std::string::npos ? std::string() : p.substr(0, k);
  if (parent != p) CreateDirectoryTree(parent);
  platform::CreateFolder(p);
}

bool EnsureDirectory(std::string_view path) {
  if (path.empty() || TooLong(path)) return false;
  if (platform::IsDirectory(path)) return true;
  CreateDirectoryTree(path);
  // The outcome is read from the disk, so a folder that another process created in the meantime
  // also counts as success.
  return platform::IsDirectory(path);
}

// Deletes the contents before the folder that holds them. The mask filters subfolder names as well
// as file names, and it is passed down unchanged. Failed deletes do not stop the loop, and the
// result tells only whether the folder itself was removed.
bool DeleteDirectoryTree(std::string_view dir, std::string_view mask, bool recursive) {
  if (dir.empty()) return false;
  std::string folder = AdjustTrailingBackslash(dir, true);
  std::string m = mask.empty() ? std::string("*.*") : std::string(mask);
  std::vector<platform::DirEntry> list;
  if (platform::ListFolder(folder, m, list)) {
    for (auto& e : list) {
      if (e.isDir) {
        if (recursive) DeleteDirectoryTree(folder + e.name, m, recursive);
      } else {
        platform::DeleteFile(folder + e.name);
      }
    }
  }
  return platform::RemoveFolder(folder);
}

// Roots and subDir are joined as plain text, so with recursive both roots must end in a separator:
// "C:\a\" and "x\" make "C:\a\x\". A failed entry makes the result false but the rest is still
// processed. A source that cannot be listed counts as nothing to copy and gives true. With
// moveFiles only files are moved; the emptied source folders stay.
bool CopyDirectoryTree(std::string_view srcRoot, std::string_view dstRoot,
                       std::string_view subDir, bool recursive, bool moveFiles) {
  std::string src = std::string(srcRoot) + std::string(subDir);
  std::string dst = std::string(dstRoot) + std::string(subDir);
  EnsureDirectory(dst);
  std::vector<platform::DirEntry> list;
  bool ok = true;
  if (!platform::ListFolder(src, "", list)) return ok;
  std::string srcFolder = AdjustTrailingBackslash(src, true);
  std::string dstFolder = AdjustTrailingBackslash(dst, true);
  for (auto& e : list) {
    if (e.isDir) {
      if (recursive &&
          !CopyDirectoryTree(srcRoot, dstRoot, std::string(subDir) + e.name + "\\", recursive,
                             moveFiles))
        ok = false;
      continue;
    }
    bool done = moveFiles ? platform::MoveFile(srcFolder + e.name, dstFolder + e.name, false)
                          : platform::CopyFile(srcFolder + e.name, dstFolder + e.name, false);
    if (!done) ok = false;
  }
  return ok;
}

std::string GetSpecialDir(int kind, bool noFallback) {
  std::string dir;
  if (kind == 0) dir = platform::TempFolder();
  else if (kind == 2) dir = platform::SystemFolder();
  dir = Trim(dir);
  // A kind other than 0 and 2 has no folder of its own and arrives here empty, so it gives the
  // program's folder, or "" with noFallback.
  if (dir.empty() && !noFallback) dir = Trim(platform::ExecutableFolder());
  if (!dir.empty() && dir.back() != '\\') dir += '\\';
  return dir;
}

std::string GetTempDir(bool noFallback) { return GetSpecialDir(0, noFallback); }

std::string GetSystemDir(bool noFallback) { return GetSpecialDir(2, noFallback); }

// ---- Processes and system ----

bool RunProgram(std::string_view commandLine, int& exitCode, int showWindow, uint32_t timeoutMs) {
  // Set before anything can fail, so every false return leaves -1 here.
  exitCode = -1;
  std::string command;
  platform::LogonToken token;
  platform::SpawnOptions opt;
  if (!PrepareRun(commandLine, command, token, opt)) return false;
  platform::RunResult r = platform::RunAndWait(command, timeoutMs, opt);
  if (!r.started || !r.exited) return false;  // not started, or killed at the time-out
  exitCode = r.exitCode;
  return true;
}

bool RunProgramCapture(std::string_view commandLine, int& exitCode, int showWindow,
                       std::string& output) {
  output.clear();
  // A refused logon or a failed start returns false with 0 here, and only a killed program gives
  // -1, so callers must go by the result and not by the code.
  exitCode = 0;
  std::string command;
  platform::LogonToken token;
  platform::CaptureOptions opt;
  if (!PrepareRun(commandLine, command, token, opt.spawn)) return false;
  platform::RunResult r = platform::RunAndCapture(command, opt);
  if (!r.started) return false;
  // Taken before the exit test, so a program that was killed still hands over what it had written.
  output = std::move(r.output);
  if (!r.exited) {  // killed: no exit code to report
    exitCode = -1;
    return false;
  }
  exitCode = r.exitCode;
  return true;
}

bool RunCommandPieces(const std::vector<platform::CommandPiece>& pieces, bool capture,
                      const platform::CaptureOptions& options, int& exitCode,
                      std::string& output) {
  exitCode = -1;
  output.clear();
  // The run-as part starts at the first "|" of the configured text.
  std::vector<platform::CommandPiece> command;
  std::string account;
  bool inAccount = false;
  for (const platform::CommandPiece& p : pieces) {
    if (inAccount) {
      if (p.data) return false;  // an account named by an inserted value
      account += p.text;
      continue;
    }
    // A "|" inside an inserted value is plain data and does not start the account. The pieces
    // "scan.exe ", inserted "a|b" and "|u;d;p" keep a|b in the command and give the account
    // "u;d;p".
    size_t bar = p.data ? std::string::npos : p.text.find('|');
    if (bar == std::string::npos) {
      command.push_back(p);
      continue;
    }
    command.push_back({p.text.substr(0, bar), false});
    account = p.text.substr(bar + 1);
    inAccount = true;
  }
  bool programHasData = false;
  const std::vector<std::string> args = platform::SplitCommandPieces(command, &programHasData);
  // An inserted value may be an argument but must not take part in the program's name, otherwise
  // data could choose what is started.
  if (args.empty() || programHasData) return false;
  // "|" with nothing behind it still asks for a logon (which then fails).
  if (inAccount && account.empty()) account = ";";
  return RunArguments(args, account, capture, options, exitCode, output);
}

bool RunArguments(const std::vector<std::string>& args, std::string_view account, bool capture,
                  const platform::CaptureOptions& options, int& exitCode, std::string& output) {
  exitCode = -1;
  output.clear();
  if (args.empty()) return false;
  // A copy, because runAs must point at the token local to this call and the caller's options are
  // const. The token stays alive until the run below has returned.
  platform::CaptureOptions opt = options;
  platform::LogonToken token;
  // An empty account means no logon at all, and the program runs under this process's own account.
  if (!account.empty()) {
    if (!platform::LogonUser(ExtractField(account, 0, ';'), ExtractField(account, 1, ';'),
                             ExtractField(account, 2, ';'), platform::LogonKind::Batch, token))
      return false;
    opt.spawn.runAs = &token;
  }
  platform::RunResult r = capture ? platform::RunArgsAndCapture(args, opt)
                                  : platform::RunArgsAndWait(args, opt.timeoutMs, opt.spawn);
  output = std::move(r.output);
  if (!r.started || !r.exited) return false;
  exitCode = r.exitCode;
  return true;
}

void ShellExecuteStr(uint64_t window, std::string_view operation, std::string_view file,
                     std::string_view parameters, std::string_view folder, int showCommand) {}

bool EnablePrivilege(std::string_view name, bool enable) {
  return platform::EnablePrivilege(name, enable);
}

bool CheckWindowsLogon(std::string_view user, std::string_view domain, std::string_view password) {
  platform::LogonToken token;
  // The logon itself is the test; the token is not used any further.
  return platform::LogonUser(user, domain, password, platform::LogonKind::Network, token);
}

bool ConnectNetworkShare(std::string_view remoteName, std::string_view user,
                         std::string_view password) {
  return platform::ConnectNetworkShare(remoteName, user, password);
}

bool GetCmdLineSwitchIn(const std::vector<std::string>& params, std::string_view nameIn,
                        std::string& value, bool caseSensitive, bool charSwitch) {
  std::string name = caseSensitive ? std::string(nameIn) : platform::AnsiLowerCase(nameIn);
  for (size_t i = 0; i < params.size(); ++i) {
    const std::string& p = params[i];
    if (p.size() <= 1 || (p[0] != '-' && p[0] != '/')) continue;
    std::string body = p.substr(1);
    // One more prefix character is dropped, so "--name" and "-name" are the same switch.
    if (!body.empty() && (body[0] == '-' || body[0] == '/')) body.erase(0, 1);
    std::string sw, val;
    if (charSwitch) {
      if (body.empty()) continue;
      sw = body.substr(0, 1);
      val = body.substr(1);
      // "-oout.txt" carries its value itself, while for "-o" followed by "out.txt" the next
      // parameter is the value. It is taken as it stands, even when it begins with "-".
      if (val.empty() && i + 1 < params.size()) val = params[i + 1];
    } else {
      // Only the first "=" divides, so "/path=a=b" gives "a=b". A switch without "=" is found with
      // an empty value; the function's result, not the value, tells it from a missing one.
      size_t eq = body.find('=');
      if (eq == std::string::npos) {
        sw = body;
      } else {
        sw = body.substr(0, eq);
        val = body.substr(eq + 1);
      }
    }
    // Only the switch is folded; the value keeps its case.
    if (!caseSensitive) sw = platform::AnsiLowerCase(sw);
    if (sw == name) {
      value = val;
      return true;
    }
  }
  value.clear();
  return false;
}

bool GetCmdLineSwitch(std::string_view name, std::string& value, bool caseSensitive,
                      bool charSwitch) {
  std::vector<std::string> args = platform::ProcessArguments();
  // The first argument is the program itself; a path beginning with "/" would otherwise be read as
  // a switch.
  if (!args.empty()) args.erase(args.begin());
  return GetCmdLineSwitchIn(args, name, value, caseSensitive, charSwitch);
}

bool IsWindowsNT() { return true; }

// Each call first waits until the previous block's time is used up, then books the time for its
// own bytes. At 10000 bytes per second a block of 5000 books 500 ms, so a call 200 ms later sleeps
// 300 ms. A rate of 0 means no limit and leaves the state alone.
void ThrottleBandwidth(uint32_t bytes, TThrottleState& state) {
  if (state.BytesPerSecond == 0) return;
  uint32_t now = platform::TickCount();
  // Compared as a signed difference, so the wrap of the counter does not
  // turn a short wait into a very long one.
  int32_t wait = static_cast<int32_t>(state.NextTick - now);
  if (wait > 0) {
    platform::SleepMs(static_cast<uint32_t>(wait));
    // Read again, since a sleep can last longer than asked and the next interval has to start from
    // the real time.
    now = platform::TickCount();
  }
  double ms = std::trunc(static_cast<double>(bytes) / state.BytesPerSecond * 1000.0);
  if (ms > 2147483647.0) ms = 2147483647.0;  // stays comparable as a signed difference
  // Counted from now and not from the old NextTick, so an idle period earns no credit for a later
  // burst. The addition may wrap, which the signed difference above allows for.
  state.NextTick = now + static_cast<uint32_t>(ms);
}

// Compares three parts as numbers, the leftmost difference deciding: "2.10.0" is at least "2.9.5"
// because 10 > 9, where a text comparison would say otherwise. Equal versions give true.
bool IsVersionAtLeast(std::string_view version, std::string_view required) {
  auto parts = [](std::string_view v, uint16_t out[3]) {
    out[0] = static_cast<uint16_t>(StrToNum(ExtractField(v, 0, '.')));
    out[1] = static_cast<uint16_t>(StrToNum(ExtractField(v, 1, '.')));
    std::string patch = ExtractField(v, 2, '.');
    // A suffix after "-" in the third part is ignored, so "1.2.3-beta" counts as 1.2.3 and
    // satisfies a required "1.2.3".
    size_t dash = patch.find('-');
    if (dash != std::string::npos) patch.erase(dash);
    out[2] = static_cast<uint16_t>(StrToNum(patch));
  };
  uint16_t a[3], b[3];
  parts(version, a);
  parts(required, b);
  for (int k = 0; k < 3; ++k)
    if (a[k] != b[k]) return a[k] > b[k];
  return true;
}

}  // namespace core
