#include "delivery/mailinglist.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/address.h"
#include "core/codecs.h"
#include "core/hosts.h"
#include "core/lists.h"
#include "core/mime.h"
#include "core/servertexts.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/templates.h"
#include "db/dbapi.h"
#include "delivery/digest.h"
#include "delivery/driver.h"
#include "delivery/headers.h"
#include "delivery/hooks.h"
#include "delivery/listfiles.h"
#include "delivery/mailbox.h"
#include "delivery/members.h"
#include "delivery/properties.h"
#include "delivery/responder.h"
#include "delivery/rewrite.h"
#include "delivery/settings.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/dblayer.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/groups.h"
#include "store/locks.h"

namespace delivery {

namespace {

namespace a = store::accountprop;
constexpr uint8_t kListLock = 2;
constexpr uint8_t kGeneralLock = 0;

// List account settings.
constexpr int kNameAndComment = 2;
constexpr int kOwners = 112;
constexpr int kOwnerCopy = 113;
constexpr int kDigest = 114;
constexpr int kMemberText = 115;  // raw: the field's whole text
constexpr int kSenderGetsCopy = 117;
constexpr int kMemberSource = 119;
constexpr int kHeaderPair = 120;
constexpr int kFooterPair = 121;
constexpr int kModeration = 122;
constexpr int kModerationPassword = 123;
constexpr int kSizeLimitOn = 125;
constexpr int kSizeLimitKb = 126;
constexpr int kListSenderMode = 127;
constexpr int kListSenderValues = 128;
constexpr int kMembersOnly = 130;
constexpr int kSenderHeaderMode = 131;
constexpr int kSwapHeaders = 132;
constexpr int kSubjectAndHeaders = 133;  // raw
constexpr int kExpandWholeMessage = 139;
constexpr int kCopySender = 140;
constexpr int kOneCopyPerMember = 141;
constexpr int kRecordDeadAddresses = 144;
constexpr int kPerMinute = 145;
constexpr int kPersonalise = 146;  // the bit of value 1 of the option byte
constexpr int kDefaultRights = 155;

const store::UserField& Field(int number) { return *store::FindUserField(number); }
std::string Text(const platform::RecordView& r, int number) {
  const store::UserField& f = Field(number);
  return r.Text(f.field.offset, f.field.size);
}
uint8_t Byte(const platform::RecordView& r, int number) { return r.U8(Field(number).field.offset); }
uint32_t U32(const platform::RecordView& r, int number) { return r.U32(Field(number).field.offset); }
bool Bit(const platform::RecordView& r, int number) {
  const store::UserField& f = Field(number);
  return (r.U8(f.field.offset) >> f.field.size) & 1;
}
uint8_t HoldByte(const platform::RecordView& r) { return r.U8(Field(kModeration).offset2); }

std::string Lower(std::string_view s) { return platform::AnsiLowerCase(s); }

std::string DecodedHeader(const std::string& file, std::string_view name) {
  return core::DecodeMimeWords(core::GetHeaderValue(file, name), false);
}

// A header "set": replaced when present, added when missing.
void SetHeader(TSMTPConnection& c, std::string_view name, const std::string& value) {
  SetContextHeader(c, name, value, true, true);
}

bool CopyToTemp(const std::string& source, std::string& copy) {
  copy = NewTempFile();
  if (copy.empty()) return false;
  if (!platform::CopyFile(source, copy, false)) {
    platform::DeleteFile(copy);
    copy.clear();
    return false;
  }
  return true;
}

// Whether the header block holds a header of that name (lower case, with
// the colon).
bool HasHeaderLine(const std::string& file, const std::string& name) {
  std::string block;
  if (!core::ReadHeaderBlock(file, block)) return false;
  const std::string lower = "\n" + Lower(block);
  return lower.find("\n" + name) != std::string::npos;
}

bool HasUnsafeNameCharacters(const std::string& name) {
  return name.empty() || name.find_first_of("\\/:") != std::string::npos ||
         name.find("..") != std::string::npos;
}

// The name the hold step gives a held message (MakeUniqueFileName in the
// list folder): an instance suffix without path characters or wildcards,
// 14 digits of local time, a 4-digit counter, ".tmp". The day's digest text
// (yyyymmdd.tmp) and every other file of the folder have other names.
bool HasHeldMessageName(const std::string& name) {
  constexpr size_t kDigits = 18;
  const std::string ext = ".tmp";
  if (HasUnsafeNameCharacters(name) || name.find_first_of("*?<>|\"") != std::string::npos ||
      name.size() < kDigits + ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
    return false;
  const size_t digits = name.size() - ext.size() - kDigits;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(digits), name.end() - static_cast<std::ptrdiff_t>(ext.size()),
                     [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Whether `name` is a message the hold step wrote into the list folder: its
// name has that form and it is a file of the folder itself, not a link
// (which could lead anywhere) and not a folder.
bool IsHeldMessage(const std::string& folder, const std::string& name) {
  if (!HasHeldMessageName(name)) return false;
  std::vector<platform::DirEntry> entries;
  if (!platform::ListFolder(folder, name, entries)) return false;
  return std::any_of(entries.begin(), entries.end(), [&](const platform::DirEntry& e) {
    return e.name == name && !e.isDir && !e.isLink;
  });
}

// ---- the fan-out threads the library knows ----

struct FanOut;

// A held message being released: its file in the list folder and the
// claim on it (a lock on the file's own open file, which the fan-out holds
// until it has reached every member; the kernel drops it with a killed
// process, so the message is then still held and can be released again).
struct HeldRelease {
  std::string file;
  platform::File claim;
};

struct FanOutRegistry {
  std::mutex mu;
  std::condition_variable cv;
  std::list<std::thread> threads;
  std::unordered_set<std::thread::id> finished;
  size_t running = 0;
  std::atomic<bool> stopping{false};

  ~FanOutRegistry() { StopAll(); }

  void JoinFinished(std::unique_lock<std::mutex>& lock) {
    for (auto it = threads.begin(); it != threads.end();) {
      if (finished.count(it->get_id())) {
        finished.erase(it->get_id());
        std::thread t = std::move(*it);
        it = threads.erase(it);
        lock.unlock();
        t.join();
        lock.lock();
      } else {
        ++it;
      }
    }
  }
  void StopAll() {
    std::unique_lock<std::mutex> lock(mu);
    stopping = true;
    cv.wait(lock, [&] { return running == 0; });
    std::list<std::thread> all;
    all.swap(threads);
    finished.clear();
    lock.unlock();
    for (std::thread& t : all) t.join();
    stopping = false;
  }
};

FanOutRegistry& Registry() { return core::ModuleState<FanOutRegistry>(); }

// One fan-out: its own copies of the account record, the member file and
// the message.
struct FanOut {
  platform::Record account{store::kUserRecordSize};
  std::string listDomain;
  std::string memberText;  // a temporary copy of the member file, or the database description
  std::string sender;
  std::string messageFile;  // the fan-out's own copy
  uint16_t depth = 0;
  bool isSpam = false;
  bool personalise = false;
  uint8_t source = 0;
  std::string deadFile;
  int32_t defaultRights = 0;
  FanOutRegistry* registry = nullptr;
  HeldRelease released;
  bool membersLoaded = true;  // false: the members could not be read

  // The batch being filled.
  TSMTPConnection batch;
  std::string current;  // the current message file (per-member rewrites)
  std::vector<std::string> tokens;
  bool flush = false;
  int32_t count = 0;
  std::chrono::steady_clock::time_point windowEnd;
  size_t done = 0, total = 0;
  std::vector<std::string> members;
  std::unordered_set<std::string> sent;  // addresses given a copy (lower case): one each

  void NewBatch() {
    ClearMessageContext(batch, true);
    batch = TSMTPConnection();
    switch (Byte(account, kCopySender)) {
      case 1: batch.Sender = core::NormalizeAddress(sender); break;
      case 2: batch.Sender = core::NormalizeAddress(core::FirstListItem(Text(account, kOwners))); break;
      default: batch.Sender = "<>"; break;
    }
    batch.Depth = depth;
    batch.MessageFile = current;
    batch.State = 4;
    batch.ListFile = deadFile;  // kept whole: a cut path names another file
    batch.FromList = !batch.ListFile.empty();
    batch.IsSpam = isSpam;
    SetMessageId(batch, MakeMessageId());
    flush = false;
  }

  void LoadMembers() {
    std::string file;
    if (source == 5) {
      membersLoaded = false;  // until the database layer answered
      if (!store::LoadDatabaseLibrary()) return;
      file = store::MakeUniqueFileName(DeliveryTempFolder(), ".tmp", false);
      std::string columns;
      if (personalise && CollectTokens(messageFile, tokens))
        for (const std::string& t : tokens)
          if (t.find("%%") == std::string::npos) columns += t + ";";
      std::string connection, table;
      SplitDatabaseMemberSpec(memberText, connection, table);
      try {
        store::DatabaseLockGuard lock;
        const db::ShortText conn(connection), tab(table), name(file), cols(columns);
        membersLoaded = store::CallDb(store::DbEntries().DBEmailFile, 0, conn.data(), tab.data(),
                                      name.data(), cols.data()) != 0;
      } catch (...) {
        // the database layer's failure: the list has no members this time
      }
    } else if (personalise) {
      CollectTokens(messageFile, tokens);
    }
    if (tokens.empty()) personalise = false;
    if (source >= 1 && source <= 4) {
      store::AddUserAddressesToList(listDomain, members, source - 1);
      return;
    }
    if (source != 5) file = memberText;
    if (!file.empty()) {
      store::ScanGroupMembers(file, &members, "", nullptr, false, true);
      platform::DeleteFile(file);
    }
  }

  void AddMember(const std::string& line) {
    const std::string address = core::NormalizeAddress(line, true);
    if (address.empty()) return;
    if (!Byte(account, kSenderGetsCopy) && Lower(address) == Lower(core::NormalizeAddress(sender, true)))
      return;
    if (!sent.insert(Lower(address)).second) return;  // listed twice
    batch.Recipients += "<" + address + ">;";
    ++batch.RecipientCount;
    if (Byte(account, kOneCopyPerMember)) {
      flush = true;
      TSMTPConnection edit;
      edit.MessageFile = current;
      if (SetContextHeader(edit, "To: ", address, false, false) && edit.MessageFile != current) {
        if (current != messageFile) platform::DeleteFile(current);
        current = edit.MessageFile;
      }
      batch.MessageFile = current;
    }
    if (personalise) {
      flush = true;
      std::string personal;
      if (PersonaliseMessage(current, query, tokens, batch, personal)) batch.MessageFile = personal;
    }
    const uint32_t limit = U32(account, kPerMinute);
    if (limit != 0 && !store::IsLocalDomain(core::GetAddressDomain(address))) {
      if (static_cast<uint32_t>(++count) >= limit) flush = true;
    }
  }

  // Delivers the batch when it is full, when a member needs its own copy,
  // at the rate limit, or at the end. False when the fan-out was stopped.
  bool FlushBatch(bool isLast) {
    if (batch.RecipientCount < kListBatchSize && !flush && !isLast) return true;
    const std::string delivered = batch.MessageFile;
    if (batch.RecipientCount > 0) {
      const std::string recipients = batch.Recipients;  // the setter clears the field first
      SetContextRecipients(batch, recipients);
      batch.State = 4;
      DeliverMessage(batch, false);
    }
    if (personalise && delivered != current && delivered != messageFile) platform::DeleteFile(delivered);
    const uint32_t limit = U32(account, kPerMinute);
    if (limit != 0 && static_cast<uint32_t>(count) >= limit) {
      while (std::chrono::steady_clock::now() < windowEnd && !registry->stopping)
        platform::SleepMs(1000);
      count = 0;
      windowEnd = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    }
    NewBatch();
    return !registry->stopping;
  }

  std::string query;

  void Run() {
    windowEnd = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    current = messageFile;
    NewBatch();
    LoadMembers();
    total = members.size();
    const int32_t rights = defaultRights;
    for (size_t i = 0; i < members.size(); ++i) {
      std::string line = members[i];
      if (personalise) query = "&" + core::ExtractField(line, 2, ';') + "&";
      std::string r;
      SplitMemberLine(line, r, false);
      if (!MemberHasRight(r, kRightReceive, rights) || MemberHasRight(r, kRightDigest, rights)) line.clear();
      if (!line.empty()) AddMember(line);
      done = i + 1;
      if (!FlushBatch(i + 1 == members.size())) {
        LogDelivery("Mailing list " + core::FirstListItem(Text(account, a::kAliasList)) + "@" +
                    listDomain + ": the delivery was stopped after " + std::to_string(done) + " of " +
                    std::to_string(total) + " members; not delivered to: " + Remaining(i + 1));
        break;
      }
    }
    ClearMessageContext(batch, true);
    if (current != messageFile) platform::DeleteFile(current);
    platform::DeleteFile(messageFile);
    FinishRelease();
  }

  // A released message leaves the list folder once every member has it; a
  // fan-out stopped part-way, or one whose members could not be read,
  // leaves it held, to be released again.
  void FinishRelease() {
    if (released.file.empty()) return;
    if (membersLoaded && done == total) platform::DeleteFile(released.file);
    else LogDelivery("Mailing list " + core::FirstListItem(Text(account, a::kAliasList)) + "@" + listDomain +
                     ": the released message stays held");
    released.claim.Close();
  }

  std::string Remaining(size_t from) const {
    std::string out;
    for (size_t i = from; i < members.size(); ++i) {
      std::string line = members[i], r;
      SplitMemberLine(line, r, true);
      if (line.empty()) continue;
      if (out.size() > 4000) {
        out += "... (" + std::to_string(members.size() - i) + " more)";
        break;
      }
      out += line + ";";
    }
    return out;
  }
};

void StartFanOut(std::unique_ptr<FanOut> job) {
  FanOutRegistry& reg = Registry();
  job->registry = &reg;
  std::unique_lock<std::mutex> lock(reg.mu);
  reg.JoinFinished(lock);
  if (reg.stopping) {
    LogDelivery("Mailing list delivery not started: the library is stopping");
    platform::DeleteFile(job->messageFile);
    if (job->source != 5) platform::DeleteFile(job->memberText);
    return;
  }
  ++reg.running;
  FanOut* raw = job.release();
  reg.threads.emplace_back([raw, &reg] {
    std::unique_ptr<FanOut> owned(raw);
    try {
      owned->Run();
    } catch (...) {
      // a fan-out thread ends on its own failure, never the host process
      LogDelivery("Mailing list delivery ended by an error after " + std::to_string(owned->done) +
                  " of " + std::to_string(owned->total) + " members");
    }
    owned.reset();
    std::lock_guard<std::mutex> l(reg.mu);
    --reg.running;
    reg.finished.insert(std::this_thread::get_id());
    reg.cv.notify_all();
  });
}

// The moderation request's text inserted on top of the copy.
bool InsertApprovalLine(TSMTPConnection& c, const std::string& listAddress) {
  const std::string textFile = NewTempFile();
  std::string line = core::ServerText(core::ServerTextId::stApprovalRequest);
  const std::string values[] = {listAddress, c.Sender};
  std::string formatted;
  size_t v = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == 's') {
      if (v < 2) formatted += values[v++];
      ++i;
    } else {
      formatted += line[i];
    }
  }
  if (textFile.empty() || !platform::WriteFileAtomic(textFile, formatted + "\r\n\r\n")) return false;
  std::string newFile;
  InsertHeaderFooter(c.MessageFile, textFile + ";", "", newFile, false, true, nullptr);
  platform::DeleteFile(textFile);
  c.MessageFile = newFile;
  return true;
}

}  // namespace

std::string ListFolder(const std::string& listDomain, const platform::RecordView& list) {
  return store::GetFolderSettings()->mailFolder + listDomain + "\\" +
         core::FirstListItem(Text(list, a::kAliasList)) + "\\";
}

std::string GetDeadAddressFile(const std::string& listDomain, const std::string& aliasList) {
  return store::GetFolderSettings()->mailFolder + listDomain + "\\" + core::FirstListItem(aliasList) +
         "\\deadaddresses";
}

bool RecordDeadAddress(TSMTPConnection& c, const std::string& addresses) {
  if (c.ListFile.empty()) return false;
  const std::string list = addresses.empty() ? c.Recipients : addresses;
  std::string lines;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(';', pos);
    if (end == std::string::npos) end = list.size();
    const std::string bare = core::NormalizeAddress(core::Trim(std::string_view(list).substr(pos, end - pos)), true);
    pos = end + 1;
    if (bare.empty() || bare.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) continue;
    lines += bare + "\r\n";
  }
  if (lines.empty()) return true;
  const std::string file = c.ListFile + ".rem";
  store::GlobalLockGuard guard(kListLock);
  platform::CreateFolders(file.substr(0, file.find_last_of("\\/") + 1));
  platform::FileLock lock(file, platform::LockMode::Exclusive);
  return platform::AppendToFile(file, lines);
}

namespace {

// The addresses of a removal file's lines (bare, lower case). A line that
// could name another member is left out with a log line: a NUL (a database
// may read the text only up to it) or more than the database layer's 255
// characters (it would be cut).
std::unordered_set<std::string> RemovedAddresses(const std::string& removed) {
  std::unordered_set<std::string> set;
  for (std::string_view l : core::SplitLines(removed)) {
    const std::string bare = Lower(core::NormalizeAddress(core::Trim(l), true));
    if (bare.find('\0') != std::string::npos || bare.size() > 255) {
      LogDelivery("Mailing list: a removal line that is no address is dropped (" +
                  std::to_string(bare.size()) + " characters)");
      continue;
    }
    if (!bare.empty()) set.insert(bare);
  }
  return set;
}

// Removes the addresses from the list's database table; false when the
// database layer cannot be reached.
bool RemoveFromDatabaseList(const std::unordered_set<std::string>& set, const std::string& memberText) {
  if (!store::LoadDatabaseLibrary()) return false;
  std::string connection, table;
  SplitDatabaseMemberSpec(memberText, connection, table);
  for (const std::string& address : set) {
    int32_t removed = 0;
    try {
      store::DatabaseLockGuard lock;
      const db::ShortText conn(connection), tab(table), addr(address);
      removed = store::CallDb(store::DbEntries().DBRemoveEmailList, 0, conn.data(), tab.data(), addr.data());
    } catch (const std::exception& e) {
      LogDelivery("Mailing list: " + address + " stays in the member table: " + e.what());
      continue;
    } catch (...) {
      LogDelivery("Mailing list: " + address + " stays in the member table: an unknown failure");
      continue;
    }
    LogDelivery("Mailing list: " + address +
                (removed ? " removed from the member table" : ": no row of the member table removed"));
  }
  return true;
}

// Drops the member lines of the addresses: the member file is replaced
// whole under its lock, so other processes never see it missing or half
// written. False when it cannot be read or written (a list without a
// member file has nothing to remove).
bool RemoveFromMemberFile(const std::unordered_set<std::string>& set, const std::string& path) {
  platform::FileLock lock(path, platform::LockMode::Exclusive);
  std::string text;
  if (platform::FsResult r = platform::TryReadWholeFile(path, text); !r) return r.error() == ENOENT;
  std::string kept;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    const std::string raw = text.substr(pos, next - pos);
    pos = next;
    std::string line = core::Trim(raw), rights;
    SplitMemberLine(line, rights, true);
    if (!line.empty() && set.count(Lower(line))) continue;
    kept += raw;
  }
  return kept == text || platform::WriteFileAtomic(path, kept);
}

}  // namespace

