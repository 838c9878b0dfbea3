/*
 * Keeps a running record of today's message counts at the end of a mailbox's userstat.dat and
 * turns such records into the text of the export. The counting side works under the file's lock
 * and looks at just the last record, which tells it whether to add to today, append a day, or
 * first move an ended year away. The exporting side parses dates and filter, walks domains and
 * their accounts, and hands the accepted accounts to one StatisticsExport object. That object sums
 * the files into an account total and a grand total side by side and gathers the lines in memory,
 * which are written out at the end.
 */
#include "store/userstats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <vector>

#include "core/folders.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/iplists.h"
#include "store/mailboxrecords.h"

namespace store {

namespace {

// Maps an export column to its place in the record. The stored order differs: column 1, the
// received amount, is read at offset 20, and column 2, the sent count, at 12. sums and columns_
// share this index, so the order must stay in step with kIsAmount and the header line.
constexpr size_t kCounterOffset[kUserStatCounters] = {
    statoff::kReceived,      statoff::kReceivedBytes, statoff::kSent,
    statoff::kSentBytes,     statoff::kSentOut,       statoff::kSentOutBytes};
// Column order of the export: received, received amount, sent, sent amount,
// sent out, sent-out amount. Amounts (odd columns) are written in kB.
constexpr bool kIsAmount[kUserStatCounters] = {false, true, false, true, false, true};

int YearOf(double day) {
  int y, m, d;
  platform::DecodeDate(day, y, m, d);
  return y;
}

// The names are simply joined, so the mailbox folder must already end in a backslash.
std::string StatFolder(const std::string& mailboxFolder) { return mailboxFolder + "~stat\\"; }

std::string YearFile(const std::string& mailboxFolder, int year) {
  return StatFolder(mailboxFolder) + std::to_string(year) + ".dat";
}

// Moves the records of userstat.dat to the yearly files of their years
// (appended to a yearly file that exists). Records that could not be moved
// stay in userstat.dat. True when userstat.dat is empty afterwards. Runs
// under userstat.dat's lock. Each file is replaced whole, the yearly files
// first; a yearly file that already ends with the records of its year got
// them from a roll-over killed before userstat.dat was emptied, so a
// roll-over killed at any point and run again counts every day once.
bool RollOverYear(const std::string& folder, const std::string& path) {
  std::string data;
  if (!platform::TryReadWholeFile(path, data)) return false;
  // Cuts a torn record off the end: 70 bytes become 64, two whole records.
  data.resize(data.size() / kUserStatRecordSize * kUserStatRecordSize);
  // Records keep their file order within a year, which the comparison with the end of the yearly
  // file depends on.
  std::map<int, std::string> byYear;
  for (size_t off = 0; off < data.size(); off += kUserStatRecordSize) {
    const platform::RecordView rec(data.data() + off, kUserStatRecordSize);
    byYear[YearOf(rec.F64(statoff::kDay))].append(data, off, kUserStatRecordSize);
  }
  core::EnsureDirectory(StatFolder(folder));
  std::string kept;
  for (const auto& [year, records] : byYear) {
    const std::string yearly = YearFile(folder, year);
    bool moved = false;
    std::string existing;
    // A yearly file that exists but can't be read must not pass for an empty one, or the write
    // below would replace its records. Its year then goes to kept.
    if (platform::TryReadWholeFile(yearly, existing) || !platform::PathExists(yearly)) {
      // Brings the old content back to a record boundary, so that appended records stay aligned.
      existing.resize(existing.size() / kUserStatRecordSize * kUserStatRecordSize);
      // A roll-over killed after writing the yearly file and before
      // emptying userstat.dat left these very records at its end: they
      // are moved, and go there only once.
      moved = existing.ends_with(records) ||
              platform::TryWriteFileAtomic(yearly, existing + records).ok();
    }
    if (!moved) kept += records;
  }
  if (!platform::TryWriteFileAtomic(path, kept)) return false;
  return kept.empty();
}

}  // namespace

void AddUserStatistics(const platform::RecordView& account, const platform::RecordView& increment) {
  // The last counter occupies bytes 28 to 31, so a shorter record can't be read below.
  if (increment.size() < kUserStatRecordSize) return;
  const std::string mailboxPath = account.Text(useroff::kMailboxPath, kMailboxPathMax);
  if (mailboxPath.empty()) return;
  const std::string folder = GetMailboxFolder(mailboxPath);
  const std::string path = folder + "userstat.dat";
  // Whole days, because the record's day is compared for equality.
  const double today = std::floor(platform::Now());
  // The last record is read, added to and written back; other processes
  // count into the same file. A failed read or write loses the counters of
  // this message.
  platform::FileLock fileLock(path, platform::LockMode::Exclusive);
  platform::File f;
  if (!f.Open(path, platform::OpenMode::OpenAlways)) return;
  uint64_t size = 0;
  if (!f.TrySize(size)) return;
  // The division ignores a torn tail. With 70 bytes count is 2, and a new record is written at
  // byte 64, over the stray bytes.
  uint64_t count = size / kUserStatRecordSize;
  platform::Record rec(kUserStatRecordSize);
  // Appending is the default. With three records, position stays 3 for a new day and becomes 2
  // when the last record is today's.
  uint64_t position = count;
  if (count > 0) {
    platform::Record last(kUserStatRecordSize);
    size_t got = 0;
    if (!f.TryReadAt((count - 1) * kUserStatRecordSize, last.data(), kUserStatRecordSize, got)) return;
    if (got == kUserStatRecordSize) {
      const double lastDay = last.F64(statoff::kDay);
      if (std::floor(lastDay) == today) {
        rec.SetBytes(0, last.Bytes(0, kUserStatRecordSize));
        position = count - 1;
      } else if (YearOf(lastDay) != YearOf(today)) {
        // The roll-over replaces the file under this path, so a handle opened before it must not
        // be used for the write below. The lock stays held throughout.
        f.Close();
        if (RollOverYear(folder, path)) {
          if (!f.Open(path, platform::OpenMode::Create)) return;
          // The old year is gone from the file, so today's record becomes its first.
          count = 0;
        } else if (!f.Open(path, platform::OpenMode::OpenAlways) || !f.TrySize(size)) {
          return;
        } else {
          // A roll-over that failed may still have moved some years and shortened the file, so the
          // old count can't be used. If 100 of 300 records were moved, today's goes to position
          // 200.
          count = size / kUserStatRecordSize;
        }
        position = count;
      }
    }
  }
  rec.SetF64(statoff::kDay, today);
  for (size_t off : kCounterOffset) {
    // Added in 64 bits so that the overflow shows: 4,294,967,290 plus 10 gives 4,294,967,300 and
    // is stored as 4,294,967,295.
    const uint64_t sum = static_cast<uint64_t>(rec.U32(off)) + increment.U32(off);
    rec.SetU32(off, static_cast<uint32_t>(
                        std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max())));
  }
  (void)f.TryWriteAt(position * kUserStatRecordSize, rec.data(), kUserStatRecordSize);
}

