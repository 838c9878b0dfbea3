// The list server: commands read from a message, run one by one, answered
// in one report per recipient list; member files, database member tables
// and the pending-request file it changes. See listserver.h.
#include "delivery/listserver.h"

#include <algorithm>
#include <vector>

#include "core/address.h"
#include "core/codecs.h"
#include "core/lists.h"
#include "core/mime.h"
#include "core/secrets.h"
#include "core/serverstrings.h"
#include "core/strings.h"
#include "db/dbapi.h"
#include "delivery/commandlines.h"
#include "delivery/driver.h"
#include "delivery/headers.h"
#include "delivery/hooks.h"
#include "delivery/members.h"
#include "delivery/properties.h"
#include "delivery/responder.h"
#include "delivery/rules.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/dblayer.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/groups.h"
#include "store/iplists.h"
#include "store/locks.h"
#include "store/logwriter.h"
#include "store/randomid.h"

namespace delivery {

namespace {

namespace a = store::accountprop;
using core::ListServerTextId;
constexpr uint8_t kListLock = 2;
constexpr uint8_t kErrorLogType = 11;  // the error log (store/logwriter.h)
constexpr size_t kBodyMax = 65536;

// Fields of the list server account and of the lists it serves. A number
// without a row in the account table reads as empty (0, "", false) and
// leaves an error-log line: it is a fault of this module, never of a
// message.
const store::UserField* Field(int number) {
  const store::UserField* f = store::FindUserField(number);
  if (!f)
    store::WriteLog(platform::CurrentThreadId(), kErrorLogType, "SYSTEM",
                    "List server: account property " + std::to_string(number) +
                        " has no field; read as empty",
                    1);
  return f;
}
std::string Text(const platform::RecordView& r, int number) {
  const store::UserField* f = Field(number);
  return f ? r.Text(f->field.offset, f->field.size) : std::string();
}
// The whole stored text of a field whose setting shows one item only.
std::string RawText(const platform::RecordView& r, int number) {
  const store::UserField* f = Field(number);
  return f ? r.Text(f->field.offset, 255) : std::string();
}
uint8_t Byte(const platform::RecordView& r, int number) {
  const store::UserField* f = Field(number);
  return f ? r.U8(f->field.offset) : 0;
}
bool Bit(const platform::RecordView& r, int number) {
  const store::UserField* f = Field(number);
  return f && ((r.U8(f->field.offset) >> f->field.size) & 1);
}
// Bit `bit` of a field's byte.
bool ByteBit(const platform::RecordView& r, int number, int bit) {
  return (Byte(r, number) >> bit) & 1;
}

std::string Lower(std::string_view s) { return platform::AnsiLowerCase(s); }
std::string Bare(std::string_view s) { return Lower(core::NormalizeAddress(core::Trim(s), true)); }

std::string Format(ListServerTextId id, std::initializer_list<std::string> values) {
  const std::string pattern = core::ListServerText(id);
  auto next = values.begin();
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 's' || pattern[i + 1] == 'd')) {
      if (next != values.end()) out += *next++;
      ++i;
      continue;
    }
    out += pattern[i];
  }
  return out;
}

std::string DecodedHeader(const std::string& file, std::string_view name) {
  return core::DecodeMimeWords(core::GetHeaderValue(file, name), false);
}

// Pending records: member line (or held command line) string[127] at 0,
// token string[127] at 128, list address string[255] at 256, request time
// at 512 (0 once used). Byte 520 tells what the record holds (0 a join, 1
// an owner's command, 2 a command about another address), byte 521 whether
// the reply must come from the member's own address.
enum PendingKind : uint8_t { kPendingJoin = 0, kPendingOwnerCommand = 1, kPendingMemberCommand = 2 };
constexpr size_t kOffLine = 0, kOffToken = 128, kOffList = 256, kOffTime = 512, kOffKind = 520,
                 kOffMemberReplies = 521;

struct Pending {
  std::string line, token, list;
  uint8_t kind = 0;
  bool memberReplies = false;
};

// The commands and the switch that lets non-owners use them (0: none needed).
struct CommandInfo {
  const char* name;
  int switchSetting;
};
constexpr CommandInfo kCommands[] = {
    {"JOIN", 134},        {"SUBSCRIBE", 134},   {"JOIN-DIGEST", 134},  {"SUBSCRIBE-DIGEST", 134},
    {"DIGEST", 134},      {"NORMAL", 134},      {"LEAVE", 135},        {"UNSUBSCRIBE", 135},
    {"LEAVE-DIGEST", 135}, {"UNSUBSCRIBE-DIGEST", 135}, {"LISTS", 136}, {"WHICH", 137},
    {"RECIPIENTS", 138},  {"REVIEW", 138},      {"WL", 147},           {"WHITELIST", 147},
    {"BL", 148},          {"BLACKLIST", 148},   {"VACATION", 154},     {"NOVACATION", 154},
    {"HELP", 0},
};

const char* const kHelp[] = {
    "List server commands:",
    "",
    "JOIN or SUBSCRIBE (JOIN-DIGEST or SUBSCRIBE-DIGEST)",
    "The join or subscribe commands are used by users, who want to join the list. This commands are only accepted if allowed by the list server. Otherwise, the owner gets a messages about the user request.",
    "",
    "Usage:",
    "join [password] {listname}, [mail address], [full name], [flags], [fields]",
    "or",
    "subscribe [password] {listname}, [mail address], [full name], [flags], [fields]",
    "",
    "The values inside the braces are optional. If no mail address is given, the known values will be used.",
    "",
    "LEAVE or UNSUBSCRIBE",
    "",
    "Users can leave the list automatically using the leave or unsubscribe command.",
    "",
    "Usage:",
    "leave [password] {listname}, [mail address]",
    "or",
    "unsubscribe [password] {listname}, [mail address]",
    "",
    "The values inside the braces are optional. If no mail address is given, the known values will be used.",
    "",
    "NORMAL or DIGEST",
    "",
    "Users can change the mode of their subscription either to normal or to digest.",
    "",
    "Usage:",
    "NORMAL [password] {listname}, [mail address]",
    "or",
    "DIGEST [password] {listname}, [mail address]",
    "",
    "VACATION or NOVACATION",
    "",
    "Users can change the vacation mode of their subscription either to on or off.",
    "",
    "Usage:",
    "VACATION [password] {listname}, [mail address]",
    "or",
    "NOVACATION [password] {listname}, [mail address]",
    "",
    "LISTS",
    "Use this command to get a list of all local public mailing lists that are served by this server.",
    "",
    "Usage:",
    "lists [password]",
    "",
    "WHICH",
    "This command gives you listing of all mailing lists to which you have subscribed.",
    "",
    "Usage:",
    "which [password] [mail address]",
    "",
    "The values inside the braces are optional. If no mail address is given, the known values will be used.",
    "",
    "RECIPIENTS or REVIEW",
    "Get a listing of all members of the specified mailing list.",
    "",
    "Usage:",
    "recipients [password] {list}",
    "or",
    "review [password] {list}",
    "",
    "BLACKLIST or WHITELIST (BL or WL)",
    "Use this command to add a new black or white list item to the user black & white list.",
    "",
    "Usage:",
    "blacklist [password] {email}, [sender], [\"remove\"]",
    "or",
    "whitelist [password] {email}, [sender], [\"remove\"]",
    "",
    "HELP",
    "Use this command to get a description of all listmanager commands (This file).",
    "",
    "Usage:",
    "help [password]",
};