void ApplyMemberRemovals(const std::string& path, bool databaseMode, const std::string& memberText) {
  const std::string remFile = path + ".rem";
  if (!platform::IsFile(remFile)) return;
  store::GlobalLockGuard guard(kListLock);
  // The removal file's lock is held until the removals are applied and the
  // file is gone: an address recorded meanwhile waits for it and lands in
  // a new file. The file goes only after the member file was written, so a
  // crash between leaves the removals to apply again (which changes
  // nothing that was already applied).
  platform::FileLock remLock(remFile, platform::LockMode::Exclusive);
  std::string removed;
  if (!platform::ReadWholeFile(remFile, removed)) return;
  const std::unordered_set<std::string> set = RemovedAddresses(removed);
  const bool applied = set.empty() || (databaseMode ? RemoveFromDatabaseList(set, memberText)
                                                    : RemoveFromMemberFile(set, path));
  if (applied) platform::DeleteFile(remFile);
}

bool CollectTokens(const std::string& messageFile, std::vector<std::string>& tokens) {
  tokens.clear();
  std::string text;
  if (!platform::ReadWholeFile(messageFile, text)) return false;
  for (std::string_view line : core::SplitLines(text)) {
    if (line.find("{{") == std::string_view::npos || line.find("}}") == std::string_view::npos) continue;
    size_t pos = 0;
    while ((pos = line.find("{{", pos)) != std::string_view::npos) {
      const size_t end = line.find("}}", pos + 2);
      if (end == std::string_view::npos) break;
      const std::string token = core::Trim(line.substr(pos + 2, end - pos - 2));
      if (!token.empty()) tokens.push_back(token);
      pos = end + 2;
    }
  }
  return !tokens.empty();
}