namespace {

// Sums are in export column order. Amounts stay in bytes here and are divided when a line is
// written.
struct Totals {
  std::array<uint64_t, kUserStatCounters> sums{};
  std::array<double, 3> dates{};  // last sent, last received, last login
  int64_t count = 0;
  int64_t amount = 0;
};

// Collects the export text. account_ starts afresh with each ReadAccountStatistics call while
// grand_ runs on, so WriteGrandTotals has to come last.
class StatisticsExport {
 public:
  StatisticsExport(double from, double to, bool perDay, std::vector<std::string> filter,
                   const UserStatisticsForm& form)
      : from_(from), to_(to), perDay_(perDay), filter_(std::move(filter)), form_(form) {}

  bool MatchStatisticsFilter(const std::string& domain, const std::string& aliases) const {
    if (filter_.empty()) return true;
    for (const std::string& item : filter_) {
      if (item.find('@') == std::string::npos) {
        if (core::MatchWildcard(domain, item)) return true;
        continue;
      }
      std::string local, itemDomain;
      SplitAddress(item, local, itemDomain);
      if (!core::MatchWildcard(domain, itemDomain)) continue;
      if (aliases.empty() || ListsIntersect(aliases, local, true)) return true;
    }
    return false;
  }

  // sumFolder false: the account has no statistics files (no mailbox path);
  // its line shows zeros instead of the mail folder's own statistics.
  void ReadAccountStatistics(const std::string& mailbox, const std::string& domain,
                             const std::string& alias, bool sumFolder = true) {
    account_ = Totals();
    for (auto& c : columns_) c.clear();
    const std::string folder =
        form_.mailboxFolder ? form_.mailboxFolder(mailbox) : GetMailboxFolder(mailbox);
    if (!perDay_) {
      if (sumFolder) SumUserStatistics(folder, 0);
    } else {
      // Both ends are included. If `to` lies before `from`, as with an empty `to` (day 0) and a
      // real `from`, no day is visited and the columns stay empty.
      const double first = std::floor(from_), last = std::floor(to_);
      for (double day = first; day <= last; day += 1) {
        // The day's sums start at zero, while grand_ goes on adding across the days.
        account_.sums.fill(0);
        if (sumFolder) SumUserStatistics(folder, day);
        AppendStatisticsColumns();
      }
    }
    if (!mailbox.empty()) {
      int64_t size = 0, count = 0;
      if (form_.folderSize) {
        form_.folderSize(folder, size, count);
      } else {
        GetFolderSize(folder, size, count, false, true);
      }
      account_.count = count;
      account_.amount = size;
      grand_.count += count;
      grand_.amount += size;
      platform::Record access(kUserAccessSize);
      std::string bytes;
      // 24 bytes hold the three dates. With a shorter or missing file they stay 0 and are shown as
      // empty values.
      if (platform::TryReadWholeFile(folder + "useraccess.dat", bytes) && bytes.size() >= 24) {
        access.SetBytes(0, std::string_view(bytes).substr(0, std::min(bytes.size(), kUserAccessSize)));
        for (size_t i = 0; i < 3; ++i) {
          const double d = access.F64(i * 8);
          account_.dates[i] = d;
          // Dates don't add up, so the totals line shows the latest one.
          grand_.dates[i] = std::max(grand_.dates[i], d);
        }
      }
    }
    WriteStatisticsLine(domain, alias);
  }