// Lines of a file in the spool form (a leading "." doubled); false when it
// cannot be read.
bool AppendFileLines(std::string& out, const std::string& file) {
  std::string text;
  if (file.empty() || !platform::ReadWholeFile(file, text)) return false;
  for (std::string_view line : core::SplitLines(text)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line[0] == '.') out += '.';
    out += line;
    out += "\r\n";
  }
  return true;
}

// One line of a report. Texts taken from the command message (decoded
// headers, arguments) may hold line breaks: they stay on this one line, so
// no text of the sender's starts a line (a lone "." or a header) of its own.
void AppendLine(std::string& out, std::string_view line) {
  if (!line.empty() && line[0] == '.') out += '.';
  for (char ch : line) out += ch == '\r' || ch == '\n' || ch == '\0' ? ' ' : ch;
  out += "\r\n";
}

struct Reports;

// One message's run of commands.
struct Run {
  TSMTPConnection* c = nullptr;
  platform::RecordView account;
  std::string address;    // the list server's address as given
  std::string domain;     // its domain
  std::string sender;     // the envelope sender, bare, lower case
  std::string requester;  // the sender as a member: the From text when it names the sender
  bool ownerClaim = false;     // the From header names an owner
  bool ownerVerified = false;  // by the password, or an owner's confirmation
  std::string confirmedMember;  // a member who confirmed a request about itself
  std::string line;             // the command line being run
  Reports* reports = nullptr;   // the answers to the message, sent when it is done

  std::string ConfigPath(const std::string& name) const {
    return store::ExpandConfigPath(name, store::ConfigFolder());
  }
  std::string ServedListsFile() const {
    const std::string name = core::FirstListItem(RawText(account, a::kListDefinition));
    return core::Trim(name).empty() ? std::string() : ConfigPath(name);
  }
  bool Quiet() const { return Byte(account, prop::kListServerQuiet) != 0; }
};

std::string MemberFileOf(const platform::RecordView& list) {
  const std::string name = core::FirstListItem(RawText(list, a::kListDefinition));
  if (core::Trim(name).empty()) return "";
  return store::ExpandConfigPath(name, store::ConfigFolder());
}

std::string DomainOf(const std::string& address) {
  std::string alias, domain;
  store::SplitAddress(core::NormalizeAddress(address, true), alias, domain);
  return Lower(domain.empty() ? store::GetDomainNameByIndex(0) : domain);
}

bool IsServedList(const Run& run, const std::string& listAddress, platform::RecordView found) {
  if (!store::FindAccount(core::NormalizeAddress(listAddress, true), found, true)) return false;
  if (found.U8(store::useroff::kAccountType) != store::kMailingList) return false;
  const std::string served = run.ServedListsFile();
  if (!served.empty()) {
    std::string text;
    if (!platform::ReadWholeFile(served, text)) return false;
    for (std::string_view line : core::SplitLines(text))
      if (Bare(line) == Bare(listAddress)) return true;
    return false;
  }
  return DomainOf(listAddress) == DomainOf(run.address);
}

// The list accounts (type 1, no list-server flag) of the list server's
// domain: (display name, address).
std::vector<std::pair<std::string, std::string>> DomainLists(const Run& run) {
  std::vector<std::pair<std::string, std::string>> out;
  platform::Record ctx(store::kUserEnumContextSize);
  if (!store::InitUserEnum(run.domain, ctx, "", 0, 0)) return out;
  const platform::RecordView rec = ctx.Slice(store::enumoff::kRecord, store::kUserRecordSize);
  while (!store::NextUserEnum(ctx)) {
    if (rec.U8(store::useroff::kAccountType) != store::kMailingList || Byte(rec, a::kListServerFlag)) continue;
    const std::string name = core::ExtractField(Text(rec, a::kFullName), 0, ';');
    out.emplace_back(name, core::FirstListItem(Text(rec, a::kAliasList)) + "@" + run.domain);
  }
  store::DoneUserEnum(ctx);
  return out;
}

// ---- replies ----

enum ReplyKind {
  kReplyText = 0, kReplyHelp = 1, kReplyLists = 2, kReplyWhich = 3, kReplyRecipients = 4,
  kReplyJoined = 5, kReplyRights = 6, kReplyPassword = 7, kReplyConfirm = 8, kReplyLeft = 9,
  kReplyFilter = 10,
};

struct Reply {
  int kind = kReplyText;
  std::string text;
  bool quiet = false;
  std::string to;  // "" : the envelope sender
  const platform::RecordView* list = nullptr;
  std::string listRecipientsOf;  // kind 4: the list address
};