std::string GetTokenValue(const std::string& query, const std::string& token, TSMTPConnection& batch) {
  if (token.find("%%") != std::string::npos) {
    // The token comes from a posted message: only variables, never files
    // or commands.
    TemplateContext m(batch);
    core::ExpandOptions options;
    options.restricted = true;
    return core::ExpandVariables(m, token, options);
  }
  const std::string lowerQuery = Lower(query);
  const std::string key = "&" + Lower(token) + "=";
  const size_t at = lowerQuery.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  const size_t end = query.find('&', start);
  return core::URLDecode(query.substr(start, end == std::string::npos ? std::string::npos : end - start), false);
}

bool PersonaliseMessage(const std::string& messageFile, const std::string& query,
                        const std::vector<std::string>& tokens, TSMTPConnection& batch,
                        std::string& newFile) {
  std::string text;
  if (!platform::ReadWholeFile(messageFile, text)) return false;
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(pos, next - pos);
    pos = next;
    if (line.find("{{") != std::string::npos && line.find("}}") != std::string::npos) {
      for (const std::string& token : tokens) {
        const std::string pattern = "{{" + token + "}}";
        if (line.find(pattern) == std::string::npos) continue;
        const std::string value = GetTokenValue(query, token, batch);
        std::string replaced;
        size_t from = 0, hit;
        while ((hit = line.find(pattern, from)) != std::string::npos) {
          replaced.append(line, from, hit - from);
          replaced += value;
          from = hit + pattern.size();
        }
        replaced.append(line, from, std::string::npos);
        line = std::move(replaced);
      }
    }
    out += line;
  }
  newFile = NewTempFile();
  if (newFile.empty() || !platform::WriteFileAtomic(newFile, out)) {
    platform::DeleteFile(newFile);
    newFile.clear();
    return false;
  }
  return true;
}

