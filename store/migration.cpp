#include "store/migration.h"

#include <cstring>
#include <vector>

#include "core/address.h"
#include "core/pipe.h"
#include "core/records.h"
#include "core/servicecmd.h"
#include "core/services.h"
#include "core/state.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "store/config.h"
#include "store/locks.h"
#include "store/logwriter.h"

namespace store {

namespace setting {
constexpr int kMigrationOn = 365;
constexpr int kMigrationLogFile = 368;
constexpr int kMigrationSourceProtocol = 373;
}  // namespace setting

namespace {

constexpr uint8_t kGeneralLock = 0;
constexpr uint8_t kPop3Service = 1;

struct MigrationState {
  platform::Record status{kMigrationStatusSize};
};

MigrationState& State() { return core::ModuleState<MigrationState>(); }

void ScramblePassword(uint8_t* record) {
  core::ScrambleBuffer(record + migoff::kPassword, static_cast<int>(kMigratePasswordBytes), 0);
}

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

bool UpdateMigrateRecord(int mode, platform::RecordView record) {
  if (record.size() < kMigrateRecordSize || record.Text(migoff::kLogin, kMigrateLoginMax).empty())
    return false;
  if (mode < 1 || mode > 3) return false;
  GlobalLockGuard guard(kGeneralLock);
  const std::string path = MigrateQueueFile();
  platform::FileLock lock(path, platform::LockMode::Exclusive);
  platform::File f;
  if (!f.Open(path, mode == 1 ? platform::OpenMode::OpenAlways : platform::OpenMode::ReadWrite))
    return false;
  bool done = false;
  try {
    const uint64_t count = f.Size() / kMigrateRecordSize;
    platform::Record scrambled(kMigrateRecordSize);
    std::memcpy(scrambled.data(), record.data(), kMigrateRecordSize);
    ScramblePassword(scrambled.data());
    if (mode == 1) {
      f.WriteAt(count * kMigrateRecordSize, scrambled.data(), kMigrateRecordSize);
      return true;
    }
    platform::Record r(kMigrateRecordSize);
    for (uint64_t i = 0; i < count; ++i) {
      if (f.ReadAt(i * kMigrateRecordSize, r.data(), kMigrateRecordSize) != kMigrateRecordSize)
        break;
      ScramblePassword(r.data());
      if (!SameAccount(r, record)) continue;
      if (mode == 2) {
        f.WriteAt(i * kMigrateRecordSize, scrambled.data(), kMigrateRecordSize);
      } else {
        std::memcpy(record.data(), r.data(), kMigrateRecordSize);
      }
      done = true;
      break;
    }
  } catch (const platform::FileError&) {
  }
  return done;
}

bool ParseMigrationLine(std::string_view line) {
  const size_t first = line.find(':');
  const size_t last = line.rfind(':');
  if (first == std::string_view::npos || last == first) return true;
  const std::string login = core::Trim(line.substr(0, first));
  const std::string password = core::Trim(line.substr(first + 1, last - first - 1));
  const std::string domain = core::Trim(line.substr(last + 1));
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
  core::PostServiceCommand(kPop3Service, kMigrationCommand, kMigrationStart, 0);
  return true;
}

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

bool QueryMigrationStatus(platform::RecordView status) {
  status.Zero();
  if (!ConfigFlag(setting::kMigrationOn)) return false;
  try {
    core::TPipeClient pipe(core::GetServiceName(kPop3Service));
    if (!pipe.Connected()) return false;
    const int32_t code = core::kRequestMigrationStatus;
    uint8_t request[4];
    for (int i = 0; i < 4; ++i) request[i] = static_cast<uint8_t>(static_cast<uint32_t>(code) >> (8 * i));
    uint32_t written = 0;
    if (!pipe.Write(request, 4, written) || written != 4) return false;
    std::string reply;
    if (!pipe.ReadString(reply, core::kMaxReplyRead) || reply.empty()) return false;
    const size_t n = std::min(reply.size(), std::min(status.size(), kMigrationStatusSize));
    std::memcpy(status.data(), reply.data(), n);
    GlobalLockGuard guard(kGeneralLock);
    State().status.Zero();
    std::memcpy(State().status.data(), reply.data(), std::min(reply.size(), kMigrationStatusSize));
    return true;
  } catch (...) {
    return false;
  }
}

platform::Record MigrationStatusCopy() {
  GlobalLockGuard guard(kGeneralLock);
  return State().status;
}

bool WriteMigrationLog(uint32_t threadId, std::string_view text) {
  const std::string file = core::Trim(ConfigText(setting::kMigrationLogFile));
  if (file.empty()) return false;
  std::string line(text.substr(0, text.find('\n')));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  line = "[" + ThreadIdHex(threadId, 8) + "] " + core::RFC822DateNow() + " " + line + "\r\n";
  GlobalLockGuard guard(kGeneralLock);
  try {
    return platform::AppendToFile(file, line);
  } catch (const platform::FileError&) {
    return false;
  }
}

bool AppendMigrationError(std::string_view text) {
  GlobalLockGuard guard(kGeneralLock);
  try {
    return platform::AppendToFile(MigrateErrorFile(), std::string(text) + "\r\n");
  } catch (const platform::FileError&) {
    return false;
  }
}

}  // namespace store