// The body lines of one answer. A join or leave answer names in `ownersToo`
// the list's owners when they receive it as well.
std::string AnswerBody(Run& run, const Reply& r, const std::string& from, std::string& ownersToo) {
  std::string out;
  switch (r.kind) {
    case kReplyHelp: {
      const std::string help =
          core::FirstListItem(RawText(run.account, prop::kListServerTextFiles));
      if (core::Trim(help).empty()) {
        for (const char* line : kHelp) AppendLine(out, line);
      } else {
        AppendFileLines(out, run.ConfigPath(help));
      }
      break;
    }
    case kReplyLists: {
      AppendLine(out, core::ListServerText(ListServerTextId::lsAllLists) + from);
      out += "\r\n";
      const std::string served = run.ServedListsFile();
      if (!served.empty()) AppendFileLines(out, served);
      else
        for (const auto& [name, address] : DomainLists(run)) AppendLine(out, name + " <" + address + ">");
      break;
    }
    case kReplyWhich: {
      AppendLine(out, core::ListServerText(ListServerTextId::lsAllWhich) + r.text);
      out += "\r\n";
      const std::string who = Bare(r.text);
      const std::string served = run.ServedListsFile();
      std::vector<std::pair<std::string, std::string>> lists;
      if (!served.empty()) {
        std::string text;
        platform::ReadWholeFile(served, text);
        for (std::string_view line : core::SplitLines(text))
          if (!core::Trim(line).empty()) lists.emplace_back("", core::NormalizeAddress(core::Trim(line), true));
      } else {
        lists = DomainLists(run);
      }
      for (const auto& [name, address] : lists) {
        platform::Record list(store::kUserRecordSize);
        if (!store::FindAccount(address, list, true) || list.U8(store::useroff::kAccountType) != store::kMailingList)
          continue;
        std::string text;
        if (!platform::ReadWholeFile(MemberFileOf(list), text)) continue;
        for (std::string_view raw : core::SplitLines(text)) {
          std::string line(core::Trim(raw)), rights;
          SplitMemberLine(line, rights, true);
          if (Lower(line) != who) continue;
          if (!served.empty() &&
              !MemberHasRight(rights, kRightReceive, Byte(list, prop::kListDefaultRights)))
            continue;
          AppendLine(out, served.empty() ? name + " <" + address + ">" : address);
          break;
        }
      }
      break;
    }
    case kReplyRecipients: {
      AppendLine(out, core::ListServerText(ListServerTextId::lsAllRecipients) + r.text);
      out += "\r\n";
      platform::Record list(store::kUserRecordSize);
      if (!store::FindAccount(core::NormalizeAddress(r.listRecipientsOf, true), list, true)) break;
      const uint8_t source = Byte(list, prop::kListMemberSource);
      if (source >= 1 && source <= 4) {
        std::vector<std::string> members;
        store::AddUserAddressesToList(DomainOf(r.listRecipientsOf), members, source - 1);
        for (const std::string& m : members) AppendLine(out, core::NormalizeAddress(m, true));
        break;
      }
      std::string file = MemberFileOf(list), text;
      bool exported = false;
      if (source == 5) {
        file = store::MakeUniqueFileName(DeliveryTempFolder(), ".tmp", false);
        if (store::LoadDatabaseLibrary()) {
          std::string connection, table;
          SplitDatabaseMemberSpec(RawText(list, a::kListDefinition), connection, table);
          store::DatabaseLockGuard lock;
          const db::ShortText conn(connection), tab(table), name(file), cols("");
          exported = store::CallDb(store::DbEntries().DBEmailFile, 0, conn.data(), tab.data(), name.data(),
                                   cols.data()) != 0;
        }
      }
      platform::ReadWholeFile(file, text);
      if (source == 5) platform::DeleteFile(file);
      (void)exported;
      int count = 0;
      for (std::string_view raw : core::SplitLines(text)) {
        std::string line(core::Trim(raw)), rights;
        if (line.empty()) continue;
        SplitMemberLine(line, rights, true);
        if (line.empty() ||
            !MemberHasRight(rights, kRightReceive, Byte(list, prop::kListDefaultRights)))
          continue;
        AppendLine(out, line);
        ++count;
      }
      out += "\r\n";
      AppendLine(out, core::ListServerText(ListServerTextId::lsAllRecipientsTotal) + std::to_string(count));
      break;
    }
    case kReplyJoined:
    case kReplyLeft: {
      if (r.list && Bit(*r.list, r.kind == kReplyJoined ? prop::kListTellOwnersOfJoins : prop::kListTellOwnersOfLeaves))
        ownersToo = Text(*r.list, prop::kListOwners);
      AppendLine(out, r.text);
      if (r.list) {
        const std::string pair = RawText(*r.list, prop::kListReplyFiles);
        const std::string file = core::ExtractField(pair, r.kind == kReplyJoined ? 0 : 1, ';');
        std::string lines;
        if (!core::Trim(file).empty() && AppendFileLines(lines, run.ConfigPath(file))) out += "\r\n" + lines;
      }
      break;
    }
    case kReplyConfirm: {
      const std::string text =
          core::ExtractField(RawText(run.account, prop::kListServerTextFiles), 1, ';');
      if (!core::Trim(text).empty()) {
        AppendFileLines(out, run.ConfigPath(text));
        AppendLine(out, r.text);  // the token must reach the one who confirms
      } else {
        AppendLine(out, r.text);
        AppendLine(out, core::ListServerText(ListServerTextId::cLSConfirmA));
      }
      break;
    }
    default:
      AppendLine(out, r.text);
      break;
  }
  return out;
}

// The reply's From header: setting 128, or the list server's name and address.
std::string ReportFrom(const Run& run) {
  if (Byte(run.account, prop::kListServerOwnFrom)) {
    std::string from = Text(run.account, prop::kListServerFrom);
    return from.find('<') == std::string::npos ? "<" + from + ">" : from;
  }
  const std::string name = core::ExtractField(Text(run.account, a::kFullName), 0, ';');
  const std::string from = "<" + core::FirstListItem(Text(run.account, a::kAliasList)) + "@" + run.domain + ">";
  return name.empty() ? from : name + " " + from;
}

// All answers to one message for one recipient list: a single report.
struct Report {
  std::string to;
  std::string firstText;  // the subject of a report of one answer
  std::string body;
  size_t answers = 0;
};

struct Reports {
  std::vector<Report> list;
  size_t confirmations = 0;  // requests sent for confirmation
};

// A text of the sender's quoted in a report (a command line, an address)
// is cut here.
constexpr size_t kQuotedCommandMax = 200;
std::string Shortened(const std::string& s) {
  return s.size() > kQuotedCommandMax ? s.substr(0, kQuotedCommandMax) + "..." : s;
}

void AddAnswer(Run& run, const std::string& to, const std::string& text, const std::string& body) {
  auto& list = run.reports->list;
  auto it = std::find_if(list.begin(), list.end(), [&](const Report& r) { return Lower(r.to) == Lower(to); });
  if (it == list.end()) it = list.insert(list.end(), Report{to, text, "", 0});
  if (!it->body.empty()) it->body += "\r\n";
  AppendLine(it->body, "> " + Shortened(run.line));
  it->body += body;
  ++it->answers;
}

// Files one answer for the report of its recipients: the envelope sender,
// or r.to; owners of a list who want join and leave answers get their own.
void Send(Run& run, const Reply& r) {
  if (r.quiet) return;
  std::string ownersToo;
  const std::string body = AnswerBody(run, r, ReportFrom(run), ownersToo);
  AddAnswer(run, r.to.empty() ? "<" + run.sender + ">" : r.to, r.text, body);
  if (!ownersToo.empty()) AddAnswer(run, ownersToo, r.text, body);
}

// A report's body: one answer as it is, several each after its command.
std::string ReportBody(const Report& report) {
  if (report.answers != 1) return report.body;
  return report.body.substr(report.body.find("\r\n") + 2);
}

// Mails one report.
void SendReport(Run& run, const Report& report) {
  TSMTPConnection n;
  n.Depth = run.c->Depth;
  switch (Byte(run.account, prop::kListServerReplySender)) {
    case 1: n.Sender = core::NormalizeAddress(run.c->Sender); break;
    case 2: n.Sender = core::NormalizeAddress(core::FirstListItem(Text(run.account, prop::kListOwners))); break;
    default: n.Sender = "<>"; break;
  }
  SetMessageId(n, MakeMessageId());
  platform::CreateFolders(DeliveryTempFolder());
  n.MessageFile = NewTempFile();
  if (n.MessageFile.empty()) return;
  const std::string subject =
      report.answers == 1 ? report.firstText : std::to_string(report.answers) + " answers";
  std::string out;
  WriteGeneratedHeaders(out, ReportFrom(run), report.to, false, false, run.c->SessionSocket.get(),
                        core::ListServerText(ListServerTextId::cLSListServer) + subject);
  out += "Auto-Submitted: auto-replied\r\n\r\n" + ReportBody(report) + ".\r\n";
  if (!platform::WriteFileAtomic(n.MessageFile, out)) {
    platform::DeleteFile(n.MessageFile);
    return;
  }
  n.MessageSize = static_cast<int64_t>(out.size());
  DeliverMessageToRecipients(n, report.to, true);
  ClearMessageContext(n, true);
}

