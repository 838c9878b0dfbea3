/*
 * Holds messages from senders that are not yet confirmed, mails them a link and delivers the held
 * messages once the pair is authorised. HoldForChallenge looks up the state of a sender and
 * recipient pair in the database, and for a new or pending pair stores the message in a randomly
 * named folder. That folder's challenge.dat carries the pair and its code, and AuthorizeChallenge
 * reads it back later, records state "1" and delivers what the folder holds. Both run under the
 * same pair lock. The last functions let an administrator list, add, delete and authorise pairs.
 */
#include "antispam/challenge.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "antispam/spamsettings.h"
#include "core/address.h"
#include "core/digest.h"
#include "core/lists.h"
#include "core/servertexts.h"
#include "core/servicecmd.h"
#include "core/strings.h"
#include "core/templates.h"
#include "db/dbapi.h"
#include "delivery/driver.h"
#include "delivery/headers.h"
#include "delivery/spamscope.h"
#include "platform/codepage.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/record.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/dblayer.h"
#include "store/domain_fields.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/locks.h"
#include "store/logwriter.h"
#include "store/setting_numbers.h"

namespace antispam {

namespace {

namespace setting = store::setting;

constexpr uint8_t kAntispamLog = 9;
constexpr size_t kRecordSize = 1024;
// HoldMessage writes and AuthorizeChallenge reads by these offsets, so changing them would misread
// the challenge.dat files already on disk.
constexpr size_t kRecordSender = 0, kRecordRecipient = 256, kRecordCode = 512, kRecordIP = 768;
// Two hex digits for each of the 16 bytes that MakeChallengeFolderName draws.
constexpr size_t kFolderNameLength = 32;
// Must stay lower-case, because HeldPairs compares it with a lower-cased file name.
constexpr const char* kRecordFile = "challenge.dat";
// MakeChallengeCode draws an index below 24 here and below 8 for the digits, so the lengths of
// both texts and those bounds must change together.
constexpr const char* kCodeLetters = "ABCDEFGHJKLMNPQRSTUVWXYZ";  // no I, no O
constexpr const char* kCodeDigits = "23456789";

void Log(const std::string& text) {
  store::WriteLog(0, kAntispamLog, "AntiSpam", text, 1);
}

// The anti-spam log's own line without a message: written when the level
// (setting 351) has bit 0 set, in the name column "SYSTEM".
void LogSystemLine(const std::string& text) {
  const int64_t level = store::ConfigInt(setting::kAntispamLogLevel);
  if (level == 0 || (level & 1) == 0) return;
  store::WriteLog(platform::CurrentThreadId(), kAntispamLog, "SYSTEM", text.substr(0, 255),
                  static_cast<uint8_t>(level));
}

// Bytes from the cryptographic random source. A source that fails is a
// fault of the machine: nothing predictable is handed out instead.
void RandomBytes(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1)
    throw std::runtime_error("the random source failed");
}

// A uniformly drawn value below `bound` (bound <= 256).
unsigned RandomBelow(unsigned bound) {
  // Bytes at or above the limit are drawn again, because a plain remainder would favour small
  // values. For bound 24 the limit is 240, so each result comes from exactly 10 byte values; for
  // bound 8 it is 256 and nothing is redrawn. A bound of 0 would divide by zero.
  const unsigned limit = 256 - 256 % bound;
  for (;;) {
    unsigned char b;
    RandomBytes(&b, 1);
    if (b < limit) return b % bound;
  }
}

// Ends with a backslash, so names are appended directly. GetChallengeFolderPath and
// HoldForChallenge check for an empty spam folder first, since this would otherwise give a
// relative path.
std::string ChallengeRoot() { return SpamFolder() + "challenge\\"; }

bool DatabaseBound() { return store::IsDatabaseLibraryBound(); }

db::ShortText Connection() { return db::ShortText(SpamChallengeConnection()); }

// Holds of one sender and recipient pair, and the authorisation of its
// folder, run one at a time in every process: a file lock per stripe of
// pairs in the challenge folder.
class PairLock {
 public:
  PairLock(const std::string& sender, const std::string& recipient) {
    const std::string root = ChallengeRoot();
    if (!platform::CreateFolders(root)) return;
    // Lower-casing makes spellings of one address that differ in case share a lock, and the line
    // feed keeps "ab" + "c" apart from "a" + "bc".
    const std::string key =
        platform::AnsiLowerCase(sender) + "\n" + platform::AnsiLowerCase(recipient);
    // Two characters of the digest name the lock file, which bounds the number of such files
    // however many pairs exist. Unrelated pairs that fall on one stripe merely wait for each
    // other.
    const std::string stripe = core::MD5String(key, true).substr(0, 2);
    // The lock file lies beside the challenge folders, not inside one, so AuthorizeChallenge can
    // delete a folder while it holds the lock.
    lock_.Lock(root + "hold-" + stripe, platform::LockMode::Exclusive);
  }