  void WriteGrandTotals() {
    // WriteStatisticsLine prints account_, so the totals are copied there. Per-day mode goes off
    // because columns_ still holds the texts of the account read last.
    account_ = grand_;
    perDay_ = false;
    WriteStatisticsLine("*", "*");
  }

  void SetPerDay(bool v) { perDay_ = v; }
  const std::string& Text() const { return text_; }

 private:
  // `day` matters in per-day mode only; otherwise from_ and to_ set the range. The years merely
  // choose which yearly files to open, and SumStatisticsFile still tests the day of each record.
  void SumUserStatistics(const std::string& folder, double day) {
    int firstYear, lastYear;
    if (perDay_) {
      firstYear = lastYear = YearOf(day);
    } else {
      firstYear = std::min(YearOf(from_), YearOf(to_));
      lastYear = std::max(YearOf(from_), YearOf(to_));
    }
    SumStatisticsFile(folder + "userstat.dat", day);
    // The yearly files that exist within the years, each once, in year
    // order (a wide range costs one folder listing, not a look per year).
    std::vector<platform::DirEntry> entries;
    platform::ListFolder(StatFolder(folder), "*.dat", entries);
    std::vector<int> years;
    for (const platform::DirEntry& e : entries) {
      if (e.isDir) continue;
      const std::string stem = e.name.substr(0, e.name.size() - 4);
      // Digits only, and at most five of them, so std::stoi can neither throw nor overflow.
      if (stem.empty() || stem.size() > 5 || !std::all_of(stem.begin(), stem.end(), [](char c) {
            return c >= '0' && c <= '9';
          })) {
        continue;
      }
      const int y = std::stoi(stem);
      // The name must be exactly what YearFile would build. "02024.dat" also parses to 2024 and
      // would otherwise have 2024.dat counted a second time.
      if (y >= firstYear && y <= lastYear && std::to_string(y) + ".dat" == e.name) {
        years.push_back(y);
      }
    }
    std::sort(years.begin(), years.end());
    for (int y : years) SumStatisticsFile(YearFile(folder, y), day);
  }

  void SumStatisticsFile(const std::string& fileName, double day) {
    std::string data;
    if (!platform::TryReadWholeFile(fileName, data)) return;
    // Stops before a torn record at the end.
    for (size_t off = 0; off + kUserStatRecordSize <= data.size(); off += kUserStatRecordSize) {
      const platform::RecordView rec(data.data() + off, kUserStatRecordSize);
      const double recDay = std::floor(rec.F64(statoff::kDay));
      const bool counts = perDay_ ? recDay == day
                                  : recDay >= std::floor(from_) && recDay <= std::floor(to_);
      if (!counts) continue;
      for (int i = 0; i < kUserStatCounters; ++i) {
        const uint64_t v = rec.U32(kCounterOffset[i]);
        account_.sums[i] += v;
        grand_.sums[i] += v;
      }
    }
  }

  // Rounds down, after summing. Two accounts with 1,536 bytes each show 1, while their grand total
  // of 3,072 bytes shows 3.
  static uint64_t Shown(int column, uint64_t v) { return kIsAmount[column] ? v / 1024 : v; }

  void AppendStatisticsColumns() {
    for (int i = 0; i < kUserStatCounters; ++i) {
      columns_[i] += std::to_string(Shown(i, account_.sums[i])) + ";";
    }
  }

  static std::string FormatStatisticsDate(double date) {
    // 0 stands for no date and gives an empty value.
    if (date == 0) return std::string();
    int h, n, s, ms;
    platform::DecodeTime(date, h, n, s, ms);
    char t[16];
    std::snprintf(t, sizeof t, " %02d:%02d:%02d", h, n, s);
    return FormatDateYMD(false, date) + t;
  }