void SendText(Run& run, const std::string& text, bool quiet) {
  Reply r;
  r.text = text;
  r.quiet = quiet;
  Send(run, r);
}

// ---- pending requests ----

std::string NewToken() {
  std::string token;
  store::GenerateRandomHexID(token);
  return token;
}

// Whether a record's request time makes it valid now: used records (time
// 0), expired ones and damaged ones (not a number, far in the future) are not.
bool Live(double time, double now) {
  return time != 0 && now <= time + kPendingValidDays && time <= now + kPendingValidDays;
}

// The valid records of the file's bytes, in their order: what is written back.
std::string LiveRecords(const std::string& data, double now) {
  std::string out;
  for (size_t off = 0; off + kPendingRecordSize <= data.size(); off += kPendingRecordSize) {
    const platform::RecordView rec(reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()) + off),
                                   kPendingRecordSize);
    if (Live(rec.F64(kOffTime), now)) out.append(data, off, kPendingRecordSize);
  }
  return out;
}

// Adds a request, under lock 2 and the file's lock; the file is replaced
// whole, without the records that are no longer valid. False when it holds
// kMaxPendingRecords valid requests already or cannot be written.
bool AddPending(const Run& run, const Pending& p) {
  const std::string file = PendingFileName(run.account);
  store::GlobalLockGuard guard(kListLock);
  platform::FileLock lock(file, platform::LockMode::Exclusive);
  std::string data;
  platform::ReadWholeFile(file, data);
  const double now = platform::Now();
  data = LiveRecords(data, now);
  if (data.size() / kPendingRecordSize >= kMaxPendingRecords) return false;
  platform::Record rec(kPendingRecordSize);
  rec.SetText(kOffLine, 127, p.line);
  rec.SetText(kOffToken, 127, p.token);
  rec.SetText(kOffList, 255, p.list);
  rec.SetF64(kOffTime, now);
  rec.SetU8(kOffKind, p.kind);
  rec.SetU8(kOffMemberReplies, p.memberReplies ? 1 : 0);
  return platform::WriteFileAtomic(file, data + rec.ToBytes());
}

// The valid request whose token the subject quotes and whose confirmer the
// sender is; it is used up when found (the file is written back without it
// and without the records that are no longer valid).
bool TakePending(const Run& run, const std::string& subject, Pending& out) {
  const std::string file = PendingFileName(run.account);
  if (!platform::IsFile(file)) return false;
  store::GlobalLockGuard guard(kListLock);
  platform::FileLock lock(file, platform::LockMode::Exclusive);
  std::string data;
  if (!platform::ReadWholeFile(file, data)) return false;
  const double now = platform::Now();
  for (size_t off = 0; off + kPendingRecordSize <= data.size(); off += kPendingRecordSize) {
    const platform::RecordView rec(reinterpret_cast<uint8_t*>(data.data() + off), kPendingRecordSize);
    if (!Live(rec.F64(kOffTime), now)) continue;
    const std::string token = rec.Text(kOffToken, 127);
    if (token.size() < 32 || subject.find(token) == std::string::npos) continue;
    Pending p;
    p.line = rec.Text(kOffLine, 127);
    p.token = token;
    p.list = rec.Text(kOffList, 255);
    p.kind = rec.U8(kOffKind);
    p.memberReplies = rec.U8(kOffMemberReplies) != 0;
    if (p.memberReplies) {
      // The member itself must answer: for a join the member line's
      // address, for a command the address it is about.
      const std::string member = p.kind == kPendingJoin ? core::FirstListItem(p.line) : p.list;
      std::string alias, domain, sAlias, sDomain;
      store::SplitAddress(Bare(member), alias, domain);
      store::SplitAddress(run.sender, sAlias, sDomain);
      if (Lower(alias) != Lower(sAlias) || Lower(domain) != Lower(sDomain)) continue;
    }
    rec.SetF64(kOffTime, 0);
    if (!platform::WriteFileAtomic(file, LiveRecords(data, now))) return false;
    out = p;
    return true;
  }
  return false;
}

// ---- member files ----

// Whether a member line of the text has the address (bare, lower case).
bool TextHasMember(const std::string& text, const std::string& bare) {
  for (std::string_view raw : core::SplitLines(text)) {
    std::string line(core::Trim(raw)), rights;
    SplitMemberLine(line, rights, true);
    if (!line.empty() && Lower(line) == bare) return true;
  }
  return false;
}

enum class Appended { kAdded, kAlreadyMember, kFailed };

// Logs why the database layer refused a member change (under its lock).
void LogDatabaseFailure(const std::string& what) {
  db::ShortText reason;
  store::CallDb(store::DbEntries().DBGetErrorString, 0, reason.data());
  LogDelivery("List server: the database layer failed " + what + ": " + reason.str());
}

// Adds the member line unless the file already has its address: the look
// and the write under one lock (lock 2 and the file's lock), so two
// processes joining one address at once add it once.
Appended AppendMemberLine(const std::string& memberFile, const std::string& line) {
  if (memberFile.empty()) return Appended::kFailed;
  store::GlobalLockGuard guard(kListLock);
  platform::FileLock lock(memberFile, platform::LockMode::Exclusive);
  std::string text;
  platform::ReadWholeFile(memberFile, text);
  std::string address = line, rights;
  SplitMemberLine(address, rights, true);
  if (TextHasMember(text, Lower(address))) return Appended::kAlreadyMember;
  if (!text.empty() && text.back() != '\n') text += "\r\n";
  return platform::WriteFileAtomic(memberFile, text + line + "\r\n") ? Appended::kAdded : Appended::kFailed;
}

bool IsLeave(const std::string& command) {
  return command.rfind("LEAVE", 0) == 0 || command.rfind("UNSUBSCRIBE", 0) == 0;
}

// The rights after a mode or vacation command. Rights 0 stand for the
// list's defaults, so a change starts from those; a result without any
// right is written as kRightNone, as 0 would give the defaults back.
int32_t ChangedRights(int32_t old, const std::string& command, int32_t defaultRights) {
  int32_t value = old != 0 ? old : defaultRights != 0 ? defaultRights : kRightReceive | kRightPost;
  if (command == "DIGEST") value |= kRightDigest;
  else if (command == "NORMAL") value &= ~kRightDigest;
  else if (command == "VACATION") value |= kRightReceive;
  else if (command == "NOVACATION") value &= ~kRightReceive;
  value &= ~kRightNone;
  return value != 0 ? value : kRightNone;
}

enum class Changed { kDone, kNotFound, kFailed };