 private:
  platform::FileLock lock_;
};

// The database calls, each under the database lock.
bool SenderChallenge(const std::string& sender, const std::string& recipient,
                     std::string& folder, std::string& state) {
  store::DatabaseLockGuard lock;
  db::ShortText f, s;
  // Named locals, because the pointers from data() must stay valid until the call returns.
  const db::ShortText conn = Connection(), from(sender), to(recipient);
  if (!store::CallDb(store::DbEntries().DBSenderChallenge, int32_t{0}, conn.data(), from.data(),
                     to.data(), f.data(), s.data()))
    return false;
  // Reached only after a successful call; on failure both outputs keep what the caller put in
  // them, and HoldForChallenge then treats the pair as new.
  folder = f.str();
  state = s.str();
  return true;
}

bool AddSenderChallenge(const std::string& sender, const std::string& recipient,
                        const std::string& folder, const std::string& state) {
  store::DatabaseLockGuard lock;
  const db::ShortText conn = Connection(), from(sender), to(recipient), f(folder), s(state);
  return store::CallDb(store::DbEntries().DBAddSenderChallenge, int32_t{0}, conn.data(),
                       from.data(), to.data(), f.data(), s.data()) != 0;
}

bool SetSenderChallenge(const std::string& sender, const std::string& recipient,
                        const std::string& state) {
  store::DatabaseLockGuard lock;
  const db::ShortText conn = Connection(), from(sender), to(recipient), s(state);
  return store::CallDb(store::DbEntries().DBSetSenderChallenge, int32_t{0}, conn.data(),
                       from.data(), to.data(), s.data()) != 0;
}

// Removes a challenge folder with everything in it, only when it lies
// inside the challenge folder.
bool RemoveChallengeFolder(const std::string& path) {
  // GetChallengeFolderPath gives an empty path for a malformed name, so such a name ends here
  // without deleting anything.
  if (path.empty() || !platform::PathIsInside(path, ChallengeRoot())) return false;
  return platform::DeleteTree(path);
}

// The names ("U", without extension) of the held pairs of a folder, in
// name order.
std::vector<std::string> HeldPairs(const std::string& path) {
  std::vector<std::string> out;
  std::vector<platform::DirEntry> entries;
  if (!platform::ListFolder(path, "*.dat", entries)) return out;
  for (const auto& e : entries) {
    if (e.isDir || e.isLink) continue;
    // challenge.dat matches "*.dat" too. Listed as a held pair it would lack its .tmp file, and
    // AuthorizeChallenge would then keep the folder for good.
    if (platform::AsciiLowerCase(e.name) == kRecordFile) continue;
    out.push_back(e.name.substr(0, e.name.rfind('.')));
  }
  return out;
}

// Codes compare without spaces and "-", in any case.
std::string CodeKey(std::string_view code) {
  // "KM3T RX7B" and "km3t-rx7b" both become "km3trx7b". A text of only blanks and dashes becomes
  // empty, which AuthorizeChallenge refuses as a stored code.
  std::string out;
  for (char ch : code)
    if (ch != ' ' && ch != '-') out += ch;
  return platform::AnsiLowerCase(out);
}

// Lines of a text ended by CR LF; a "." at a line start is doubled.
std::string DotStuffedLines(std::string_view text) {
  std::string out;
  for (std::string_view line : core::SplitLines(text)) {
    // Dropping the CR first gives lines ended by LF and by CR LF the same single CR LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line with a lone "." ends the message text, so a body line "." is written as ".." and does
    // not cut the message short.
    if (!line.empty() && line.front() == '.') out += '.';
    out.append(line);
    out += "\r\n";
  }
  return out;
}

bool HasControlCharacter(std::string_view s) {
  // The cast matters where char is signed: bytes of 128 or more would be negative there and count
  // as control characters.
  return std::any_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 32; });
}

}  // namespace

