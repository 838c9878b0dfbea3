/*
 * Queues accounts to be fetched from another mail server, has them downloaded over POP3 or IMAP,
 * and turns a finished download into a local account. Queue records reach the POP3 service through
 * migrate.dat and start or stop commands, while MigrateOneAccount runs one client thread directly
 * and waits for it. CompleteAccountMigration then works in two stages: pass 2 creates the account
 * and moves its mail, another pass only closes the queue record. The queue, the log files and the
 * status record are used under global lock 0. Check the meaning of each bool result, as several
 * functions answer true for failure.
 */
#include <mutex>
#include <chrono>
#include "store/migration.h"

#include <cstring>
#include <vector>

#include "core/address.h"
#include "core/folders.h"
#include "core/lists.h"
#include "core/pipe.h"
#include "core/scramble.h"
#include "core/servicecmd.h"
#include "core/services.h"
#include "core/state.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "core/hosts.h"
#include "store/accounts.h"
#include "store/auth.h"
#include "store/clientthread.h"
#include "store/config.h"
#include "store/defaults.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/imapclient.h"
#include "store/locks.h"
#include "store/logwriter.h"
#include "store/pop3client.h"
#include "store/setting_numbers.h"

namespace store {

namespace {

constexpr uint8_t kGeneralLock = 0;
constexpr uint8_t kPop3Service = 1;

// Two locks divide this state: status is used under the general lock, the two failure fields under
// queryMu. QueryMigrationStatus takes queryMu first and the general lock inside it, so code
// holding the general lock must not wait for queryMu.
struct MigrationState {
  platform::Record status{kMigrationStatusSize};
  // One question to the service at a time; a failed one is remembered a
  // short while, so reading the group of status settings waits once.
  std::mutex queryMu;
  std::chrono::steady_clock::time_point failedAt{};
  bool failedRecently = false;
};

// How long a failed status question stands for the next ones.
constexpr std::chrono::milliseconds kStatusFailureHold{10000};

MigrationState& State() { return core::ModuleState<MigrationState>(); }

// The same call works in both directions: it scrambles a record before a write and makes the
// password plain again after a read. Calling it twice on one buffer therefore undoes it.
void ScramblePassword(uint8_t* record) {
  core::ScrambleBuffer(record + migoff::kPassword, static_cast<int>(kMigratePasswordBytes), 0);
}

// Logins match without regard to case, passwords byte for byte. The password field starts with its
// length byte, so 1 + length bytes are compared and leftovers behind the text do not matter. Both
// records must hold plain passwords.
bool SameAccount(const platform::RecordView& a, const platform::RecordView& b) {
  return platform::AnsiLowerCase(a.Text(migoff::kLogin, kMigrateLoginMax)) ==
             platform::AnsiLowerCase(b.Text(migoff::kLogin, kMigrateLoginMax)) &&
         a.Bytes(migoff::kPassword, kMigratePasswordMax + 1).substr(
             0, 1 + a.U8(migoff::kPassword)) ==
             b.Bytes(migoff::kPassword, kMigratePasswordMax + 1).substr(
                 0, 1 + b.U8(migoff::kPassword));
}

// Every record of migrate.dat, passwords plain; false when it is missing.
bool ReadQueue(std::vector<platform::Record>& records) {
  std::string data;
  if (!platform::ReadWholeFile(MigrateQueueFile(), data)) return false;
  // An incomplete record at the end of the file is ignored. The caller holds the general lock, as
  // none is taken here.
  for (size_t at = 0; at + kMigrateRecordSize <= data.size(); at += kMigrateRecordSize) {
    platform::Record r(kMigrateRecordSize);
    std::memcpy(r.data(), data.data() + at, kMigrateRecordSize);
    ScramblePassword(r.data());
    records.push_back(std::move(r));
  }
  return true;
}

}  // namespace

std::string MigrateQueueFile() { return ConfigFolder() + "migrate.dat"; }
std::string MigrateErrorFile() { return ConfigFolder() + "migrate.err"; }

// Mode 1 appends the record, mode 2 replaces the first record of the same login and password, and
// mode 3 copies that record back into the caller's. True means done; no match answers false. Mode
// 1 does not look for an existing entry, so queuing an account twice gives two records.
bool UpdateMigrateRecord(int mode, platform::RecordView record) {
  if (record.size() < kMigrateRecordSize || record.Text(migoff::kLogin, kMigrateLoginMax).empty())
    return false;
  if (mode < 1 || mode > 3) return false;
  // The global lock and the exclusive file lock are both held until return, so the record count,
  // the search and the write see one state of the file.
  GlobalLockGuard guard(kGeneralLock);
  const std::string path = MigrateQueueFile();
  platform::FileLock lock(path, platform::LockMode::Exclusive);
  platform::File f;
  // Only an append may create the queue; the other modes fail when there is none.
  if (!f.TryOpen(path, mode == 1 ? platform::OpenMode::OpenAlways : platform::OpenMode::ReadWrite))
    return false;
  const int64_t bytes = platform::FileSize(path);
  // Rounding down makes an append overwrite a torn tail: a file of two and a half records gives 2,
  // and the new record starts at the third place.
  const uint64_t count = bytes > 0 ? static_cast<uint64_t>(bytes) / kMigrateRecordSize : 0;
  // Scrambled in a copy, so the caller's record keeps its plain password.
  platform::Record scrambled(kMigrateRecordSize);
  std::memcpy(scrambled.data(), record.data(), kMigrateRecordSize);
  ScramblePassword(scrambled.data());
  if (mode == 1)
    return f.TryWriteAt(count * kMigrateRecordSize, scrambled.data(), kMigrateRecordSize).ok();
  platform::Record r(kMigrateRecordSize);
  for (uint64_t i = 0; i < count; ++i) {
    size_t got = 0;
    if (!f.TryReadAt(i * kMigrateRecordSize, r.data(), kMigrateRecordSize, got) ||
        got != kMigrateRecordSize)
      return false;
    ScramblePassword(r.data());
    if (!SameAccount(r, record)) continue;
    // The whole stored record is replaced, so a field the caller left zero becomes zero in the
    // queue too.
    if (mode == 2) return f.TryWriteAt(i * kMigrateRecordSize, scrambled.data(), kMigrateRecordSize).ok();
    std::memcpy(record.data(), r.data(), kMigrateRecordSize);
    return true;
  }
  return false;
}

namespace {

// "login:password:domain": the login up to the first ":", the domain after
// the last, the password between (a password may hold ":"). With a single
// ":" there is no domain. False without any ":".
bool SplitMigrationLine(std::string_view line, std::string& login, std::string& password,
                        std::string* domain) {
  const size_t first = line.find(':');
  if (first == std::string_view::npos) return false;
  const size_t last = line.rfind(':');
  login = core::Trim(line.substr(0, first));
  if (last == first) {
    password = core::Trim(line.substr(first + 1));
    if (domain) domain->clear();
    return true;
  }
  // For "joe:a:b:dom" first is 3 and last is 7, so three characters from position 4 give the
  // password "a:b".
  password = core::Trim(line.substr(first + 1, last - first - 1));
  if (domain) *domain = core::Trim(line.substr(last + 1));
  return true;
}

}  // namespace

// Answers true when the line was not queued and false when it was. A line needs two colons, as the
// domain is required here.
bool ParseMigrationLine(std::string_view line) {
  const size_t first = line.find(':');
  const size_t last = line.rfind(':');
  if (first == std::string_view::npos || last == first) return true;
  std::string login, password, domain;
  SplitMigrationLine(line, login, password, &domain);
  // A domain part that holds "@" is taken as the complete target address; otherwise the login is
  // put in front of it.
  std::string target = domain.find('@') == std::string::npos ? login + "@" + domain : domain;
  if (login.empty() || login.size() > kMigrateLoginMax || password.size() > kMigratePasswordMax ||
      target.size() > kMigrateTargetMax)
    return true;
  platform::Record r(kMigrateRecordSize);
  r.SetText(migoff::kLogin, kMigrateLoginMax, login);
  r.SetText(migoff::kPassword, kMigratePasswordMax, password);
  r.SetU8(migoff::kProtocol, ConfigInt(setting::kMigrationSourceProtocol) == 2 ? 1 : 0);
  r.SetU8(migoff::kState, 1);
  r.SetText(migoff::kTarget, kMigrateTargetMax, target);
  return !UpdateMigrateRecord(1, r);
}

bool QueueMigrationAccounts(bool single, std::string_view user, std::string_view pass,
                            std::string_view domain, std::string_view bulkFile) {
  if (single) {
    // Joined and split again, so a single account passes the same checks as a line of the bulk
    // file. A ":" in the password survives, one in the user name or domain does not.
    ParseMigrationLine(std::string(user) + ":" + std::string(pass) + ":" + std::string(domain));
  } else {
    std::string text;
    if (platform::ReadWholeFile(bulkFile, text)) {
      for (std::string_view raw : core::SplitLines(text)) {
        const std::string line = core::Trim(raw);
        if (!line.empty()) ParseMigrationLine(line);
      }
    }
  }
  // Posted even when no line was accepted; the result is true in that case too.
  core::PostServiceCommand(kPop3Service, kMigrationCommand, kMigrationStart, 0);
  return true;
}

// Answers 1 when a record is in state 0, 2 when all are in state 2 (also for an empty or missing
// queue), and 0 otherwise. The stop is posted before the queue is read, and only the 0 case posts
// a new start.
int FinishMigration() {
  core::PostServiceCommand(kPop3Service, kMigrationCommand, kMigrationStop, 0);
  std::vector<platform::Record> records;
  {
    GlobalLockGuard guard(kGeneralLock);
    ReadQueue(records);
  }
  bool pending = false, allFinished = true;
  for (const platform::Record& r : records) {
    if (r.U8(migoff::kState) == 0) pending = true;
    if (r.U8(migoff::kState) != 2) allFinished = false;
  }
  if (pending) return 1;
  if (allFinished) return 2;
  core::PostServiceCommand(kPop3Service, kMigrationCommand, kMigrationStart, 0);
  return 0;
}

// False leaves the caller's status zeroed, whether migration is off, the service did not answer or
// a recent failure still stands. A good answer is not reused: the next call asks again.
bool QueryMigrationStatus(platform::RecordView status) {
  status.Zero();
  if (!ConfigFlag(setting::kMigrationOn)) return false;
  MigrationState& st = State();
  // Held during the whole exchange, so callers queue up here; after a failure those behind see it
  // and return at once instead of waiting in turn.
  std::lock_guard<std::mutex> asking(st.queryMu);
  if (st.failedRecently && std::chrono::steady_clock::now() - st.failedAt < kStatusFailureHold) return false;
  st.failedRecently = true;  // until the question below is answered
  st.failedAt = std::chrono::steady_clock::now();
  const auto failed = [&] {
    // The time is set again at the end of the attempt, so a slow failure does not use up the hold
    // while it is still running.
    st.failedAt = std::chrono::steady_clock::now();
    return false;
  };
  try {
    core::TPipeClient pipe(core::GetServiceName(kPop3Service));
    if (!pipe.Connected()) return failed();
    const int32_t code = core::kRequestMigrationStatus;
    uint8_t request[4];
    // The request code goes out lowest byte first, whatever the byte order of this machine: 0x0102
    // is sent as 02 01 00 00.
    for (int i = 0; i < 4; ++i) request[i] = static_cast<uint8_t>(static_cast<uint32_t>(code) >> (8 * i));
    uint32_t written = 0;
    if (!pipe.Write(request, 4, written) || written != 4) return failed();
    std::string reply;
    if (!pipe.ReadString(reply, core::kMaxReplyRead) || reply.empty()) return failed();
    st.failedRecently = false;
    // Limited by the reply, the caller's view and the record, so neither copy overruns. A shorter
    // reply leaves the rest zero.
    const size_t n = std::min(reply.size(), std::min(status.size(), kMigrationStatusSize));
    std::memcpy(status.data(), reply.data(), n);
    // Taken only after the pipe exchange, so a slow service does not hold up other users of the
    // general lock.
    GlobalLockGuard guard(kGeneralLock);
    State().status.Zero();
    std::memcpy(State().status.data(), reply.data(), std::min(reply.size(), kMigrationStatusSize));
    return true;
  } catch (...) {  // the pipe to the other service
    return failed();
  }
}

void AddMigratedMessage() {
  GlobalLockGuard guard(kGeneralLock);
  State().status.SetI32(4, State().status.I32(4) + 1);
}

platform::Record MigrationStatusCopy() {
  GlobalLockGuard guard(kGeneralLock);
  return State().status;
}

bool WriteMigrationLog(uint32_t threadId, std::string_view text) {
  const std::string file = core::Trim(ConfigText(setting::kMigrationLogFile));
  if (file.empty()) return false;
  // Only the first line of the text is logged, which keeps one entry per line. Thread 4779 is
  // written as "[000012AB]".
  std::string line(text.substr(0, text.find('\n')));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  line = "[" + ThreadIdHex(threadId, 8) + "] " + core::RFC822DateNow() + " " + line + "\r\n";
  GlobalLockGuard guard(kGeneralLock);
  return platform::TryAppendToFile(file, line).ok();
}

bool AppendMigrationError(std::string_view text) {
  GlobalLockGuard guard(kGeneralLock);
  return platform::TryAppendToFile(MigrateErrorFile(), std::string(text) + "\r\n").ok();
}

// True means that at least one account failed or the bulk file could not be read. A line without
// ":" is skipped and does not count as a failure.
bool MigrateAccountsNow(bool single, std::string_view user, std::string_view pass,
                        std::string_view bulkFile) {
  if (single) return MigrateAccountByLogin(user, pass);
  std::string text;
  if (!platform::ReadWholeFile(bulkFile, text)) return true;
  bool failed = false;
  for (std::string_view line : core::SplitLines(text)) {
    std::string login, password;
    if (!SplitMigrationLine(line, login, password, nullptr)) continue;
    // The call stands first so that it runs for each account; with failed in front, the first
    // failure would skip the rest.
    failed = MigrateAccountByLogin(login, password) || failed;
  }
  return failed;
}

// Turns the result round: MigrateOneAccount answers true for success, this function true for
// failure, and an exception counts as failure.
bool MigrateAccountByLogin(std::string_view login, std::string_view password) {
  try {
    return !MigrateOneAccount(login.substr(0, 255), password.substr(0, 255),
                              ConfigInt(setting::kMigrationSourceProtocol) == 2,
                              GetLocalServerAddress());
  } catch (...) {  // the migration source is a peer
    return true;
  }
}

bool MigrateOneAccount(std::string_view login, std::string_view password, bool imap,
                       std::string_view server) {
  if (login.empty() || password.empty()) return false;
  ClientThreadParams params;
  // 143 and 110 are the standard IMAP and POP3 ports.
  core::SplitHostPort(server, imap ? 143 : 110, params.ip, params.hostName, params.port);
  params.remote.SetText(raoff::kLogin, 127, login);
  params.remote.SetText(raoff::kPassword, 127, password);
  params.remote.SetU8(raoff::kUseIMAP, imap ? 1 : 0);
  params.remote.SetU8(raoff::kTLSMode, 2);
  params.tlsMode = 2;
  params.runMode = 1;
  TThreadClientSocket* thread = nullptr;
  {
    GlobalLockGuard guard(kGeneralLock);
    if (imap) thread = TIMAPClientThread::Create(std::move(params));
    else thread = TPOP3ClientThread::Create(std::move(params));
  }
  if (!thread) return false;
  // Waits outside the general lock: other threads need it for the status and the queue, and would
  // stand still for the whole download. The thread object belongs to this function and is deleted
  // only after it has ended.
  const int result = thread->WaitFor();
  delete thread;
  return result != 0;
}

namespace {

void AddToStatus(std::initializer_list<size_t> offsets, bool stamp) {
  GlobalLockGuard guard(kGeneralLock);
  platform::Record& st = State().status;
  for (size_t off : offsets) st.SetI32(off, st.I32(off) + 1);
  if (stamp) st.SetF64(32, platform::Now());
}

// The download folder of a connection, "\"-terminated ("" when none).
std::string DownloadRoot(const TPOP3ClientConnection& c) {
  // An empty setting must stay empty. Put under the mail folder like a relative path, it could
  // name that folder itself, which the caller would then empty and delete.
  if (core::Trim(c.downloadFolder).empty()) return "";
  std::string path = core::AdjustTrailingBackslash(c.downloadFolder, true, true);
  if (!core::IsAbsolutePath(path)) path = GetFolderSettings()->mailFolder + path;
  return path;
}

// Looks through all levels; subfolders without files do not count, so an emptied tree answers
// false.
bool FolderHasFiles(const std::string& folder) {
  std::vector<platform::DirEntry> entries;
  if (!platform::ListFolder(folder, "*", entries)) return false;
  for (const platform::DirEntry& e : entries) {
    if (!e.isDir) return true;
    if (FolderHasFiles(folder + e.name + "\\")) return true;
  }
  return false;
}

}  // namespace

// Answers true only when the account was created. Pass 2 works out domain and alias, writes the
// account and moves the mail; another pass marks the record as state 2, deletes the work file and
// answers false.
bool CompleteAccountMigration(TPOP3ClientConnection& connection, int pass) {
  std::string login = core::Trim(connection.remote.Text(raoff::kLogin, 127));
  if (login.empty()) return false;
  const bool imapSource = connection.remote.U8(raoff::kUseIMAP) != 0;
  platform::Record rec(kMigrateRecordSize);
  rec.SetText(migoff::kLogin, kMigrateLoginMax, login);
  const std::string password = connection.remote.Text(raoff::kPassword, 127);
  rec.SetText(migoff::kPassword, kMigratePasswordMax, password);
  rec.SetU8(migoff::kProtocol, imapSource ? 1 : 0);
  const bool first = pass == 2;
  std::string domain, alias;
  if (first) {
    // Mode 2 drops the alias and domain of the connection, so both are derived below. This changes
    // the caller's object, not a copy.
    if (ConfigInt(setting::kMigrationAliasMode) == 2) {
      connection.alias.clear();
      connection.domain.clear();
    }
    domain = connection.domain;
    alias = connection.alias;
    // A login "joe@dom" is split here into domain "dom" and login "joe", and the short login goes
    // on to the record and the mailbox name.
    if (ConfigFlag(setting::kLoginWithFullAddress)) {
      if (ConfigFlag(setting::kNormaliseLoginSeparators)) login = NormalizeLoginSeparators(login);
      const size_t at = login.find('@');
      if (at != std::string::npos) {
        domain = login.substr(at + 1);
        login = core::Trim(login.substr(0, at));
        rec.SetText(migoff::kLogin, kMigrateLoginMax, login);
      }
    }
    // The IP is known only to the stored queue record, so it is read before the mode 2 write below
    // replaces that record. A domain found this way wins over the one from the login or the
    // connection.
    if (ConfigFlag(setting::kMigrationOption)) {
      platform::Record queued(rec);
      int32_t index = -1;
      if (UpdateMigrateRecord(3, queued) &&
          FindDomainByBoundIP(queued.Text(migoff::kIP, kMigrateIPMax), index) && index >= 0)
        domain = GetDomainNameByIndex(index);
    }
    // Last resort: the first domain of the list.
    if (domain.empty()) domain = GetDomainNameByIndex(0);
    if (alias.empty() || ConfigInt(setting::kMigrationAliasMode) == 0)
      alias = core::Trim(login.substr(0, login.find('@')));
    if (!alias.empty() && alias.back() == ';') alias.pop_back();
  }
  std::string target;
  if (first) {
    rec.SetU8(migoff::kState, 1);
    target = core::FirstListItem(alias) + "@" + domain;
  } else {
    rec.SetU8(migoff::kState, 2);
    target = connection.remote.Text(raoff::kRecipients, 191).substr(0, kMigrateTargetMax);
  }
  rec.SetText(migoff::kTarget, kMigrateTargetMax, target);
  // The result is not checked, since an account started through MigrateAccountByLogin needs no
  // queue record.
  UpdateMigrateRecord(2, rec);
  const uint32_t thread = platform::CurrentThreadId();
  const std::string count = std::to_string(connection.migratedMessages);
  WriteMigrationLog(thread, first ? "'" + target + "' migrated, " + count + " messages"
                                  : "'" + target + "' migration finished, " + count +
                                        " additional messages");
  const std::string uidlName = core::Trim(connection.remote.Text(raoff::kWorkFile, 255));
  const std::string uidlFile = uidlName.empty() ? "" : ExpandConfigPath(uidlName, ConfigFolder());
  if (!first) {
    if (!uidlFile.empty()) platform::DeleteFile(uidlFile);
    return false;
  }
  const std::string download = DownloadRoot(connection);

  platform::Record user(kUserRecordSize);
  // Defaults come first, so the values set below replace them and not the other way round.
  if (ConfigFlag(setting::kApplyDefaultIni)) ApplyDefaultsIni(DefaultsMode::Account, domain, user);
  user.SetU8(useroff::kAccountType, kUserAccount);
  user.SetText(useroff::kAliasList, kAliasListMax, alias);
  std::string name = core::FirstListItem(alias).substr(0, kNameAndCommentMax);
  if (!name.empty()) name[0] = platform::AnsiUpperChar(name[0]);
  user.SetText(useroff::kNameAndComment, kNameAndCommentMax, name);
  user.SetText(useroff::kPassword, kPasswordMax, password);
  user.SetText(useroff::kMailboxName, kMailboxNameMax, login);
  // Cut to the field size before use, so the folder created below is the one the stored path
  // names.
  const std::string mailboxPath =
      BuildMailboxPath(domain, alias, GetDomainMailboxBase(domain)).substr(0, kMailboxPathMax);
  user.SetText(useroff::kMailboxPath, kMailboxPathMax, mailboxPath);
  if (imapSource) user.SetU8(useroff::kMailboxType, 1);

  // On a conflict nothing is moved or deleted: the messages stay in the download folder, and the
  // error file says where.
  if (!CheckNewAlias(domain, alias)) {
    AddToStatus({16}, false);
    const std::string line = "Error, '" + target + "' cannot be created, alias or mailbox violation";
    WriteMigrationLog(thread, line);
    AppendMigrationError(line + "\r\nYou have to create and trim this account manually.\r\n"
                                "Downloaded messages for the account can be found in " +
                         download);
    return false;
  }
  int32_t index = -1;
  AccountWriteOptions options;
  options.newAliasesFree = true;  // checked again under the lock of the append
  if (!WriteAccount(domain, user, index, "migration", options)) return false;
  // Counted only after the account was written, so a failed write does not show as a migrated
  // account.
  AddToStatus({0, 8, 12}, true);
  const std::string mailbox = GetMailboxFolder(mailboxPath);
  core::EnsureDirectory(mailbox);
  if (!uidlFile.empty() && platform::IsFile(uidlFile))
    platform::MoveFile(uidlFile, mailbox + "migrateuidl.dat", true);

  if (!download.empty() && platform::IsDirectory(download)) {
    // An IMAP download is taken over as a whole folder tree. A POP3 download is a flat set of
    // "*p.tmp" files, each of which gets a new unique name in the mailbox.
    if (imapSource) {
      core::CopyDirectoryTree(download, mailbox, "", true, true);
    } else {
      std::vector<platform::DirEntry> files;
      platform::ListFolder(download, "*p.tmp", files);
      for (const platform::DirEntry& f : files) {
        if (f.isDir) continue;
        const std::string name2 = MakeUniqueFileName(mailbox, ".tmp", false);
        // A move across file systems copies and deletes.
        if (name2.empty() || !platform::MoveFile(download + f.name, name2, true))
          platform::DeleteFile(name2);
      }
      // For a POP3 source type 1 can only come from the defaults, as the code above sets it for
      // IMAP alone. The hook is optional and runs after the moves, when the files are in the
      // mailbox.
      if (user.U8(useroff::kMailboxType) == 1 && AccountHooks().convertMailbox)
        AccountHooks().convertMailbox(mailboxPath, false, false, true);
    }
    // The folder goes only once every message left it.
    if (FolderHasFiles(download)) {
      AppendMigrationError("Messages of '" + target + "' could not be moved; they remain in " +
                           download);
    } else {
      core::DeleteDirectoryTree(download, "", true);
    }
  }
  return true;
}

}  // namespace store