// Rewrites the member's line: dropped (leave) or with new rights; not found
// when the file holds no line of the member, failed when it cannot be written.
Changed RewriteMember(const std::string& memberFile, const std::string& member, const std::string& command,
                      int32_t defaultRights) {
  store::GlobalLockGuard guard(kListLock);
  platform::FileLock lock(memberFile, platform::LockMode::Exclusive);
  std::string text;
  if (!platform::ReadWholeFile(memberFile, text)) return Changed::kNotFound;
  std::string out;
  bool found = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    const std::string raw = text.substr(pos, next - pos);
    pos = next;
    std::string line = core::Trim(raw), rights;
    const std::string params = core::ExtractField(line, 2, ';', true);
    std::string address = line;
    SplitMemberLine(address, rights, true);
    if (address.empty() || Lower(address) != member) {
      out += raw;
      continue;
    }
    found = true;
    if (IsLeave(command)) continue;
    const int32_t value = ChangedRights(core::StrToNum(rights), command, defaultRights);
    out += core::ExtractField(line, 0, ';') + ";" + std::to_string(value) +
           (params.empty() ? "" : ";" + params) + "\r\n";
  }
  if (!found) return Changed::kNotFound;
  return platform::WriteFileAtomic(memberFile, out) ? Changed::kDone : Changed::kFailed;
}

// ---- member stores ----

// Where a list keeps its members: a member file (source 0), the accounts of
// domains (sources 1 to 4: not the list server's to change) or a table of
// the database layer (source 5).
enum class MemberStore { kFile, kAccounts, kDatabase };

MemberStore StoreOf(const platform::RecordView& list) {
  const uint8_t source = Byte(list, prop::kListMemberSource);
  return source == 0 ? MemberStore::kFile : source == 5 ? MemberStore::kDatabase : MemberStore::kAccounts;
}

// Why the list server cannot change the members of the list ("" when it
// can): accounts lists have no member lines, and a database list needs the
// database layer's member functions.
std::string StoreFault(const platform::RecordView& list) {
  switch (StoreOf(list)) {
    case MemberStore::kFile: return "";
    case MemberStore::kAccounts:
      return "the members of this list are the accounts of the server; the administrator changes them";
    case MemberStore::kDatabase:
      if (store::LoadDatabaseLibrary() && store::DbEntries().DBAddListMember && store::DbEntries().DBDeleteListMember)
        return "";
      return "the members of this list are kept in a database that the list server cannot change";
  }
  return "";
}

// The database description of a list as the layer's texts.
struct DatabaseMembers {
  db::ShortText connection, table;
  explicit DatabaseMembers(const platform::RecordView& list) {
    std::string c, t;
    SplitDatabaseMemberSpec(RawText(list, a::kListDefinition), c, t);
    connection.Set(c);
    table.Set(t);
  }
};

// Adds the member line to the list's members (a row of the address, its
// rights and parameters for a database list), under lock 2.
Appended AddMember(const platform::RecordView& list, const std::string& line) {
  if (StoreOf(list) != MemberStore::kDatabase) return AppendMemberLine(MemberFileOf(list), line);
  std::string address = line, rights;
  SplitMemberLine(address, rights, true);
  const std::string paramsText = core::ExtractField(line, 2, ';', true);
  if (paramsText.size() > 255 || rights.size() > 255) {
    LogDelivery("List server: the parameters of " + address + " are too long for a database list");
    return Appended::kFailed;  // the layer's texts would cut them
  }
  DatabaseMembers m(list);
  const db::ShortText bare(Lower(address)), r(rights), params(paramsText);
  store::GlobalLockGuard guard(kListLock);
  store::DatabaseLockGuard lock;
  const int32_t result = store::CallDb(store::DbEntries().DBAddListMember, 0, m.connection.data(), m.table.data(),
                                       bare.data(), r.data(), params.data());
  if (result == 0) LogDatabaseFailure("adding " + bare.str());
  return result == 1 ? Appended::kAdded : result == 2 ? Appended::kAlreadyMember : Appended::kFailed;
}

// Removes the member or changes its rights. A database list takes the leave
// commands only (the caller refuses the others).
Changed ChangeMemberLine(const platform::RecordView& list, const std::string& bare, const std::string& command) {
  if (StoreOf(list) != MemberStore::kDatabase)
    return RewriteMember(MemberFileOf(list), bare, command, Byte(list, prop::kListDefaultRights));
  DatabaseMembers m(list);
  const db::ShortText address(bare);
  store::GlobalLockGuard guard(kListLock);
  store::DatabaseLockGuard lock;
  const int32_t result =
      store::CallDb(store::DbEntries().DBDeleteListMember, 0, m.connection.data(), m.table.data(), address.data());
  if (result == 0) LogDatabaseFailure("removing " + bare);
  return result == 1 ? Changed::kDone : result == 2 ? Changed::kNotFound : Changed::kFailed;
}

// ---- commands ----

void RunCommand(Run& run, const std::string& line);

// A refusal in the report: what was asked, and why it cannot be done.
void Refuse(Run& run, const std::string& what, const std::string& why) {
  SendText(run, core::ListServerText(ListServerTextId::cLSListError) + Shortened(what) + ": " + why, run.Quiet());
}

// Holds the request `held` until `to` confirms it, and mails `to` the token.
// The sender learns why when it cannot be held: too many requests for one
// message, a request too long for its record, a full pending file.
void RequestConfirmation(Run& run, const std::string& held, Pending p, const std::string& to,
                         const std::string& who, const std::string& what) {
  if (run.reports->confirmations >= kMaxConfirmationsPerMessage) {
    Refuse(run, who, "no confirmation request sent (at most " + std::to_string(kMaxConfirmationsPerMessage) +
                         " per message)");
    return;
  }
  if (held.size() > 127) {
    Refuse(run, who, "the request is too long to be held for confirmation (127 characters)");
    return;
  }
  p.line = held;
  p.token = NewToken();
  if (!AddPending(run, p)) {
    LogDelivery("List server " + run.address + ": the request of " + run.sender + " could not be held");
    Refuse(run, who, "the request could not be held for confirmation; try again later");
    return;
  }
  ++run.reports->confirmations;
  Reply r;
  r.kind = kReplyConfirm;
  r.text = Format(ListServerTextId::cLSConfirm, {who, p.token}) + what;
  r.to = to;
  Send(run, r);
}

// The member text of a JOIN (field 1 in angle brackets after the full name
// of field 2, or the requester) and why it cannot be a member ("" when it can).
std::string JoinFault(const std::string& member) {
  const std::string fault = MemberAddressFault(Lower(core::NormalizeAddress(core::Trim(member), true)));
  if (!fault.empty()) return fault;
  if (member.find_first_of(std::string("\r\n;\0", 4)) != std::string::npos)
    return "a \";\" or a line break in the name";
  return "";
}

