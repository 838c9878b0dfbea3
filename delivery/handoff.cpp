/*
 * Turns a ";" list of remote recipients into queue files and wakes the SMTP service. HandOffRemote
 * checks the message-wide values first, then takes recipients one by one from QueueRecipients,
 * builds an envelope for each, lets further recipients join it and has WriteQueueFile store
 * envelope, trace line and message as one file. HandOffRun carries what the files of one call
 * share, and collects the last name and the count that the statistics and dialling steps need at
 * the end. A refused recipient or a failed file makes the result false, but the remaining
 * recipients are still tried.
 */
#include "delivery/handoff.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "core/address.h"
#include "core/mime.h"
#include "core/services.h"
#include "core/servicecmd.h"
#include "core/strings.h"
#include "delivery/domainkey.h"
#include "delivery/hooks.h"
#include "delivery/listfiles.h"
#include "delivery/mailbox.h"
#include "delivery/queuefiles.h"
#include "delivery/settings.h"
#include "delivery/srs.h"
#include "platform/codepage.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/mailboxrecords.h"
#include "store/userstats.h"

namespace delivery {

namespace {

constexpr int32_t kSmtpWakeMessage = 1536;
constexpr int32_t kDialCommand = 1290;
constexpr uint8_t kSmtpService = 0;
constexpr uint8_t kControlService = 2;
// Byte offsets of the account's three 16-bit send-limit words (messages per
// day high and low word, megabytes per day).
constexpr size_t kSendLimitWords[] = {1018, 1024, 1026};
constexpr size_t kDialUpFlagA = 3900;
constexpr size_t kDialUpFlagB = 3629;

// The first keywords of envelope lines; a message starting with one gets a
// trace line in front in its queued copy.
constexpr std::string_view kEnvelopeKeys[] = {"listfile:", "envid:", "ret:", "msgid:",
                                              "host:",     "from:",  "to:"};

bool HasLineBreak(std::string_view s) {
  // The explicit length 3 keeps the NUL in the search set; without it the view would end before
  // the NUL and look for CR and LF only.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string Lower(std::string_view s) { return platform::AnsiLowerCase(s); }

// Splits " NOTIFY=..." off an item (any letter case).
void SplitNotify(const std::string& item, std::string& address, std::string& notify) {
  const size_t at = platform::AnsiUpperCase(item).find(" NOTIFY=");
  if (at == std::string::npos) {
    address = item;
    notify.clear();
  } else {
    address = item.substr(0, at);
    notify = item.substr(at);
  }
}

// The dial-up mode (setting 126, kept as two flags of the record): 1, 2 or
// 0 for off.
int DialUpMode() {
  // The first flag wins when both are set.
  if (store::ConfigByteAt(kDialUpFlagA) != 0) return 1;
  return store::ConfigByteAt(kDialUpFlagB) != 0 ? 2 : 0;
}

// Counters stop at their 32-bit limit.
uint32_t AddCount(uint32_t v, int64_t n) {
  // The sum is made in 64 bits before it is capped: 4294967290 + 10 gives 4294967295, where 32-bit
  // arithmetic would wrap to 4. Callers pass no negative n.
  return static_cast<uint32_t>(std::min<int64_t>(int64_t{v} + n, UINT32_MAX));
}

// Adds this hand-off to the local sender's daily counts. It only records: no message is refused
// here, and a sender without limits costs no file access.
void CountSenderLimits(const TSMTPConnection& c, const std::string& list) {
  // The size test must come first, because the fields below are read at fixed offsets of a full
  // user record.
  if (!c.SenderIsLocal || c.SenderAccount.size() < store::kUserRecordSize) return;
  const platform::RecordView account = c.SenderAccount;
  if (core::Trim(account.Text(store::useroff::kAliasList, 255)).empty()) return;
  bool limited = store::ConfigFlag(setting::kDomainLimits);
  for (size_t off : kSendLimitWords) limited = limited || account.U16(off) != 0;
  if (!limited) return;
  // Counts separators, so a list whose items each end with one is counted exactly: "a@x;b@y;"
  // gives 2. A lone item without a separator counts as 1.
  int64_t n = std::count(list.begin(), list.end(), ';');
  if (n == 0) n = 1;
  const std::string folder = AccountMailboxFolder(account);
  if (folder.empty()) return;
  // One read-change-write per sender at a time, across threads and
  // processes: the file lock of limits.dat.
  platform::CreateFolders(folder);
  platform::FileLock lock(folder + "limits.dat", platform::LockMode::Exclusive);
  platform::Record limits(store::kAccountLimitsSize);
  store::ReadAccountLimits(account, limits);
  const double today = std::floor(platform::Now());
  // The first hand-off of a new day starts from zero. The negated equality is also true for NaN,
  // so a record with an unusable day value is reset as well.
  if (!(std::floor(limits.F64(store::limitsoff::kDay)) == today)) {
    limits.Zero();
    limits.SetF64(store::limitsoff::kDay, today);
  }
  // Multiplying before dividing loses less to rounding: 3 recipients of 1500 bytes give 4500 /
  // 1024 = 4, while dividing first would give 3. A negative size counts as 0.
  const int64_t kb = n * std::max<int64_t>(c.MessageSize, 0) / 1024;
  limits.SetU32(store::limitsoff::kMessages, AddCount(limits.U32(store::limitsoff::kMessages), n));
  limits.SetU32(store::limitsoff::kKilobytes, AddCount(limits.U32(store::limitsoff::kKilobytes), kb));
  store::WriteAccountLimits(account, limits);
}

// Whether the first line of a file reads as an envelope line.
bool StartsLikeEnvelope(const std::string& file) {
  // Looks at no more than the first 256 bytes, lower-cased to suit the keys. An ordinary message
  // whose first header is "From:" matches too. A file that cannot be opened or read counts as no
  // match.
  platform::File f;
  char buf[256];
  size_t n = 0;
  if (!f.TryOpen(file, platform::OpenMode::Read) || !f.TryRead(buf, sizeof buf, n)) return false;
  const std::string head = Lower(std::string_view(buf, n));
  for (std::string_view key : kEnvelopeKeys)
    if (head.compare(0, key.size(), key) == 0) return true;
  return false;
}

}  // namespace

// ---- the remaining recipients ----

QueueRecipients::QueueRecipients(std::string_view list) {
  // A list ending in ";" gives one last pass with an empty item, which is dropped. At the end of
  // the list semi becomes its size, so start moves past it and the loop stops.
  size_t start = 0;
  while (start <= list.size()) {
    size_t semi = list.find(';', start);
    if (semi == std::string_view::npos) semi = list.size();
    std::string item = core::Trim(list.substr(start, semi - start));
    if (!item.empty()) {
      const size_t index = items_.size();
      // Every "@" starts a domain key that runs to " ", ">" or the end.
      std::vector<std::string> keys;
      for (size_t at = item.find('@'); at != std::string::npos; at = item.find('@', at + 1)) {
        const size_t end = item.find_first_of(" >", at + 1);
        std::string key = item.substr(at + 1, (end == std::string::npos ? item.size() : end) - at - 1);
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
      }
      // Items are numbered in list order, so the indexes under each key ascend and bundling keeps
      // that order.
      for (std::string& key : keys) byDomain_[key].push_back(index);
      items_.push_back(std::move(item));
    }
    start = semi + 1;
  }
  taken_.assign(items_.size(), false);
  left_ = items_.size();
}

// The item must be in range and not yet taken, or left_ would no longer match taken_. Its index
// stays in byDomain_; the lookups skip it by its taken_ mark.
bool QueueRecipients::Take(size_t i, std::string& item) {
  taken_[i] = true;
  --left_;
  item = items_[i];
  return true;
}

bool QueueRecipients::TakeFirst(std::string& item) {
  while (next_ < items_.size() && taken_[next_]) ++next_;
  // next_ only moves forward, past items that bundling has already taken, so all calls together
  // walk the list once.
  if (next_ >= items_.size()) return false;
  return Take(next_, item);
}

bool QueueRecipients::NextQueueRecipient(const std::string& domain, bool byDomain,
                                         std::string& address) {
  if (!byDomain) {
    if (!TakeFirst(address)) return false;
  } else {
    const auto it = byDomain_.find(domain);
    if (it == byDomain_.end()) return false;
    // Each domain keeps its own position, created as 0 on first use. Taken items are never given
    // back, so the position need not return, and repeated calls do not rescan the list.
    size_t& pos = domainPos_[domain];
    while (pos < it->second.size() && taken_[it->second[pos]]) ++pos;
    if (pos >= it->second.size()) return false;
    Take(it->second[pos], address);
  }
  std::string addr, notify, host;
  SplitNotify(address, addr, notify);
  // The host of a joining recipient's route is dropped: a queue file has at most one Host line,
  // set by its first recipient. The address is rewritten only when it had a route.
  if (ParseSourceRoute(addr, host)) address = addr + notify;
  return true;
}

// ---- source routes, deferred delivery, SRS, dialling ----

bool ParseSourceRoute(std::string& address, std::string& host) {
  // Both arguments stay untouched until the route has been split completely, so a caller may
  // preset host with a fallback and keep it on false.
  if (address.empty() || address.find(':') == std::string::npos) return false;
  const size_t atPos = address[0] == '<' ? 1 : 0;
  if (address.size() <= atPos || address[atPos] != '@') return false;
  const std::string bare = core::NormalizeAddress(address, true);
  if (bare.empty() || bare[0] != '@') return false;
  const size_t comma = bare.find(',');
  const size_t blank = bare.find(' ');
  // With several hops the first ends at the comma: "@a,@b:user@c" gives host "a" and leaves
  // "@b:user@c" as the address. A comma after a blank does not count as a hop separator, and ":"
  // is used instead.
  char sep = comma != std::string::npos ? ',' : ':';
  if (comma != std::string::npos && blank != std::string::npos && blank < comma) sep = ':';
  const size_t at = bare.find(sep, 1);
  if (at == std::string::npos) return false;
  std::string h = core::Trim(bare.substr(1, at - 1));
  std::replace(h.begin(), h.end(), '#', ':');
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = core::Trim(h.substr(1, h.size() - 2));
  host = h;
  address = core::NormalizeAddress(bare.substr(at + 1));
  return true;
}

platform::DateTime ParseDeferredDelivery(const std::string& messageFile) {
  std::string v = core::GetFileHeader(messageFile, "Deferred-Delivery");
  // Drops the weekday. "Tue, 5 Mar 2024 14:30:00" becomes "5 Mar 2024 14 30 00" once the colons
  // are blanks, so the six fields are day, month, year, hour, minute and second. Later text is
  // ignored.
  const size_t comma = v.find(", ");
  if (comma != std::string::npos) v.erase(0, comma + 2);
  v = core::Trim(v);
  std::replace(v.begin(), v.end(), ':', ' ');
  std::vector<std::string> f;
  for (int i = 0; i < 6; ++i) f.push_back(core::ExtractFieldCollapsed(v, i, ' '));
  // Field 1 is left out because it holds the month name, looked up below. Any missing or
  // non-numeric field gives 0, which the hand-off takes as not deferred.
  for (int i : {0, 2, 3, 4, 5})
    if (f[i].empty() || !core::IsNumberString(f[i])) return 0;
  int month = 0;
  for (size_t m = 0; m < core::kMonthNames.size(); ++m)
    if (Lower(f[1]) == Lower(core::kMonthNames[m])) month = static_cast<int>(m) + 1;
  if (month == 0) return 0;
  int year = core::StrToNum(f[2]);
  // Short years fall in this century: 24 becomes 2024.
  if (year < 1000) year += 2000;
  platform::DateTime d = 0, t = 0;
  if (!platform::TryEncodeDate(year, month, core::StrToNum(f[0]), d) ||
      !platform::TryEncodeTime(core::StrToNum(f[3]), core::StrToNum(f[4]), core::StrToNum(f[5]), 0, t))
    return 0;
  return d + t;
}

std::string MakeSRSSender(const std::string& sender) {
  std::string domain;
  const std::string own = core::GetAddressDomain(sender);
  // The sender's own domain is used only when it is local, since bounces to an SRS address must
  // come back to a server that can decode it. Other senders get the first domain.
  if (store::ConfigFlag(setting::kSenderRewritingOwnDomain) && !own.empty() && store::IsLocalDomain(own))
    domain = own;
  else
    domain = store::GetDomainNameByIndex(0);
  return SRSEncode(store::ConfigText(setting::kSenderRewritingSecret), sender, domain);
}

// A pattern must equal a whole line after trimming, in any letter case: "X-Dial: yes" matches
// "x-dial: YES" but not "X-Dial: yes, now". The envelope lines in front of the message are
// compared too, and the first empty line ends the search.
bool MatchesDialHeader(const std::string& queueFile) {
  std::string patterns;
  if (!platform::TryReadWholeFile(store::ConfigFolder() + "dialheader.dat", patterns)) return false;
  std::vector<std::string> list;
  for (std::string_view line : core::SplitLines(patterns)) {
    const std::string p = Lower(core::Trim(core::StripComments(line)));
    if (!p.empty()) list.push_back(p);
  }
  platform::File f;
  if (!f.TryOpen(queueFile, platform::OpenMode::Read)) return false;
  // Only the header block is read.
  std::string pending;
  char buf[4096];
  for (;;) {
    size_t n = 0;
    if (!f.TryRead(buf, sizeof buf, n)) return false;
    pending.append(buf, n);
    size_t start = 0;
    for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      const std::string line = Lower(core::Trim(std::string_view(pending).substr(start, lf - start)));
      if (line.empty()) return false;
      if (std::find(list.begin(), list.end(), line) != list.end()) return true;
    }
    // Keeps the unfinished last line for the next read, so a line that crosses a 4096-byte
    // boundary is still compared whole.
    pending.erase(0, start);
    // At the end of the file the rest is a last line without a line feed, which gets its own
    // comparison.
    if (n == 0) {
      const std::string line = Lower(core::Trim(pending));
      return !line.empty() && std::find(list.begin(), list.end(), line) != list.end();
    }
  }
}

bool DialTrigger(const std::string& queueFile, bool force) {
  // The tests run in order and stop at the first that holds, so the folders are counted only
  // without force and the file is read only when the count was not enough. A threshold of 0 turns
  // the count test off.
  bool dial = force;
  const int64_t threshold = store::ConfigInt(setting::kDialQueueCount);
  if (!dial && threshold != 0)
    dial = CountQueueFiles(ForwardFolder(), false) + CountQueueFiles(RetryFolder(), false) >= threshold;
  if (!dial && !queueFile.empty() && store::ConfigFlag(setting::kDialHeader))
    dial = MatchesDialHeader(queueFile);
  if (!dial) return false;
  core::PostServiceCommand(kControlService, kDialCommand, 0, 0);
  return true;
}

bool IsQueueHost(std::string_view host) {
  size_t end = host.size();
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    // A close below 2 means empty brackets, "[]". For "[::1]:25" close is 4 and end becomes 5,
    // where the port's colon must stand.
    if (close == std::string_view::npos || close < 2) return false;
    for (char ch : host.substr(1, close - 1))
      if (!std::isxdigit(static_cast<unsigned char>(ch)) && ch != '.' && ch != ':') return false;
    end = close + 1;
  } else {
    // The first colon ends the name, so an IPv6 address without brackets fails: "fe80::1" would
    // leave ":1" as its port.
    end = host.find(':');
    if (end == std::string_view::npos) end = host.size();
    const std::string_view name = host.substr(0, end);
    if (name.empty() || name.front() == '.' || name.front() == '-' ||
        name.find("..") != std::string_view::npos)
      return false;
    for (char ch : name)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-' && ch != '_')
        return false;
  }
  if (end == host.size()) return true;
  if (host[end] != ':') return false;
  const std::string_view port = host.substr(end + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char ch : port)
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  return true;
}

