// Daily message statistics of each account mailbox and their export as a
// comma-separated text file.
//
// <mailbox folder>userstat.dat holds one 32-byte record per day of the
// current year, in date order; the records of earlier years live in
// <mailbox folder>~stat\<year>.dat. Message delivery adds to today's record
// after each message (AddUserStatistics); the export sums the records of a
// date range per account (ExportUserStatistics).
//
// The stored counters are unsigned 32-bit values: an addition that would
// pass 4,294,967,295 stops there instead of wrapping to a small number. The
// export sums them in 64 bits.
//
// When a new year begins, the records of userstat.dat are moved to the
// yearly file of their year; a yearly file that already exists receives
// them at its end. Records that cannot be moved stay in userstat.dat, which
// then keeps growing, so no day is ever lost (the export reads userstat.dat
// for every range and keeps only the days inside it).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/record.h"

namespace store {

constexpr size_t kUserStatRecordSize = 32;
namespace statoff {
constexpr size_t kDay = 0;            // double, whole days
constexpr size_t kReceived = 8;       // uint32 each from here
constexpr size_t kSent = 12;
constexpr size_t kSentOut = 16;
constexpr size_t kReceivedBytes = 20;
constexpr size_t kSentBytes = 24;
constexpr size_t kSentOutBytes = 28;
}  // namespace statoff
constexpr int kUserStatCounters = 6;  // the counters at 8, 12, ..., 28

constexpr const char* kUserStatHeader =
    "[Domain],[Alias],[Received Messages],[Received Amount],[Sent Messages],[Sent Amount],"
    "[Sent Out Messages],[Sent Out Amount],[Last Sent],[Last Received],[Last Login],"
    "[Messages Count],[Messages Amount]";

// Adds the six counters of `increment` (a 32-byte record; its day is not
// used) to today's record of the account's userstat.dat. Nothing happens for
// an account without a mailbox path or whose mailbox folder is missing.
void AddUserStatistics(const platform::RecordView& account, const platform::RecordView& increment);

// Writes the export file: a header line, one line per user account of every
// domain the filter accepts, without a filter a "-" line for the statistics
// files of the mail folder itself, and a "*" line of grand totals. From and
// To are "yyyy/m/d" texts (empty: day 0). Filter: ";" list of domain
// patterns ("@" + pattern or a bare pattern) and "local@domainpattern"
// items; "*" or empty selects every account. perDay writes each counter as
// one value per day, each followed by ";". False when a date text is not a
// date or the file could not be created or written.
bool ExportUserStatistics(std::string_view from, std::string_view to, std::string_view filter,
                          bool perDay, std::string_view fileName);

// The parts of the export an older form of it replaces: the query the
// accounts are enumerated with (accounts of another type are skipped
// either way), a "," after every value of a line (the line then ends in
// one), and the folder sum of a mailbox (empty: GetFolderSize, which may
// answer from the folder's size.dat), and the mailbox folder of a mail
// path (empty: GetMailboxFolder).
struct UserStatisticsForm {
  std::string_view query = "U_Type = 0";
  bool commaAfterEachValue = false;
  std::function<void(const std::string& folder, int64_t& size, int64_t& count)> folderSize;
  std::function<std::string(const std::string& mailboxPath)> mailboxFolder;
};
bool ExportUserStatistics(std::string_view from, std::string_view to, std::string_view filter,
                          bool perDay, std::string_view fileName, const UserStatisticsForm& form);

}  // namespace store