// The member line's rights and parameters: the -DIGEST forms start with the
// digest right; field 3 asks for more, which a member gets only as far as
// the list's default rights go (an owner gives any); field 4 the parameters.
std::string MemberLineSuffix(Run& run, const std::string& command, const std::vector<std::string>& f,
                             const platform::RecordView& list) {
  int32_t rights = command.find("-DIGEST") != std::string::npos ? kRightDigest : 0;
  if (f.size() > 3 && !f[3].empty()) {
    const int32_t asked = core::StrToNum(f[3]);
    const int32_t given = run.ownerVerified ? asked : RightsAskedByMail(asked, Byte(list, prop::kListDefaultRights));
    if (given != asked)
      SendText(run, core::ListServerText(ListServerTextId::cLSRights) + "rights " + std::to_string(asked) +
                        " (the list owner gives rights beyond the list's defaults)", false);
    rights |= given;
  }
  std::string suffix = rights ? std::to_string(rights) : "";
  if (f.size() > 4 && !f[4].empty()) suffix += ";" + f[4];
  return suffix.empty() ? suffix : ";" + suffix;
}

// Whether the member may join the list (its second ";" item names who may).
bool AllowedJoiner(Run& run, const platform::RecordView& list, const std::string& memberBare) {
  const std::string joiners = core::ExtractField(RawText(list, a::kListDefinition), 1, ';');
  if (StoreOf(list) == MemberStore::kDatabase || core::Trim(joiners).empty()) return true;
  return store::IsBracketedName(joiners) ? store::IsGroupMember(memberBare, joiners, true)
                                         : IsAddressInMemberFile(run.ConfigPath(core::Trim(joiners)), memberBare);
}

void AddJoined(Run& run, const platform::RecordView& list, const std::string& memberLine,
               const std::string& member, const std::string& listAddress, bool quiet);

void Join(Run& run, const std::string& command, const std::vector<std::string>& f, const std::string& list) {
  platform::Record account(store::kUserRecordSize);
  const bool quiet = run.Quiet();
  if (!IsServedList(run, list, account)) {
    SendText(run, core::ListServerText(ListServerTextId::cLSNoSuchMailingList) + list, quiet);
    return;
  }
  std::string member = run.requester;
  if (f.size() > 1 && !f[1].empty()) {
    member = core::NormalizeAddress(f[1]);
    if (f.size() > 2 && !f[2].empty()) member = f[2] + " " + member;
  }
  const std::string memberBare = Bare(member);
  const std::string fault = JoinFault(member);
  if (!fault.empty()) {
    Refuse(run, list + ", " + member, fault);
    return;
  }
  const std::string storeFault = StoreFault(account);
  if (!storeFault.empty()) {
    Refuse(run, list, storeFault);
    return;
  }
  if (!AllowedJoiner(run, account, memberBare)) {
    SendText(run, Format(ListServerTextId::cLSNotAllowed, {member}) + list, quiet);
    return;
  }
  if (StoreOf(account) == MemberStore::kFile && IsAddressInMemberFile(MemberFileOf(account), memberBare)) {
    SendText(run, Format(ListServerTextId::cLSAlready, {member}) + list, quiet);
    return;
  }
  const std::string memberLine = member + MemberLineSuffix(run, command, f, account);

  const bool other = memberBare != run.sender && memberBare != run.confirmedMember;
  const uint8_t confirmation = Byte(run.account, prop::kListJoinConfirmation);
  if (other && !run.ownerVerified) {
    // Somebody else's address: that address confirms.
    LogDelivery("List server " + run.address + ": join of " + memberBare + " by " + run.sender +
                " waits for the member's confirmation");
    RequestConfirmation(run, memberLine, Pending{"", "", list, kPendingJoin, true}, "<" + memberBare + ">", member,
                        list);
    return;
  }
  if (confirmation != 0 && !run.ownerVerified && run.confirmedMember.empty()) {
    const std::string owners = Text(run.account, prop::kListOwners);
    const bool toOwners = confirmation == 2 && !owners.empty();
    RequestConfirmation(run, memberLine, Pending{"", "", list, kPendingJoin, confirmation == 1},
                        toOwners ? owners : "", member, list);
    return;
  }
  AddJoined(run, account, memberLine, member, list, quiet);
}

// Adds the member line and answers: joined, already a member, or failed.
void AddJoined(Run& run, const platform::RecordView& list, const std::string& memberLine,
               const std::string& member, const std::string& listAddress, bool quiet) {
  const Appended appended = AddMember(list, memberLine);
  if (appended == Appended::kAlreadyMember) {
    SendText(run, Format(ListServerTextId::cLSAlready, {member}) + listAddress, quiet);
    return;
  }
  if (appended != Appended::kAdded) {
    LogDelivery("List server " + run.address + ": " + member + " could not be added to " + listAddress);
    Refuse(run, listAddress, "the member could not be stored");
    return;
  }
  Reply r;
  r.kind = kReplyJoined;
  r.text = Format(ListServerTextId::cLSJoin, {member}) + listAddress;
  r.quiet = quiet;
  r.list = &list;
  Send(run, r);
}

// A confirmed join: the member line stored with the request is added,
// unless the address joined meanwhile.
void CompleteJoin(Run& run, const Pending& p) {
  platform::Record list(store::kUserRecordSize);
  if (!store::FindAccount(core::NormalizeAddress(p.list, true), list, true)) return;
  const std::string storeFault = StoreFault(list);
  if (!storeFault.empty()) {
    Refuse(run, p.list, storeFault);
    return;
  }
  AddJoined(run, list, p.line, core::FirstListItem(p.line), p.list, false);
}

void ChangeMember(Run& run, const std::string& command, const std::vector<std::string>& f,
                  const std::string& list, const std::string& line) {
  platform::Record account(store::kUserRecordSize);
  const bool quiet = run.Quiet();
  if (!IsServedList(run, list, account)) {
    SendText(run, core::ListServerText(ListServerTextId::cLSNoSuchMailingList) + list, quiet);
    return;
  }
  std::string member = run.requester;
  if (f.size() > 1 && !f[1].empty()) member = f[1];
  const std::string memberBare = Bare(member);
  const std::string fault = MemberAddressFault(memberBare);
  std::string storeFault = StoreFault(account);
  if (storeFault.empty() && StoreOf(account) == MemberStore::kDatabase && !IsLeave(command))
    storeFault = "the members of this list are kept in a database: the list owner changes their modes";
  if (!fault.empty() || !storeFault.empty()) {
    Refuse(run, fault.empty() ? list : list + ", " + member, fault.empty() ? storeFault : fault);
    return;
  }
  if (memberBare != run.sender && memberBare != run.confirmedMember && !run.ownerVerified) {
    // Somebody else's membership: that address confirms the command.
    LogDelivery("List server " + run.address + ": " + command + " of " + memberBare + " by " + run.sender +
                " waits for the member's confirmation");
    RequestConfirmation(run, line, Pending{"", "", "<" + memberBare + ">", kPendingMemberCommand, true},
                        "<" + memberBare + ">", memberBare, list);
    return;
  }
  const Changed changed = ChangeMemberLine(account, memberBare, command);
  Reply r;
  if (changed == Changed::kFailed) {
    LogDelivery("List server " + run.address + ": " + command + " of " + memberBare + " failed");
    Refuse(run, list, "the members could not be changed");
    return;
  }
  if (changed == Changed::kNotFound) {
    r.text = Format(ListServerTextId::cLSNoLeave, {memberBare}) + list;
  } else {
    const bool mode = command == "DIGEST" || command == "NORMAL";
    r.kind = kReplyLeft;
    r.text = Format(mode ? ListServerTextId::cLSChangedMode : ListServerTextId::cLSLeave, {memberBare}) + list;
    r.list = &account;
  }
  r.quiet = quiet;
  Send(run, r);
}