// ---- codes and folder names ----

std::string MakeChallengeCode() {
  // Starts with eight letters, then overwrites two places with digits and puts a blank in the
  // middle, as in "KM3T RX7B".
  std::string code(8, ' ');
  for (char& ch : code) ch = kCodeLetters[RandomBelow(24)];
  const unsigned first = RandomBelow(8);
  unsigned second = RandomBelow(7);
  // The second place is drawn from the seven that remain. With first at 2, a draw of 1 stays 1 and
  // a draw of 2 becomes 3, so the two digits cannot fall on one place.
  if (second >= first) ++second;
  code[first] = kCodeDigits[RandomBelow(8)];
  code[second] = kCodeDigits[RandomBelow(8)];
  return code.substr(0, 4) + " " + code.substr(4);
}

// The name goes into the link that SendChallenge mails and is the key to the held messages, hence
// random bytes and not a counter.
std::string MakeChallengeFolderName() {
  unsigned char bytes[16];
  RandomBytes(bytes, sizeof bytes);
  return core::StringToHexLower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Allowing only these characters also shuts out dots and path separators, so an accepted name
// always denotes a direct subfolder. Upper-case hex digits are refused.
bool IsChallengeFolderName(std::string_view folder) {
  return folder.size() == kFolderNameLength &&
         std::all_of(folder.begin(), folder.end(),
                     [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

// An empty result means there is no usable path: no spam folder is set, the name is malformed, or
// it is empty and the root was not asked for. Callers must test for it before appending a file
// name.
std::string GetChallengeFolderPath(std::string_view folder, bool emptyGivesRoot) {
  if (SpamFolder().empty()) return std::string();
  if (folder.empty()) return emptyGivesRoot ? ChallengeRoot() : std::string();
  if (!IsChallengeFolderName(folder)) return std::string();
  return ChallengeRoot() + std::string(folder) + "\\";
}

// ---- the message path ----

bool IsChallengeEnabled(delivery::TSMTPConnection& c, const platform::RecordView* account,
                        bool anyRecipient) {
  return delivery::IsEnabledForRecipients(c, account, anyRecipient, false,
                                          delivery::kChallengeScope);
}

// A failed call and a reply other than "1" both count as not listed, so the message then goes on
// towards a hold.
bool IsAddressBookEmail(const std::string& recipient, const std::string& sender,
                        int perRecipient) {
  std::string reply;
  if (!core::CallGroupWareFunction(reply, "IsAddressBookEmail", recipient, "",
                                   std::to_string(perRecipient), sender))
    return false;
  return reply == "1";
}

// On failure a new folder may already exist, perhaps with its challenge.dat, and the caller
// removes it. With createRecord false the existing record is left alone, so the code issued for a
// pending pair stays valid.
bool HoldMessage(delivery::TSMTPConnection& c, const std::string& folder, bool createRecord,
                 const std::string& recipient) {
  const std::string path = GetChallengeFolderPath(folder, false);
  if (path.empty() || !platform::CreateFolders(path)) return false;
  const std::string sender = core::NormalizeAddress(c.Sender, true);

  // challenge.dat first: a folder without it can never be authorised.
  if (createRecord) {
    platform::Record record(kRecordSize);
    record.SetText(kRecordSender, 255, sender);
    record.SetText(kRecordRecipient, 255, recipient);
    record.SetText(kRecordCode, 255, MakeChallengeCode());
    record.SetText(kRecordIP, 255, c.SessionSocket ? delivery::GetSessionRemoteIP(c) : std::string());
    // The full 1024 bytes are written even for short texts, because AuthorizeChallenge rejects a
    // shorter file.
    const std::string bytes(reinterpret_cast<const char*>(record.data()), kRecordSize);
    if (platform::FsResult r = platform::TryWriteFileAtomic(path + kRecordFile, bytes); !r) {
      Log("Challenge folder " + folder + ": " + r.message());
      return false;
    }
  }

  // The message, then its description: a pair is complete once U.dat exists.
  const std::string tmp = store::MakeUniqueFileName(path, ".tmp", false);
  // The name has to exist as a file already, which reserves it before the copy fills it.
  if (tmp.empty() || !platform::IsFile(tmp)) {
    Log("Challenge folder " + folder + ": no name for a held message");
    return false;
  }
  if (!platform::CopyFile(c.MessageFile, tmp, false)) {
    platform::DeleteFile(tmp);
    Log("Challenge folder " + folder + ": the message " + c.MessageFile + " could not be copied");
    return false;
  }
  const bool separate = GetSpamSettings().SpamChallengeSeparateUsers;
  // With separate users the pair carries this one recipient and the count 1; otherwise it keeps
  // the whole recipient list, so one authorisation delivers to everyone the message was for.
  const std::string list = separate ? "<" + recipient + ">;" : c.Recipients;
  const int count = separate ? 1 : c.RecipientCount;
  // Swaps the four characters ".tmp" for ".dat", so both files of a pair share the name by which
  // HeldPairs finds them.
  const std::string dat = tmp.substr(0, tmp.size() - 4) + ".dat";
  // AuthorizeChallenge depends on this line order: the sender first, without brackets, then the
  // recipients. It does not read the count.
  const std::string text = sender + "\r\n" + list + "\r\n" + std::to_string(count) + "\r\n";
  if (platform::FsResult r = platform::TryWriteFileAtomic(dat, text); !r) {
    // Without its .dat file the copy would not be listed by HeldPairs and would lie unused in the
    // folder.
    platform::DeleteFile(tmp);
    Log("Challenge folder " + folder + ": " + r.message());
    return false;
  }
  return true;
}

bool SendChallenge(delivery::TSMTPConnection& c, const std::string& sender,
                   const std::string& folder) {
  const SpamSettings s = GetSpamSettings();
  // In manual mode no mail goes out; the message stays held until someone authorises the folder.
  if (s.SpamChallengeManual) return false;
  // Lets the variables in the link, subject, body and sender texts be expanded from the held
  // message, not from the new one.
  delivery::TemplateContext held(c);

  std::string url = core::Trim(s.SpamChallengeURL);
  if (url.empty()) {
    url = "http://" + store::ConfigText(setting::kHostName).substr(0, 134);
    const int64_t port = store::ConfigInt(setting::kWebInterfacePort);
    // 80 is the default port of http and is left out; 8080 would append ":8080".
    if (port != 80) url += ":" + std::to_string(port);
    url += "/challenge/";
  }
  // The text cannot be empty here, as an empty setting was replaced above, so back() is valid.
  if (url.back() != '/') url += '/';
  url = core::ExpandVariables(held, url + "?folder=" + folder);

  std::string subject = core::ServerText(core::ServerTextId::stChallengeSubject);
  std::string body = core::ServerText(core::ServerTextId::stChallengeBody);
  std::string own;
  if (platform::TryReadWholeFile(SpamFolder() + "challenge.txt", own)) {
    // The first line of challenge.txt is the subject and the rest the body. Without a line feed
    // the whole file becomes the subject and the body is empty.
    const size_t eol = own.find('\n');
    subject = core::TrimBlanks(own.substr(0, eol));
    body = eol == std::string::npos ? std::string() : core::Trim(own.substr(eol + 1)) + "\r\n";
  }
  // Variables are expanded before "%s" is replaced, so the link, which is already expanded, does
  // not go through expansion twice.
  subject = core::ExpandVariables(held, subject);
  body = core::ExpandVariables(held, body);
  core::ReplaceSubstring(subject, "%s", url, true, true);
  core::ReplaceSubstring(body, "%s", url, true, true);
  // Needs a closing tag as well, so a plain text that merely has a name in angle brackets is not
  // sent as HTML.
  const bool html = body.find('<') != std::string::npos && body.find("</") != std::string::npos;

  delivery::TSMTPConnection out;
  // The empty sender "<>" is the standard form for automatic mail: a failed delivery is then not
  // answered with another message.
  out.Sender = core::Trim(s.SpamChallengeEmailFrom).empty()
                   ? std::string("<>")
                   : core::ExpandVariables(held, s.SpamChallengeEmailFrom);
  const std::string from = core::ExpandVariables(held, s.SpamChallengeMailFrom);
  out.MessageFile = delivery::NewTempFile();
  if (out.MessageFile.empty()) return false;

  std::string text;
  delivery::WriteGeneratedHeaders(text, from, "<" + sender + ">", false, false, nullptr, subject);
  if (html) text += "Content-Type: text/html\r\nMIME-Version: 1.0\r\n";
  text += "\r\n";
  text += DotStuffedLines(body);
  text += "\r\n.\r\n";
  if (platform::FsResult r = platform::TryWriteFileAtomic(out.MessageFile, text); !r) {
    platform::DeleteFile(out.MessageFile);
    Log("Challenge message for " + sender + " not sent: " + r.message());
    return false;
  }
  out.MessageSize = static_cast<int64_t>(text.size());
  return delivery::DeliverMessageToRecipients(out, "<" + sender + ">;", true);
}

// False means the whole message was taken out of delivery; true lets it go on, possibly with
// changed flags. A recorded pair is treated by its state: "0" is spam, "1" genuine, "2" waiting
// for authorisation, "3" refused, "4" handled without a hold. A failed hold lets the message go
// on, so mail is not lost to a full disk or an unreachable database.
bool HoldForChallenge(delivery::TSMTPConnection& c, bool& handled, bool& refuse, bool isSpam) {
  bool result = true, decided = false, held = false;
  refuse = false;
  const std::string sender = core::NormalizeAddress(c.Sender, true);
  if (sender.empty() || SpamFolder().empty()) return true;
  const SpamSettings s = GetSpamSettings();
  if (s.SpamChallengeLocalDomains == 0 && !store::RecipientsAreLocal(c.Recipients, c.RecipientCount, false))
    return true;
  const bool separate = s.SpamChallengeSeparateUsers;
  // With three recipients this is 3 for separate users, else 1: the first recipient then decides
  // for the whole message.
  const uint32_t examined = separate ? c.RecipientCount : std::min<uint32_t>(c.RecipientCount, 1);
  // The loop moves CurrentRecipient along and is left only by continue or break, so control
  // reaches the line that puts it back. A return added inside would skip that.
  const uint32_t savedCurrent = c.CurrentRecipient;

  for (uint32_t i = 0; i < examined; ++i) {
    const std::string address = core::NormalizeAddress(delivery::RecipientAt(c, i), true);
    std::string domain = core::GetAddressDomain(address);
    // An address without a domain is taken to belong to the first configured domain.
    if (domain.empty()) domain = platform::AnsiLowerCase(store::GetDomainNameByIndex(0));
    platform::Record account(store::kUserRecordSize);
    const bool found = store::FindAccount(address, account, true);
    // An address without an account is still examined when its domain has type 3 or 4; in other
    // domains it is skipped.
    if (!found) {
      platform::Record dom(store::kDomainRecordSize);
      const uint8_t type = store::LoadDomainRecord(domain, dom) ? dom.U8(store::domoff::kDomainType) : 0;
      if (type != 3 && type != 4) continue;
    }
    c.CurrentRecipient = i;
    // With the setting at 1, a local sender writing within its own domain is not challenged.
    if (c.SenderIsLocal && s.SpamChallengeLocalDomains > 0 && s.SpamChallengeLocalDomains <= 1 &&
        core::GetAddressDomain(sender) == domain)
      continue;
    // Bit 0 of this setting turns the check per recipient on; while it is clear,
    // IsChallengeEnabled is not asked here.
    if ((store::ConfigInt(setting::kChallengeBypassByte) & 1) != 0 &&
        !IsChallengeEnabled(c, found ? &account : nullptr, false))
      continue;
    if (delivery::GetMessageFlag(c, i) == delivery::kFlagGenuine) continue;
    // An account is recorded under its first alias, so mail to its other aliases shares one pair.
    // Without an account the pair is "@" plus the domain and covers every such address there.
    const std::string recipient =
        (found ? core::FirstListItem(account.Text(store::useroff::kAliasList, 255)) : std::string()) +
        "@" + domain;
    if (!DatabaseBound()) continue;

    // One hold of this pair at a time (every process).
    PairLock pairLock(sender, recipient);
    // The lookup runs inside the pair lock; otherwise two first messages arriving together could
    // both find the pair unknown and create two folders.
    std::string folder, state;
    const bool known = SenderChallenge(sender, recipient, folder, state);
    bool stop = false;
    if (known && state != "2") {
      decided = true;
      if (state == "0") {
        // Separate users get a flag each and the loop moves on to the next one; otherwise the
        // verdict is set on the whole message and the loop ends.
        if (separate) {
          delivery::SetMessageFlag(c, i, delivery::kFlagSpam);
          continue;
        }
        c.IsSpam = true;
        stop = true;
      } else if (state == "1") {
        if (separate) {
          delivery::SetMessageFlag(c, i, delivery::kFlagGenuine);
          continue;
        }
        c.IsSpam = false;
        stop = true;
      } else if (state == "3") {
        refuse = true;
        c.IsSpam = true;
        stop = true;
      } else if (state == "4") {
        if (separate) {
          delivery::SetMessageFlag(c, i, delivery::kFlagHandled);
          continue;
        }
        handled = true;
        c.IsSpam = true;
        stop = true;
      } else {
        decided = false;  // a state of no meaning counts as a new pair
      }
    }
    if (stop) break;
    const bool pending = known && state == "2";

    if (!pending && s.SpamChallengeGroupWare && store::ConfigInt(setting::kGroupwareSyncOff) == 0 &&
        IsAddressBookEmail(recipient, sender, separate ? 1 : 0)) {
      decided = true;
      c.IsSpam = false;
      break;
    }
    // For a message already judged spam only recorded states and the address book count; it is
    // neither held nor answered with a challenge.
    if (isSpam) continue;

    // A pending pair keeps its folder while that still holds its record;
    // else (and for a new pair) a new folder is made.
    const bool keepFolder = pending && IsChallengeFolderName(folder) &&
                            platform::IsFile(GetChallengeFolderPath(folder, false) + kRecordFile);
    const bool newFolder = !keepFolder;
    if (newFolder) folder = MakeChallengeFolderName();
    // Only a folder made in this pass is removed on failure, since a kept one holds earlier
    // messages.
    if (!HoldMessage(c, folder, newFolder, recipient)) {
      if (newFolder) RemoveChallengeFolder(GetChallengeFolderPath(folder, false));
      Log("Challenge-response: the message from " + sender + " to " + recipient +
          " could not be held; it goes on");
      continue;
    }
    // The row is added only after the message and challenge.dat are on disk, so state "2" is not
    // recorded for a folder that holds nothing.
    if (newFolder && !AddSenderChallenge(sender, recipient, folder, "2")) {
      RemoveChallengeFolder(GetChallengeFolderPath(folder, false));
      Log("Challenge-response: the sender " + sender + " for " + recipient +
          " could not be recorded; the message goes on");
      continue;
    }
    // Held: only now is the recipient (or the message) taken out of delivery.
    if (separate) delivery::SetMessageFlag(c, i, delivery::kFlagHandled);
    else result = false;
    held = true;
    // The result is ignored on purpose of the hold: a challenge that could not be sent leaves the
    // message held.
    if (!(s.SpamChallengeSendOnce && pending)) SendChallenge(c, sender, folder);
    if (!separate) break;
  }
  c.CurrentRecipient = savedCurrent;
  if (held) c.SpamAction = 4;
  // A hold of the whole message leaves both values false. With separate users result stays true,
  // because the other recipients still await delivery.
  return result || decided;
}

// Force skips only the comparison of codes; the folder name, the record and both addresses must
// still be valid.
bool AuthorizeChallenge(const std::string& folder, std::string_view code, bool force) {
  const std::string path = GetChallengeFolderPath(folder, false);
  if (path.empty()) return false;
  std::string bytes;
  if (!platform::TryReadWholeFile(path + kRecordFile, bytes) || bytes.size() < kRecordSize)
    return false;
  const platform::RecordView record(bytes.data(), kRecordSize);
  const std::string sender = record.Text(kRecordSender, 255);
  const std::string recipient = record.Text(kRecordRecipient, 255);
  const std::string stored = CodeKey(record.Text(kRecordCode, 255));
  // An empty stored code is refused explicitly, because an empty entry would otherwise match it.
  if (!force && (stored.empty() || CodeKey(code) != stored)) return false;
  if (sender.empty() || recipient.empty()) return false;

  // The pair is known only from the record, so the lock comes after reading it. It keeps
  // HoldForChallenge from adding a message while the folder is being emptied and removed.
  PairLock pairLock(sender, recipient);
  // State "1" is recorded before anything is delivered: if this fails nothing has left the folder,
  // and if a delivery fails later, new mail of the pair already passes as genuine.
  if (!SetSenderChallenge(sender, recipient, "1")) return false;

  bool left = false;
  for (const std::string& name : HeldPairs(path)) {
    std::string text;
    if (!platform::TryReadWholeFile(path + name + ".dat", text)) {
      left = true;
      continue;
    }
    const std::vector<std::string_view> lines = core::SplitLines(text);
    const std::string tmp = path + name + ".tmp";
    // Delivery needs the sender line, the recipient line and the message copy; a pair lacking one
    // of them is kept and also keeps the folder.
    if (lines.size() < 2 || !platform::IsFile(tmp)) {
      Log("Challenge folder " + folder + ": held message " + name + " is incomplete; kept");
      left = true;
      continue;
    }
    delivery::TSMTPConnection m;
    // The description stores the sender bare, so the brackets are added back here.
    m.Sender = "<" + core::Trim(lines[0]) + ">";
    m.MessageFile = tmp;
    // A negative size is raised to 0.
    m.MessageSize = std::max<int64_t>(platform::FileSize(tmp), 0);
    delivery::SetContextRecipients(m, core::Trim(lines[1]));
    if (delivery::DeliverMessage(m, false)) {
      // The description goes first: once it is gone HeldPairs no longer lists the pair, so an
      // interruption between the two deletions does not lead to a second delivery.
      platform::DeleteFile(path + name + ".dat");
      platform::DeleteFile(tmp);
    } else {
      Log("Challenge folder " + folder + ": held message " + name +
          " was not delivered; kept for the next authorisation");
      left = true;
    }
  }
  // A folder with something left keeps its challenge.dat and can be authorised again. The answer
  // is true even then, as the pair itself is authorised.
  if (!left) RemoveChallengeFolder(path);
  LogSystemLine("CR: sender '" + sender + "' recipient '" + recipient + "' authorized");
  return true;
}

// ---- the administration workers ----

std::string GetChallengeList(const std::string& recipient, const std::string& flags) {
  if (!DatabaseBound()) return std::string();
  const std::string f = core::Trim(flags);
  if (!f.empty() && !core::IsNumberString(f)) return std::string();
  // Empty flags give mask 0, while a text that is not a number has already ended in an empty list.
  const int32_t mask = f.empty() ? 0 : core::StrToNum(f);
  store::DatabaseLockGuard lock;
  const auto& e = store::DbEntries();
  const db::ShortText conn = Connection(), to(recipient);
  int32_t length = 0;
  char* buffer = nullptr;
  std::string out;
  if (store::CallDb(e.DBChallengeGetList, int32_t{0}, conn.data(), to.data(), mask, int32_t{0},
                    &length, &buffer) &&
      buffer && length > 0)
    out.assign(buffer, static_cast<size_t>(length));
  // The buffer comes from the database library and must go back through its own call, also when
  // the list call failed or the length is 0.
  if (buffer) store::CallDb(e.DBChallengeFreeList, int32_t{0}, &buffer);
  return out;
}

bool AddChallengeSender(const std::string& recipient, const std::string& email,
                        const std::string& state) {
  if (!DatabaseBound()) return false;
  // The list form has one row per line with TAB-separated fields.
  if (HasControlCharacter(recipient) || HasControlCharacter(email)) return false;
  // The row gets no folder, as no message is held for it. Should its state be "2", the next
  // message finds no valid folder name and HoldForChallenge makes a new one.
  return AddSenderChallenge(email, recipient, "", state);
}

bool DeleteChallengeEmail(const std::string& recipient, const std::string& email,
                          const std::string& folder) {
  if (!DatabaseBound()) return false;
  // Checked before the database is touched, so a malformed name leaves the row in place.
  if (!folder.empty() && !IsChallengeFolderName(folder)) return false;
  {
    // The inner block releases the database lock before the folder is deleted, so other database
    // calls need not wait for the file work.
    store::DatabaseLockGuard lock;
    const db::ShortText conn = Connection(), to(recipient), from(email);
    if (!store::CallDb(store::DbEntries().DBChallengeDeleteEmail, int32_t{0}, conn.data(),
                       to.data(), from.data()))
      return false;
  }
  if (!folder.empty()) RemoveChallengeFolder(GetChallengeFolderPath(folder, false));
  return true;
}

bool AuthorizeChallengeFolder(const std::string& folder) {
  if (!DatabaseBound()) return false;
  // The empty code is not compared, because force is set.
  return AuthorizeChallenge(folder, "", true);
}

}  // namespace antispam