// ---- the hand-off ----

namespace {

struct HandOffRun {
  std::string source;     // the file whose bytes are queued
  std::string trace;      // a trace line put in front of the message, or ""
  std::string head;       // ListFile:, EnvID:, Ret:, MsgID: lines
  std::string from;       // the From: line's address
  platform::DateTime deferred = 0;
  // Stays empty when no file was placed; DialTrigger then skips its header test.
  std::string lastFile;
  int files = 0;
};

// Writes one queue file; false when it could not be written whole. The
// bytes go to a claimed working name (".tm$", which the queue never reads)
// and the complete file moves onto its queue name without replacing any
// file: other processes count their names from the same clock, so a taken
// name is passed over for the next free one.
bool WriteQueueFile(HandOffRun& run, const std::string& envelope) {
  const std::string folder = ForwardFolder();
  store::SweepStaleLeftoversOnce(folder);
  const std::string name = store::MakeUniqueFileName(folder, ".tm$", false);
  if (name.empty()) return false;
  // The last four characters are replaced further down, so a name with another ending is given up
  // here.
  if (name.size() < 4 || name.compare(name.size() - 4, 4, ".tm$") != 0) {
    platform::DeleteFile(name);
    return false;
  }
  platform::File f;
  if (!f.TryOpen(name, platform::OpenMode::Create)) {
    // A missing folder is the one failure mended here: it is created and the open tried once more.
    const size_t slash = name.find_last_of("\\/");
    if (slash != std::string::npos) platform::CreateFolders(name.substr(0, slash + 1));
    if (platform::FsResult r = f.TryOpen(name, platform::OpenMode::Create); !r) {
      LogDelivery("Queue file not created: " + r.message());
      platform::DeleteFile(name);
      return false;
    }
  }
  platform::FsResult r = f.TryWrite(envelope);
  // Each step runs only if the one before succeeded, so r keeps the first failure. The sync comes
  // before the move, so a file gets its queue name only after its bytes were flushed.
  if (r) r = f.TryWrite(run.trace);
  if (r) r = TryCopyInto(f, run.source);
  if (r) r = f.TrySync();
  // Closed before the delete or move below, which Windows can refuse for an open file.
  f.Close();
  if (!r) {
    LogDelivery("Message not queued in " + name + ": " + r.message());
    platform::DeleteFile(name);
    return false;
  }
  // A deferred message waits in the retry folder under a name that carries
  // its due time.
  auto shape = [&run](std::string& candidate) {
    return run.deferred == 0 || RenameQueueFile(candidate, 1, false, run.deferred);
  };
  std::string complete = name.substr(0, name.size() - 4) + ".tmp";
  bool placed = shape(complete) && platform::MoveFile(name, complete, false);
  // Searches for another name only while the working file still exists; the same shape step puts
  // the due time into each candidate.
  if (!placed && platform::IsFile(name)) {
    complete = store::MoveToUniqueFileName(name, folder, ".tmp", shape);
    placed = !complete.empty();
  }
  if (!placed) {
    LogDelivery("Message not queued in " + name + ": no queue name could be taken");
    platform::DeleteFile(name);
    return false;
  }
  run.lastFile = complete;
  ++run.files;
  return true;
}

}  // namespace