// BL/WL: the list server's own filter.dat, or a confirmed owner's own.
void EditFilter(Run& run, const std::string& command, const std::vector<std::string>& f,
                const std::string& arguments) {
  const bool quiet = run.Quiet();
  const bool whitelist = command == "WL" || command == "WHITELIST";
  const bool remove = f.size() > 2 && platform::AsciiUpperCase(f[2]) == "REMOVE";
  const std::string entry = f.empty() ? "" : Bare(f[0]);
  std::string account = f.size() > 1 && !f[1].empty() ? Bare(f[1]) : "";
  const std::string own = Lower(core::FirstListItem(Text(run.account, a::kAliasList)) + "@" + run.domain);
  if (account.empty()) account = own;
  const bool allowed = account == own || (run.ownerVerified && account == run.sender &&
                                          store::ListsIntersect(
                                              account, Text(run.account, prop::kListOwners), true));
  platform::Record found(store::kUserRecordSize);
  std::string domain;
  if (!allowed || entry.empty() || entry.find_first_of("\r\n") != std::string::npos ||
      !store::FindAccount(account, found, true, &domain)) {
    if (!allowed) LogDelivery("List server " + run.address + ": " + command + " for " + account + " by " + run.sender + " refused");
    SendText(run, core::ListServerText(ListServerTextId::cLSListError) + arguments, quiet);
    return;
  }
  // A user's mailbox folder; a list's folder is named by its domain and
  // alias, where the rule reader looks for it.
  std::string folder;
  if (found.U8(store::useroff::kAccountType) == store::kUserAccount) {
    folder = store::GetMailboxFolder(found.Text(store::useroff::kMailboxPath, 127));
  } else {
    const std::string alias = core::FirstListItem(Text(found, a::kAliasList));
    if (!alias.empty() && !platform::HasParentReference(alias))
      folder = store::GetMailboxFolder(Lower(domain) + "\\" + alias + "\\");
  }
  if (folder.empty()) {
    SendText(run, core::ListServerText(ListServerTextId::cLSListError) + arguments, quiet);
    return;
  }
  const std::string file = folder + "filter.dat";
  {
    platform::CreateFolders(folder);
    platform::FileLock lock(file, platform::LockMode::Exclusive);
    std::string text;
    platform::ReadWholeFile(file, text);
    if (!text.empty() && text.back() != '\n') text += "\r\n";
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      const size_t next = end == std::string::npos ? text.size() : end + 1;
      lines.push_back(text.substr(pos, next - pos));
      pos = next;
    }
    for (size_t i = lines.size(); i-- > 0;) {
      std::string rule = core::Trim(core::StripComments(lines[i]));
      int lineAction = 0, currentAction = 0;
      std::string parameters;
      if (ParseRuleAction(rule, lineAction, currentAction, parameters) == 1 && Lower(core::Trim(rule)) == entry)
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    }
    std::string out;
    for (const std::string& l : lines) out += l;
    if (!remove) out += std::string(whitelist ? "1:" : "0:") + entry + "\r\n";
    platform::WriteFileAtomic(file, out);
  }
  Reply r;
  r.kind = kReplyFilter;
  r.text = arguments;
  r.quiet = quiet;
  Send(run, r);
}

void RunCommand(Run& run, const std::string& line) {
  CommandWord word = SplitCommandWord(line);
  if (word.command.empty()) return;
  run.line = line;
  const std::string& command = word.command;
  std::string& arguments = word.arguments;
  const bool quiet = run.Quiet();
  const CommandInfo* info = nullptr;
  for (const CommandInfo& c : kCommands)
    if (command == c.name) info = &c;

  bool switchOn = true;
  if (info && info->switchSetting != 0) {
    const int n = info->switchSetting;
    // Three switches are bits of the option byte, stored inverted.
    if (n == prop::kListServerWhitelistSwitch) switchOn = !ByteBit(run.account, n, 2);
    else if (n == prop::kListServerBlacklistSwitch) switchOn = !ByteBit(run.account, n, 1);
    else if (n == prop::kListServerVacationSwitch) switchOn = !ByteBit(run.account, n, 3);
    else switchOn = Byte(run.account, n) != 0;
  }
  const std::string password = Text(run.account, prop::kListServerPassword);
  const bool moderated = Byte(run.account, prop::kListServerModerated) != 0;
  const bool needsOwner = !switchOn && !run.ownerVerified;
  // The password goes first when the list server is moderated, and for an
  // owner's command whenever the list server has one.
  if (moderated || (needsOwner && run.ownerClaim && !password.empty())) {
    const std::string given = TakeFirstWord(arguments, 127);
    if (!core::SecretsEqual(given, password)) {
      LogDelivery("List server " + run.address + ": " + command + " by " + run.sender + " refused (password)");
      Reply r;
      r.kind = kReplyPassword;
      r.text = core::ListServerText(ListServerTextId::cLSPassword);
      r.quiet = quiet;
      Send(run, r);
      return;
    }
    if (needsOwner && run.ownerClaim) run.ownerVerified = true;
  }
  if (!switchOn && !run.ownerVerified) {
    if (run.ownerClaim && password.empty()) {
      // No password to prove it: the owners confirm the command.
      const std::string owners = Text(run.account, prop::kListOwners);
      if (owners.empty()) return;
      LogDelivery("List server " + run.address + ": " + command + " by " + run.sender +
                  " waits for an owner's confirmation");
      RequestConfirmation(run, line, Pending{"", "", run.address, kPendingOwnerCommand, false}, owners, run.sender,
                          command);
      return;
    }
    LogDelivery("List server " + run.address + ": " + command + " by " + run.sender + " refused (rights)");
    Reply r;
    r.kind = kReplyRights;
    r.text = core::ListServerText(ListServerTextId::cLSRights) + command;
    r.quiet = quiet;
    Send(run, r);
    return;
  }

  const std::vector<std::string> f = CommandFields(arguments);
  std::string list = f.empty() ? "" : f[0];
  if (list.find('@') == std::string::npos) list += "@" + store::GetDomainNameByIndex(0);

  if (command == "JOIN" || command == "SUBSCRIBE" || command == "JOIN-DIGEST" || command == "SUBSCRIBE-DIGEST") {
    Join(run, command, f, list);
  } else if (command.rfind("LEAVE", 0) == 0 || command.rfind("UNSUBSCRIBE", 0) == 0 || command == "DIGEST" ||
             command == "NORMAL" || command == "VACATION" || command == "NOVACATION") {
    ChangeMember(run, command, f, list, line);
  } else if (command == "LISTS") {
    Reply r;
    r.kind = kReplyLists;
    Send(run, r);
  } else if (command == "WHICH") {
    Reply r;
    r.kind = kReplyWhich;
    r.text = arguments.find('@') != std::string::npos ? core::Trim(arguments) : run.requester;
    Send(run, r);
  } else if (command == "RECIPIENTS" || command == "REVIEW") {
    std::string target = core::Trim(arguments);
    if (target.find('@') == std::string::npos) target += "@" + store::GetDomainNameByIndex(0);
    platform::Record account(store::kUserRecordSize);
    Reply r;
    if (IsServedList(run, target, account)) {
      r.kind = kReplyRecipients;
      r.text = target;
      r.listRecipientsOf = target;
    } else {
      r.text = core::ListServerText(ListServerTextId::cLSNoSuchMailingList) + target;
    }
    Send(run, r);
  } else if (command == "BL" || command == "BLACKLIST" || command == "WL" || command == "WHITELIST") {
    EditFilter(run, command, f, arguments);
  } else if (command == "HELP") {
    Reply r;
    r.kind = kReplyHelp;
    Send(run, r);
  } else {
    SendText(run, core::ListServerText(ListServerTextId::cLSError) + command, quiet);
  }
}

}  // namespace

