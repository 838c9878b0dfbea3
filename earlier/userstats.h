// The earlier build's user statistics export: the current export
// (store/userstats.h) with the earlier form's leaves: accounts enumerated
// without a query (accounts of another type are still skipped), a ","
// after every value of a line, mailbox folders by the earlier
// GetMailboxFolder (earlier/storeops.h) and mailbox sizes summed by SumFolderFiles,
// which keeps no size cache.
#pragma once
#include <cstdint>
#include <string_view>

#include "platform/datetime.h"

namespace earlier {

// Adds up, through every subfolder, the size and number of the files named
// with ".imap" or ".tmp" (every file when allFiles), and lowers oldest to
// the earliest file time met (oldest 0 counts as unset).
void SumFolderFiles(std::string_view folder, int64_t& size, int64_t& count, bool allFiles,
                    platform::DateTime& oldest);

bool ExportUserStatistics(std::string_view from, std::string_view to, std::string_view filter,
                          bool perDay, std::string_view fileName);

// Flat export: 0, -1 failed, -3 no output file, -5 not initialised.
int32_t GetUserStat(const char* from, const char* to, const char* filter, const char* outputFile);

}  // namespace earlier