  void WriteStatisticsLine(const std::string& domain, const std::string& alias) {
    std::string line = domain + "," + alias;
    for (int i = 0; i < kUserStatCounters; ++i) {
      line += ",";
      // In per-day mode the value is a ready-made list such as "5;0;2;", one entry per day.
      line += perDay_ ? columns_[i] : std::to_string(Shown(i, account_.sums[i]));
    }
    for (double d : account_.dates) line += "," + FormatStatisticsDate(d);
    line += "," + std::to_string(account_.count) + "," + std::to_string(account_.amount / 1024);
    if (form_.commaAfterEachValue) line += ",";
    text_ += line + "\r\n";
  }

  double from_, to_;
  bool perDay_;
  std::vector<std::string> filter_;
  Totals account_, grand_;
  std::array<std::string, kUserStatCounters> columns_;
  std::string text_;
  // Held by reference, so the form must outlive this object.
  const UserStatisticsForm& form_;

 public:
  void Append(std::string_view s) { text_ += s; }
};

// "yyyy/m/d", or empty for day 0. False for a text that is not a date.
bool ParseExportDate(std::string_view text, double& date) {
  const std::string t = core::Trim(text);
  // A result of 0 counts as a failed parse, so an empty text is the one way to get day 0.
  date = t.empty() ? 0 : ParseSlashDate(t);
  return t.empty() || date != 0;
}

}  // namespace

bool ExportUserStatistics(std::string_view from, std::string_view to, std::string_view filter,
                          bool perDay, std::string_view fileName) {
  return ExportUserStatistics(from, to, filter, perDay, fileName, UserStatisticsForm());
}

bool ExportUserStatistics(std::string_view fromText, std::string_view toText,
                          std::string_view filterText, bool perDay, std::string_view fileName,
                          const UserStatisticsForm& form) {
  double from, to;
  // Checked before the file is created, so a bad date leaves an existing export file untouched.
  if (!ParseExportDate(fromText, from) || !ParseExportDate(toText, to)) return false;

  std::vector<std::string> filter;
  const std::string f = core::Trim(filterText);
  // "*" leaves the list empty, which MatchStatisticsFilter takes as accepting everything.
  if (f != "*") {
    core::TStringArray items;
    core::SplitToArray(f, ';', items, true);
    for (std::string item : items) {
      item = platform::AnsiLowerCase(item);
      // "@first.test" becomes the plain domain pattern "first.test"; with the "@" kept it would be
      // split as an address with an empty local part.
      if (!item.empty() && item.front() == '@') item.erase(0, 1);
      filter.push_back(item);  // a bare "@" stays a filter item that matches nothing
    }
  }

  platform::File out;
  if (fileName.empty() || !out.Open(fileName, platform::OpenMode::Create)) return false;

  StatisticsExport ex(from, to, perDay, filter, form);
  ex.Append(std::string(kUserStatHeader) + "\r\n");
  const int32_t domainCount = GetDomainListCount();
  platform::Record ctx(kUserEnumContextSize);
  for (int32_t i = 0; i < domainCount; ++i) {
    const std::string domain = GetDomainNameByIndex(i);
    if (domain.empty() || !ex.MatchStatisticsFilter(domain, "")) continue;
    if (!InitUserEnum(domain, ctx, form.query, 0, 0)) continue;
    // A view into ctx, so it shows the current account after each NextUserEnum, which returns true
    // at the end.
    const platform::RecordView rec = ctx.Slice(enumoff::kRecord, kUserRecordSize);
    while (!NextUserEnum(ctx)) {
      // Needed because form.query can be replaced by one that also finds other account types.
      if (rec.U8(useroff::kAccountType) != kUserAccount) continue;
      const std::string aliases = rec.Text(useroff::kAliasList, kAliasListMax);
      if (!ex.MatchStatisticsFilter(domain, aliases)) continue;
      const std::string mailbox = rec.Text(useroff::kMailboxPath, kMailboxPathMax);
      ex.ReadAccountStatistics(mailbox, domain, aliases, !mailbox.empty());
    }
    DoneUserEnum(ctx);
  }
  // The "-" line shows sums over the whole range even in a per-day export.
  ex.SetPerDay(false);
  // The empty mailbox path leads to the mail folder itself; its message count, size and dates are
  // left at zero.
  if (filter.empty()) ex.ReadAccountStatistics("", "-", "-");
  ex.WriteGrandTotals();

  if (!out.TryWrite(ex.Text())) return false;
  out.Close();
  return true;
}

}  // namespace store