std::string PendingFileName(const platform::RecordView& listServer) {
  const std::string served = core::FirstListItem(RawText(listServer, a::kListDefinition));
  if (!core::Trim(served).empty())
    return store::ExpandConfigPath(served, store::ConfigFolder()) + ".cfl";
  return store::ConfigFolder() + core::FirstListItem(Text(listServer, a::kAliasList)) + ".cfl";
}

bool IsAddressInMemberFile(const std::string& memberFile, const std::string& address) {
  std::string text;
  if (memberFile.empty() || !platform::ReadWholeFile(memberFile, text)) return false;
  return TextHasMember(text, Bare(address));
}

// Whether the address is a list server of this system (this one or another):
// its reports are never commands, or two list servers answer each other.
bool IsListServerAddress(const std::string& address) {
  platform::Record account(store::kUserRecordSize);
  return store::FindAccount(address, account, true) &&
         account.U8(store::useroff::kAccountType) == store::kMailingList && Byte(account, a::kListServerFlag) != 0;
}

namespace {

// Runs the body's command lines, the first kMaxCommandLines of them; the
// report says how many more were left.
void RunCommandLines(Run& run) {
  const CommandText commands = MessageCommands(run.c->MessageFile, kBodyMax, kMaxCommandLines);
  for (const std::string& line : commands.lines) {
    Run each = run;  // every line is prepared on its own
    try {
      RunCommand(each, line);
    } catch (const std::exception& e) {
      // one command's failure ends that command only
      LogDelivery("List server " + run.address + ": command failed: " + e.what());
    }
  }
  if (commands.ignored == 0) return;
  LogDelivery("List server " + run.address + ": " + std::to_string(commands.ignored) + " command lines of " +
              run.sender + " ignored");
  run.line = "...";
  SendText(run, "Only the first " + std::to_string(kMaxCommandLines) + " command lines of a message are read; " +
                    std::to_string(commands.ignored) + " more were ignored", false);
}

}  // namespace

bool DeliverToListServer(TSMTPConnection& c, const platform::RecordView& listServer,
                         const std::string& address) {
  Run run;
  run.c = &c;
  run.account = listServer;
  run.address = core::NormalizeAddress(address, true);
  run.domain = DomainOf(run.address);
  run.sender = Bare(c.Sender);
  if (run.sender.empty() || IsAutomaticMessage(c.MessageFile) || run.sender == run.address ||
      IsListServerAddress(run.sender)) {
    LogDelivery("List server " + run.address + ": no commands taken from " +
                (run.sender.empty() ? std::string("the null sender") : run.sender + " (automatic message)"));
    return true;
  }
  const std::string from = DecodedHeader(c.MessageFile, "From: ");
  run.requester = Bare(from) == run.sender ? core::Trim(from) : "<" + run.sender + ">";
  // An owner by the From header: a claim, proved by the password or by an
  // owner's confirmation.
  std::string fromList;
  for (size_t i = 0;; ++i) {
    const std::string item = core::ExtractField(from, static_cast<int>(i), ';');
    if (item.empty() && i > 0) break;
    std::string alias, domain;
    store::SplitAddress(core::NormalizeAddress(item, true), alias, domain);
    if (!alias.empty()) fromList += alias + "@" + (domain.empty() ? store::GetDomainNameByIndex(0) : domain) + ";";
    if (item.empty()) break;
  }
  std::string owners;
  const std::string ownerText = Text(listServer, prop::kListOwners);
  for (size_t i = 0;; ++i) {
    const std::string item = core::ExtractField(ownerText, static_cast<int>(i), ';');
    if (item.empty()) break;
    if (store::IsBracketedName(item)) {
      owners += item + ";";
      continue;
    }
    std::string alias, domain;
    store::SplitAddress(core::NormalizeAddress(item, true), alias, domain);
    owners += alias + "@" + (domain.empty() ? store::GetDomainNameByIndex(0) : domain) + ";";
  }
  run.ownerClaim = !fromList.empty() && !owners.empty() && store::ListsIntersect(fromList, owners, true);

  // A reply quoting the token of a pending request completes it.
  const std::string subject = DecodedHeader(c.MessageFile, "Subject: ");
  Pending p;
  const bool confirmed = TakePending(run, subject, p);
  if (!confirmed) {
    // A subject quoting something shaped like a token that confirms
    // nothing: a late, used, foreign or guessed token.
    static const std::string hex = "0123456789abcdef";
    size_t run16 = 0;
    bool tokenLike = false;
    for (char ch : subject) {
      run16 = hex.find(ch) != std::string::npos ? run16 + 1 : 0;
      if (run16 >= 32) tokenLike = true;
    }
    if (tokenLike)
      LogDelivery("List server " + run.address + ": the token quoted by " + run.sender +
                  " confirms no pending request");
  }
  Reports reports;
  run.reports = &reports;
  if (confirmed) {
    LogDelivery("List server " + run.address + ": request confirmed by " + run.sender);
    run.line = p.line;
    if (p.kind == kPendingJoin) {
      CompleteJoin(run, p);
    } else if (p.kind == kPendingOwnerCommand) {
      run.ownerVerified = true;
      RunCommand(run, p.line);
    } else {
      run.confirmedMember = Bare(p.list);
      RunCommand(run, p.line);
    }
  } else if (Byte(listServer, prop::kListServerCommandsInSubject)) {
    RunCommand(run, core::TrimBlanks(subject));
  } else {
    RunCommandLines(run);
  }
  for (const Report& report : reports.list) SendReport(run, report);
  return true;
}

void WireListServer() {
  Hooks().listServer = [](TSMTPConnection& c, const platform::RecordView& account, const std::string& address) {
    return DeliverToListServer(c, account, address);
  };
}

}  // namespace delivery