namespace {

// SendToListMembers; a released held message goes with the fan-out, which
// removes it once every member has it.
void SendToMembers(TSMTPConnection& c, const platform::RecordView& list, std::string listDomain,
                   HeldRelease release) {
  const uint8_t senderMode = Byte(list, kSenderHeaderMode);
  if (senderMode != 0) {
    const std::string value = DecodedHeader(c.MessageFile, "From: ");
    const bool mode2 = senderMode == 2;
    SetHeader(c, mode2 || Byte(list, kSwapHeaders) ? "From: " : "Reply-To: ", value);
    if (mode2) SetHeader(c, "Reply-To: ", value);
  }
  const uint8_t listSender = Byte(list, kListSenderMode);
  if (listSender != 0) {
    const std::string values = Text(list, kListSenderValues);
    const size_t bar = values.find('|');
    const bool mode2 = listSender == 2;
    SetHeader(c, mode2 || !Byte(list, kSwapHeaders) ? "From: " : "Reply-To: ", values.substr(0, bar));
    if (mode2) SetHeader(c, "Reply-To: ", bar == std::string::npos ? "" : values.substr(bar + 1));
  }
  if (Byte(list, kExpandWholeMessage) && Hooks().expandMessageFileVariables) {
    // A posted message is outside text: variables only, no directives.
    Hooks().expandMessageFileVariables(c, false);
  }
  const std::string extra = list.Text(Field(kSubjectAndHeaders).field.offset, 127);
  const char sep = extra.find('\xFF') != std::string::npos ? '\xFF' : '|';
  const size_t cut = extra.find(sep);
  const std::string prefix = extra.substr(0, cut);
  if (!prefix.empty()) {
    const std::string subject = core::GetHeaderValue(c.MessageFile, "Subject: ");
    if (!HasHeaderLine(c.MessageFile, "subject:")) {
      AddContextHeader(c, "Subject: ", prefix, true);
    } else {
      const std::string decoded = core::DecodeMimeWords(subject, false);
      if (Lower(decoded).find(Lower(prefix)) == std::string::npos)
        SetContextHeader(c, "Subject: ", prefix + " " + decoded, true, false);
    }
  }
  std::string headers = cut == std::string::npos ? "" : extra.substr(cut + 1);
  if (!headers.empty()) {
    if (headers.find('%') != std::string::npos) {
      TemplateContext m(c);
      headers = core::ExpandVariables(m, headers);  // the list's own text
    }
    headers = core::Trim(headers) + "\r\n";
    for (std::string_view l : core::SplitLines(headers)) {
      const std::string line = core::Trim(l);
      if (line.empty()) break;
      const size_t blank = line.find(' ');
      if (blank == std::string::npos) continue;
      AddContextHeader(c, line.substr(0, blank + 1), core::Trim(line.substr(blank + 1)), true);
    }
  }
  if (listDomain.empty()) listDomain = store::GetDomainNameByIndex(0);
  if (Byte(list, kDigest)) AppendToDigest(c.MessageFile, list, listDomain);
  const std::string headerPair = Text(list, kHeaderPair), footerPair = Text(list, kFooterPair);
  if (!headerPair.empty() || !footerPair.empty()) {
    std::string newFile;
    InsertHeaderFooter(c.MessageFile, headerPair, footerPair, newFile, false, true, &c);
    c.MessageFile = newFile;
  }

  auto job = std::make_unique<FanOut>();
  if (!CopyToTemp(c.MessageFile, job->messageFile)) {
    LogDelivery("Mailing list delivery failed: the message cannot be copied");
    return;
  }
  job->released = std::move(release);
  job->account.SetBytes(0, list.BytesView(0, std::min<size_t>(list.size(), store::kUserRecordSize)));
  job->listDomain = listDomain;
  job->sender = c.Sender;
  job->depth = c.Depth;
  job->isSpam = c.IsSpam;
  job->source = Byte(list, kMemberSource);
  job->personalise = Bit(list, kPersonalise);
  job->defaultRights = Byte(list, kDefaultRights);
  const std::string memberRaw = list.Text(Field(kMemberText).field.offset, 255);
  const std::string aliases = Text(list, a::kAliasList);
  if (job->source == 5) {
    // The database description as the setting holds it (SplitDatabaseMemberSpec
    // takes its first and third items).
    job->memberText = memberRaw;
    ApplyMemberRemovals(GetDeadAddressFile(listDomain, aliases), true, job->memberText);
    if (Byte(list, kRecordDeadAddresses)) job->deadFile = GetDeadAddressFile(listDomain, aliases);
  } else {
    const std::string memberFile =
        store::ExpandConfigPath(core::FirstListItem(memberRaw), store::ConfigFolder());
    ApplyMemberRemovals(memberFile, false, "");
    if (job->source == 0) {
      std::string copy;
      {
        store::GlobalLockGuard guard(kListLock);
        platform::FileLock lock(memberFile, platform::LockMode::Shared);
        CopyToTemp(memberFile, copy);
      }
      job->memberText = copy;  // "" when there is no member file: no members
    }
    if (Byte(list, kRecordDeadAddresses)) job->deadFile = memberFile;
  }
  StartFanOut(std::move(job));
}

enum class Claim { kClaimed, kBusy, kFailed };

// Claims a held message for its release and copies it for the members: the
// held file stays where it is until the fan-out has reached every member.
// kBusy when another release of it is under way.
Claim ClaimHeld(const std::string& held, HeldRelease& release, std::string& copy) {
  platform::FsResult opened = release.claim.TryOpenLocked(held, platform::OpenMode::ReadWrite, false);
  if (!opened) return opened.error() == EWOULDBLOCK ? Claim::kBusy : Claim::kFailed;
  if (!CopyToTemp(held, copy)) {
    release.claim.Close();
    return Claim::kFailed;
  }
  release.file = held;
  return Claim::kClaimed;
}

}  // namespace

