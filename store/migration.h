// Mailbox migration from an older mail server into local accounts.
//
// <config>migrate.dat queues the accounts to migrate: 256-byte
// TMigrateRecord records, no header, only the 48 password bytes scrambled
// (ScrambleBuffer from key position 0). The POP3 service migrates them
// (command 1536: wParam 2 start, 1 stop) with the client threads of
// store/imapclient.h and store/pop3client.h, which call
// CompleteAccountMigration when a migration pass ends.
//
// Locks: migrate.dat, migrate.err, the migration log and the status
// counters change under global lock 0; migrate.dat also under its
// cross-process file lock.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/record.h"

namespace store {

class TPOP3ClientConnection;

constexpr size_t kMigrateRecordSize = 256;
namespace migoff {
constexpr size_t kLogin = 0;       // text 63
constexpr size_t kPassword = 64;   // text 47 in 48 bytes (scrambled in the file)
constexpr size_t kIP = 112;        // text 14
constexpr size_t kProtocol = 127;  // 1 IMAP, 0 POP3
constexpr size_t kState = 128;     // 0 pending, 1 queued / first pass done, 2 finished
constexpr size_t kTarget = 129;    // text 126: alias "@" domain
}  // namespace migoff
constexpr size_t kMigrateLoginMax = 63;
constexpr size_t kMigratePasswordMax = 47;
constexpr size_t kMigrateIPMax = 14;
constexpr size_t kMigrateTargetMax = 126;
constexpr size_t kMigratePasswordBytes = 48;

// The migration statistics of the POP3 service (40 bytes): int32 counters
// at 0, 4, 8, 12 and 16 (settings 375-379), date-times at 24 and 32
// (settings 380, 381).
constexpr size_t kMigrationStatusSize = 40;

// The service command of migration and its wParam values.
constexpr int32_t kMigrationCommand = 1536;
constexpr int32_t kMigrationStart = 2;
constexpr int32_t kMigrationStop = 1;

// <config>migrate.dat, <config>migrate.err
std::string MigrateQueueFile();
std::string MigrateErrorFile();

// Mode 1 appends the record (file created when missing); mode 2 rewrites
// and mode 3 reads back the first record whose login matches in any case
// and whose password matches exactly. False when the record's login is
// empty, nothing was found, or the file could not be used. The caller's
// record keeps its plain password.
bool UpdateMigrateRecord(int mode, platform::RecordView record);

// "login:password:domain" -> one queued record (state 1). The login is the
// text before the first ":", the domain after the last, the password what
// lies between (it may hold ":"). A domain without "@" gives the target
// login@domain. True when the line could NOT be queued: fewer than three
// fields, an empty login, a field longer than its record field (63, 47,
// 126), or a write failure.
bool ParseMigrationLine(std::string_view line);

// Queues one account or every non-empty line of the bulk file, then tells
// the POP3 service to start migrating. Always true.
bool QueueMigrationAccounts(bool single, std::string_view user, std::string_view pass,
                            std::string_view domain, std::string_view bulkFile);

// Stops the service's migration; 1 when a record is pending (state 0), 2
// when every record is finished (an empty or missing queue too), else 0
// after starting the service's migration again.
int FinishMigration();

// One awaited login per account at the local server; true when any failed
// (a bulk file that cannot be opened counts as failure).
bool MigrateAccountsNow(bool single, std::string_view user, std::string_view pass,
                        std::string_view bulkFile);
// True when the login failed.
bool MigrateAccountByLogin(std::string_view login, std::string_view password);
// Runs one client thread in run mode 1 to its end against the server
// ("host[:port]", "[v6]:port"); true when it logged in.
bool MigrateOneAccount(std::string_view login, std::string_view password, bool imap,
                       std::string_view server);

// Called by a client thread when a migration pass ends (pass 2 first, 3
// final). True when an account was written.
bool CompleteAccountMigration(TPOP3ClientConnection& connection, int pass);

// Asks the POP3 service (request 4100) for its statistics when migration
// is on (setting 365); the reply (at most 40 bytes) goes into status (40
// bytes, zeroed first) and into this process's copy. True when it answered.
bool QueryMigrationStatus(platform::RecordView status);
// Delivery counts each message of a first migration pass here (offset 4).
void AddMigratedMessage();
// This process's copy of the statistics (40 bytes).
platform::Record MigrationStatusCopy();

// One line "[TTTTTTTT] <RFC 822 date> text" (text cut before its first line
// feed) appended to the migration log of setting 368; false when the
// setting is blank or the line could not be written.
bool WriteMigrationLog(uint32_t threadId, std::string_view text);
// The text and CR LF appended to migrate.err.
bool AppendMigrationError(std::string_view text);

}  // namespace store