bool HandOffRemote(TSMTPConnection& c, const std::string& list) {
  SpamFolderSettings spam;
  if (Hooks().spamSettings) spam = Hooks().spamSettings();
  // Reports success although nothing is queued, so the caller treats the recipients as dealt with.
  if (c.IsSpam && spam.outgoingRules == 2) return true;

  CountSenderLimits(c, list);

  HandOffRun run;
  run.source = c.MessageFile;
  if (store::ConfigFlag(setting::kReturnReceipts)) run.deferred = ParseDeferredDelivery(c.MessageFile);

  // The message-wide envelope values.
  run.from = c.Sender;
  if (store::ConfigFlag(setting::kSenderRewriting) &&
      CheckListFile(c, store::ConfigFolder() + "srsbypass.dat", "") != 0)
    run.from = MakeSRSSender(c.Sender);
  // These values are shared by all files of the call, so a line break in one stops the whole
  // message before the first file is written.
  for (const std::string* v : {&c.ListFile, &c.EnvelopeId, &c.ReturnMode, &c.MessageId, &run.from}) {
    if (HasLineBreak(*v)) {
      LogDelivery("Envelope value with a line break, message not queued: " + list);
      return false;
    }
  }
  if (c.FromList) run.head += "ListFile: " + c.ListFile + "\r\n";
  if (!c.EnvelopeId.empty()) run.head += "EnvID: " + c.EnvelopeId + "\r\n";
  if (!c.ReturnMode.empty()) run.head += "Ret: " + c.ReturnMode + "\r\n";
  if (!c.MessageId.empty()) run.head += "MsgID: " + c.MessageId + "\r\n";

  const bool byDomain = store::ConfigFlag(setting::kBundleByDomain);
  const int64_t further = store::ConfigInt(setting::kFurtherQueueRecipients);
  bool result = true;
  bool signedOnce = false, traceChecked = false;
  std::string signedFile;
  QueueRecipients left(list);
  std::string item;
  while (left.TakeFirst(item)) {
    if (HasLineBreak(item)) {
      LogDelivery("Recipient not queued (envelope value refused): " + item);
      result = false;
      continue;
    }
    std::string address, notify;
    SplitNotify(item, address, notify);
    const std::string bare = core::NormalizeAddress(address, true);
    // An item that holds no address is passed over without making the result false.
    if (bare.empty()) continue;
    std::string alias, domain;
    store::SplitAddress(bare, alias, domain);

    // The relay host is only the starting value: a source route overwrites it and so takes
    // precedence.
    std::string host = c.UseRelayHost ? c.RelayHost : std::string();
    const bool routed = ParseSourceRoute(address, host);
    // The characters IsQueueHost admits also exclude line breaks, so the Host line needs no
    // separate test.
    if ((routed || c.UseRelayHost) && !IsQueueHost(host)) {
      LogDelivery("Recipient not queued (envelope value refused): " + item);
      result = false;
      continue;
    }
    std::string envelope = run.head;
    if (routed || c.UseRelayHost) envelope += "Host: " + host + "\r\n";
    envelope += "From: " + run.from + "\r\n";
    envelope += "To: " + address + notify + "\r\n";
    int64_t added = 0;
    std::string more;
    while (left.NextQueueRecipient(domain, byDomain, more)) {
      // A refused recipient is used up but does not count towards the limit, so another can take
      // its place in this file.
      if (HasLineBreak(more)) {
        LogDelivery("Recipient not queued (envelope value refused): " + more);
        result = false;
        continue;
      }
      envelope += "To: " + more + "\r\n";
      // The limit excludes the recipient that opened the file: with a setting of 3 a file holds up
      // to four To lines.
      if (++added >= further) break;
    }

    if (store::ConfigFlag(setting::kDomainKeysSigning) && !signedOnce) {
      // Signed once per hand-off; the queued copies are written from the
      // signed file, the message file of entry stays as it is.
      signedOnce = true;
      // When signing fails the message is queued unsigned from its own file, and the cleared name
      // keeps the delete after the loop from running.
      if (SignForDomainKeys(c, signedFile)) run.source = signedFile;
      else signedFile.clear();
    }
    // Must follow signing, which can change the file that is queued and so its first line. The
    // trace line then stays in run for all files of this call.
    if (!traceChecked) {
      // A first line that reads as an envelope line would be taken for one
      // by the SMTP service: a trace line goes in front of it.
      traceChecked = true;
      if (StartsLikeEnvelope(run.source))
        BuildReceivedHeader(c.SessionSocket.get(), "", "", run.trace, nullptr);
    }
    if (!WriteQueueFile(run, envelope)) result = false;
  }
  // The signed file is the source of each copy, so it can go only after the loop.
  if (!signedFile.empty()) platform::DeleteFile(signedFile);

  // One message is counted however many files it took, but the bytes count per file: 3000 bytes in
  // 2 files add 1 and 6000.
  if (store::ConfigFlag(setting::kUserStatistics) && c.SenderIsLocal &&
      c.SenderAccount.size() >= store::kUserRecordSize && run.files > 0) {
    platform::Record inc(store::kUserStatRecordSize);
    inc.SetU32(store::statoff::kSentOut, 1);
    inc.SetU32(store::statoff::kSentOutBytes,
               AddCount(0, std::max<int64_t>(c.MessageSize, 0) * run.files));
    store::AddUserStatistics(c.SenderAccount, inc);
  }
  core::PostServiceWindowMessage(kSmtpService, kSmtpWakeMessage, 0, 0);
  // One file is enough for the header test, since all files of this call carry the same message
  // headers.
  if (DialUpMode() != 0) DialTrigger(run.lastFile, false);
  return result;
}

}  // namespace delivery