void SendToListMembers(TSMTPConnection& c, const platform::RecordView& list, std::string listDomain) {
  SendToMembers(c, list, std::move(listDomain), HeldRelease());
}

bool DeliverToList(TSMTPConnection& c, const platform::RecordView& list,
                   const std::string& listAddress) {
  // 1. Size limit.
  if (Byte(list, kSizeLimitOn) && std::max<int64_t>(c.MessageSize, 0) / 1024 > static_cast<int64_t>(U32(list, kSizeLimitKb))) {
    Responder(c, list, ResponderMode::kOverLimit, listAddress);
    return true;
  }
  // 2. Only members may post (messages from a sending client).
  if (Byte(list, kMembersOnly) && c.HasRemoteIP && !CheckListPoster(c, list)) {
    LogDelivery("Mailing list " + listAddress + ": " + c.Sender + " may not post");
    return true;
  }
  // 3. Work on a copy.
  std::string listDomain = core::GetAddressDomain(core::NormalizeAddress(listAddress, true));
  if (listDomain.empty()) listDomain = store::GetDomainNameByIndex(0);
  const std::string incoming = c.MessageFile;
  std::string copy;
  if (!CopyToTemp(incoming, copy)) {
    LogDelivery("Mailing list " + listAddress + ": the message cannot be copied");
    return true;
  }
  c.MessageFile = copy;
  bool send = true, deleted = false;
  HeldRelease release;  // a held message this delivery releases
  std::string requestRecipients;
  const bool moderated = list.U8(Field(kModeration).field.offset) != 0;
  const std::string owners = Text(list, kOwners);

  // 4. Moderation.
  if (moderated) {
    const bool hold = HoldByte(list) != 0;
    const std::string password = Text(list, kModerationPassword);
    const std::string subject = DecodedHeader(c.MessageFile, "Subject: ");
    const std::string approved = DecodedHeader(c.MessageFile, "X-Approved: ");
    enum { kApproved, kBySubject, kRelease, kNeedsApproval } outcome;
    if (!approved.empty() && approved == password) {
      outcome = kApproved;
    } else if (subject.empty()) {
      outcome = kNeedsApproval;
    } else if (!password.empty()) {
      if (subject.compare(0, password.size(), password) == 0) {
        outcome = hold && Lower(subject).find("$$msg-id:") != std::string::npos ? kRelease : kBySubject;
      } else {
        outcome = kNeedsApproval;
      }
    } else if (!hold) {
      outcome = kBySubject;
    } else {
      // Without a password anybody could write "$$Msg-Id:": only the
      // owners release held messages then.
      const bool marker = subject.find("$$Msg-Id:") != std::string::npos;
      const std::string from = Lower(core::NormalizeAddress(c.Sender, true));
      bool owner = false;
      for (size_t i = 0; !from.empty(); ++i) {
        const std::string o = GetListItem(owners, i);
        if (o.empty()) break;
        if (Lower(core::NormalizeAddress(o, true)) == from) owner = true;
      }
      if (marker && !owner) LogDelivery("Mailing list " + listAddress + ": release by " + c.Sender + " refused (not an owner)");
      outcome = marker && owner ? kRelease : kNeedsApproval;
    }
    switch (outcome) {
      case kApproved:
        RemoveContextHeader(c, "X-Approved: ", true);
        break;
      case kBySubject: {
        RemoveContextHeader(c, "Subject: ", true);
        RemoveContextHeader(c, "Thread-Topic: ", true);
        std::string rest = subject;
        if (!password.empty()) {
          const size_t at = rest.find(password);
          if (at != std::string::npos) rest.erase(at, password.size());
        }
        AddContextHeader(c, "Subject: ", core::TrimBlanks(rest), true);
        break;
      }
      case kRelease: {
        const std::string rest = subject.substr(std::min(password.size(), subject.size()));
        if (platform::AsciiUpperCase(rest).rfind("-DELETE", 0) == 0) {
          send = false;
          deleted = true;
        }
        const size_t at = Lower(subject).find("$$msg-id:");
        std::string name = subject.substr(at + 9);
        name = core::Trim(name.substr(0, name.find("$$")));
        platform::DeleteFile(c.MessageFile);
        c.MessageFile.clear();
        const std::string folder = ListFolder(listDomain, list);
        const std::string held = folder + name;
        if (!IsHeldMessage(folder, name)) {
          LogDelivery("Mailing list " + listAddress + ": no held message " + name + " (" +
                      (deleted ? "delete" : "release") + " refused)");
          send = false;
          deleted = true;  // nothing to send, nothing to request
        } else if (deleted) {
          platform::DeleteFile(held);
          LogDelivery("Mailing list " + listAddress + ": held message " + name + " deleted");
        } else {
          const Claim claim = ClaimHeld(held, release, c.MessageFile);
          if (claim == Claim::kClaimed)
            LogDelivery("Mailing list " + listAddress + ": held message " + name + " released");
          else if (claim == Claim::kBusy)
            LogDelivery("Mailing list " + listAddress + ": held message " + name + " is being released already");
          send = claim == Claim::kClaimed;
        }
        if (!c.MessageFile.empty()) c.MessageSize = static_cast<int64_t>(platform::FileSize(c.MessageFile));
        break;
      }
      case kNeedsApproval: {
        send = false;
        const std::string subjectBefore = core::Trim(subject);
        if (hold) {
          const std::string folder = ListFolder(listDomain, list);
          const std::string heldFile = store::MakeUniqueFileName(folder, ".tmp", false);
          const std::string heldName = heldFile.substr(heldFile.find_last_of("\\/") + 1);
          platform::CopyFile(c.MessageFile, heldFile, false);
          InsertApprovalLine(c, listAddress);
          RemoveContextHeader(c, "Subject: ", true);
          RemoveContextHeader(c, "Thread-Topic: ", true);
          SetHeader(c, "Reply-To: ", core::FirstListItem(Text(list, a::kAliasList)) + "@" + listDomain);
          AddContextHeader(c, "Subject: ", "$$Msg-Id:" + heldName + "$$" + subjectBefore, true);
          requestRecipients = owners;
        } else {
          InsertApprovalLine(c, listAddress);
          requestRecipients = c.Sender;
        }
        break;
      }
    }
  }
  // 5. The members.
  if (send && !c.MessageFile.empty()) SendToMembers(c, list, listDomain, std::move(release));
  // 6. The request, or the owners' copy.
  std::string extra;
  if (moderated && !send && !deleted) extra = requestRecipients;
  else if (!moderated && Byte(list, kOwnerCopy)) extra = owners;
  if (!extra.empty() && !c.MessageFile.empty()) DeliverToAddressList(c, extra);
  // 7. Back to the incoming file.
  if (!c.MessageFile.empty() && c.MessageFile != incoming) platform::DeleteFile(c.MessageFile);
  c.MessageFile = incoming;
  return true;
}

void StopListFanOuts() { Registry().StopAll(); }

bool WaitForListFanOuts(uint32_t ms) {
  FanOutRegistry& reg = Registry();
  std::unique_lock<std::mutex> lock(reg.mu);
  return reg.cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return reg.running == 0; });
}

void WireMailingLists() {
  DeliveryHooks& h = Hooks();
  h.mailingList = [](TSMTPConnection& c, const platform::RecordView& list, const std::string& address) {
    return DeliverToList(c, list, address);
  };
  h.recordDeadAddress = [](const std::string& listFile, const std::string& address) {
    TSMTPConnection c;
    c.ListFile = listFile;
    RecordDeadAddress(c, address);
  };
}

}  // namespace delivery
