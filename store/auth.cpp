// Account authentication (see store/auth.h).
#include "store/auth.h"

#include <algorithm>
#include <cstring>

#include "core/digest.h"
#include "core/folders.h"
#include "core/hosts.h"
#include "core/lists.h"
#include "core/logon.h"
#include "core/sasl.h"
#include "core/scramble.h"
#include "core/state.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/dblayer.h"
#include "store/domain_fields.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/groups.h"
#include "store/iplists.h"
#include "store/locks.h"
#include "store/mailboxrecords.h"
#include "store/otp.h"
#include "store/password.h"
#include "store/setting_numbers.h"
#include "store/wiring.h"

namespace store {

namespace {

namespace uo = useroff;


constexpr size_t kRecordBytes = kUserRecordSize;
constexpr size_t kAuthModeValueMax = 116;
// ScanDomainFile and LoginMatches must cut the domain name at the same length, or the early skip
// would pass over domains whose records LoginMatches accepts.
constexpr size_t kScannedDomainMax = 127;
constexpr size_t kDomainTextMax = 255;
// Records read from users.cfg at once.
constexpr size_t kScanBatch = 256;

// MailboxType values that refuse one of the two mailbox services.
constexpr uint8_t kMailboxTypeNoImap = 0;
constexpr uint8_t kMailboxTypeNoPop3 = 2;

// One instance is kept as module state. Its hooks start as StoreAuthHooks() gives them, and
// GetAuthHooks hands out a reference, so a change applies to later logins.
struct AuthState {
  AuthHooks hooks = StoreAuthHooks();
};

std::string Lower(std::string_view s) { return platform::AnsiLowerCase(s); }

std::string AliasesOf(const platform::RecordView& r) {
  return r.Text(uo::kAliasList, kAliasListMax);
}

// Bits count from 0 at the low end: for value 6, bits 1 and 2 are set and bit 0 is not.
bool Bit(uint8_t value, int bit) { return (value >> bit) & 1; }

// ---- the response check of one method ----
bool ResponseMatches(const platform::RecordView& record, const std::string& password,
                     int32_t domainIndex, const LoginAttempt& a) {
  const std::string& response = a.response;
  const std::string& challenge = a.challenge;
  switch (a.method) {
    case kAuthPlain:
      // Only a plain password depends on the authentication mode. The challenge methods below
      // compute from the stored password in every mode, so for Windows and LDAP accounts they work
      // with the password RunAttempt last saved.
      if (record.U8(uo::kAuthMode) == kAuthModePassword) return response == password;
      return CheckExternalPassword(record, response, GetDomainNameByIndex(domainIndex));
    case kAuthMD5:
      // The challenge comes first: challenge "abc" and password "xy" hash "abcxy". The comparison
      // is exact, including the letter case of the hex digits.
      return response == core::MD5String(challenge + password, true);
    case kAuthCramMD5:
      return response == core::HMACMD5(password, challenge);
    case kAuthLM:
      return core::CheckNTLMResponse(response, challenge, password);
    case kAuthDigestMD5:
      return core::CheckDigestResponse(response, challenge, password, "AUTHENTICATE", "md5-sess");
    case kAuthSHA1:
      return response == core::SHA1String(challenge + password, true);
    case kAuthOTP:
      return CheckOTPChallengeResponse(response, password, challenge);
    case kAuthSIPDigest:
      return core::CheckDigestResponse(response, challenge, password, "REGISTER", "md5");
    case kAuthSyncMLMD5:
      // The client's digest covers the user name as it typed it.
      return response == core::SyncMLMD5Digest(a.sentLogin, challenge, password, true);
    default:
      return false;
  }
}

// Whether the record is the attempt's login (steps 1 and 2 of the check).
bool LoginMatches(const platform::RecordView& record, std::string_view scannedDomain,
                  const LoginAttempt& a) {
  if (record.U8(uo::kAccountType) != kUserAccount) return false;
  // By mailbox name the domain plays no part, so equal names in several domains are all candidates
  // and the credential decides between them.
  if (!a.byAddress) return Lower(record.Text(uo::kMailboxName, kMailboxNameMax)) == a.login;
  if (scannedDomain.substr(0, kScannedDomainMax) != a.loginDomain) return false;
  return ListsIntersect(a.loginAlias, AliasesOf(record), true);
}

// The same test on a record still scrambled as users.cfg holds it: only
// the fields it needs are unscrambled, into a private copy. (Type 0 and the
// mailbox name `key`, or with byAddress an alias-list item of `key`.)
bool ScrambledLoginMatches(const uint8_t* raw, bool byAddress, std::string_view key) {
  // Works on a copy because the caller unscrambles the whole record in place after a match; bytes
  // already treated here would go through the scrambling twice. The offset is passed along because
  // a field taken alone must be treated according to its position in the record.
  uint8_t type = raw[uo::kAccountType];
  core::ScrambleBuffer(&type, 1, static_cast<int>(uo::kAccountType));
  if (type != kUserAccount) return false;
  const size_t off = byAddress ? uo::kAliasList : uo::kMailboxName;
  const size_t max = byAddress ? kAliasListMax : kMailboxNameMax;
  // Room for a length byte and up to 255 characters, so neither field maximum may exceed 255.
  uint8_t field[256];
  std::memcpy(field, raw + off, max + 1);
  core::ScrambleBuffer(field, static_cast<int>(max + 1), static_cast<int>(off));
  // The first byte is the text's length. Limiting it to the field's maximum keeps a damaged record
  // from reaching beyond the bytes copied above.
  const size_t len = std::min<size_t>(field[0], max);
  const std::string_view text(reinterpret_cast<const char*>(field + 1), len);
  if (!byAddress) return Lower(text) == key;
  return ListsIntersect(key, text, true);
}

// Counts a failure, or clears the failure record, while the lock-out is on.
void NoteOutcome(const platform::RecordView& record, bool match, LoginAttempt& a) {
  // Once the attempt has met a locked account, later candidates neither add failures nor clear
  // them.
  if (!ConfigFlag(setting::kLoginLockoutOn) || a.locked) return;
  if (!match) {
    // One failure per account and attempt, however often the attempt meets
    // the account (the cache, then the store).
    const std::string key = Lower(record.Text(uo::kMailboxPath, kMailboxPathMax));
    // The mailbox path, in lower case, identifies the account. A repeated failure returns before
    // the counter is touched; a match is not held back by this list.
    if (std::find(a.counted.begin(), a.counted.end(), key) != a.counted.end()) return;
    a.counted.push_back(key);
  }
  a.locked = CheckLoginFailures(record, false, !match);
}

// Scans one domain's users.cfg; true when a record accepted the attempt.
bool ScanDomainFile(int32_t index, LoginAttempt& a, platform::RecordView record,
                    std::string& domain) {
  // An index without a domain name, such as one that no longer exists, simply yields no match.
  const std::string name = GetDomainNameByIndex(index);
  if (name.empty()) return false;
  // With logins by address only the login's own domain can match.
  if (a.byAddress && std::string_view(name).substr(0, kScannedDomainMax) != a.loginDomain)
    return false;
  UsersFileIdentity readAt;
  const bool accepted = ScanDomainLoginCandidates(
      name, a.byAddress, a.byAddress ? a.loginAlias : a.login,
      [&](platform::RecordView r) {
        // The caller's record is filled only after acceptance, so refused candidates leave no
        // trace in it. The view points into the scan's own buffer and must be copied before the
        // visit ends.
        if (!CheckAccountPassword(r, name, index, a, domain)) return false;
        record.SetBytes(0, r.BytesView(0, kRecordBytes));
        return true;
      },
      readAt);
  if (accepted) {
    // Tells RunAttempt to cache the record under the file state noted at reading.
    a.readFromFile = true;
    a.readAt = readAt;
  }
  return accepted;
}

// The first pass covers a.first to a.last; later passes cover all domains. For a login naming
// domain 3 with two passes, pass 1 scans only 3 and pass 2 scans from 0 to the end, meeting 3
// again. The list in NoteOutcome keeps that from counting a failure twice. With 0 passes nothing
// is scanned.
bool ScanFiles(LoginAttempt& a, platform::RecordView record, std::string& domain) {
  for (int32_t pass = 1; pass <= a.passes; ++pass) {
    for (int32_t i = a.first; i <= a.last; ++i) {
      if (ScanDomainFile(i, a, record, domain)) return true;
    }
    a.first = 0;
    a.last = GetDomainListCount() - 1;
  }
  return false;
}

// The database finds candidates across domains by itself, so the domain range and pass count of
// the attempt are not used. It reports each domain by name, hence the index lookup for the binding
// and external password checks.
bool ScanDatabase(LoginAttempt& a, platform::RecordView record, std::string& domain) {
  return ScanDatabaseLoginCandidates(
      a.login, a.byAddress, [&](platform::RecordView r, const std::string& name) {
        if (!CheckAccountPassword(r, name, FindDomainIndex(name, false), a, domain)) return false;
        record.SetBytes(0, r.BytesView(0, kRecordBytes));
        return true;
      });
}

bool RunAttempt(LoginAttempt& a, platform::RecordView record, std::string& domain,
                bool countFailures);

}  // namespace

AuthHooks& GetAuthHooks() { return core::ModuleState<AuthState>().hooks; }

bool ScanDomainLoginCandidates(std::string_view domain, bool byAddress, std::string_view key,
                               const std::function<bool(platform::RecordView)>& visit,
                               UsersFileIdentity& readAt) {
  // The records the login can match, through the domain's index; the
  // file is read whole only when the index cannot answer.
  bool accepted = false;
  // The return value says only whether the index could answer; the visitor's verdict travels out
  // through `accepted`. Falling through to the full scan after an answered "no match" would repeat
  // the work.
  if (VisitLoginCandidates(domain, byAddress, key,
                           [&](platform::RecordView r) { return accepted = visit(r); },
                           &readAt))
    return accepted;
  // Taken before the read: a write during the scan leaves a cached copy stale.
  readAt = UsersFileIdentityOf(domain);
  platform::File f;
  if (!f.Open(UsersFilePath(domain), platform::OpenMode::Read)) return false;
  std::string buf(kScanBatch * kRecordBytes, '\0');
  uint64_t pos = 0;
  for (;;) {
    size_t got = 0;
    if (!f.TryReadAt(pos, buf.data(), buf.size(), got)) return false;  // ends this domain's scan
    // The division drops an incomplete record at the end of the file.
    const size_t n = got / kRecordBytes;
    for (size_t i = 0; i < n; ++i) {
      uint8_t* raw = reinterpret_cast<uint8_t*>(buf.data()) + i * kRecordBytes;
      // The cheap test on a few fields comes first, so only matching records pay for unscrambling
      // all their bytes and decoding the password.
      if (!ScrambledLoginMatches(raw, byAddress, key)) continue;
      core::ScrambleBuffer(raw, static_cast<int>(kRecordBytes), 0);
      platform::RecordView r(raw, kRecordBytes);
      CryptRecordPassword(r, false);
      if (visit(r)) return true;
    }
    // A batch that is not full marks the end of the file. With 600 records the reads give 256, 256
    // and 88, and the scan stops; with exactly 512 a third read gives 0 and stops it.
    if (n < kScanBatch) return false;
    pos += got;
  }
}

bool ScanDatabaseLoginCandidates(
    std::string_view login, bool byAddress,
    const std::function<bool(platform::RecordView, const std::string& domain)>& visit) {
  const DbFunctions& db = DbEntries();
  // Held for the whole walk, including the visits, so the credential checks of the candidates run
  // under the database lock too.
  DatabaseLockGuard lock;
  const ::db::ShortText text(login);
  const DBHandle handle =
      CallDb(db.DBAuthenticateUser, DBHandle(0), text.data(), int32_t(byAddress ? 1 : 0));
  // Without a handle no walk was opened, so there is nothing to close with DBAuthenticateDone.
  if (handle == 0) return false;
  platform::Record candidate(kRecordBytes);
  ::db::ShortText found;
  int32_t index = 0;
  bool matched = false;
  try {
    for (int32_t notFirst = 0;; notFirst = 1) {
      // Cleared before each fetch so that fields the database leaves unset do not keep values from
      // the previous candidate.
      candidate.Zero();
      if (CallDb(db.DBAuthenticateNext, int32_t(0), handle, notFirst, candidate.data(),
                 found.data(), &index) == 0)
        break;
      CryptRecordPassword(candidate, false);
      if (visit(candidate, found.str())) {
        matched = true;
        break;
      }
    }
  } catch (...) {
    matched = false;  // counts as not found; the walk is still closed
  }
  // Reached after a match, at the end of the candidates and after an exception, so an opened walk
  // gets its closing call. It passes the outcome with the last candidate, its domain and its
  // index.
  CallDb(db.DBAuthenticateDone, int32_t(0), handle, int32_t(matched ? 1 : 0), index,
         static_cast<const unsigned char*>(candidate.data()),
         static_cast<const unsigned char*>(found.data()));
  return matched;
}

bool CheckOTPChallengeResponse(std::string_view response, std::string_view password,
                               std::string_view challenge) {
  // The challenge names the seed and the sequence number, separated by
  // runs of spaces.
  std::vector<std::string> words;
  size_t i = 0;
  while (i < challenge.size()) {
    while (i < challenge.size() && challenge[i] == ' ') ++i;
    const size_t start = i;
    while (i < challenge.size() && challenge[i] != ' ') ++i;
    // Trailing spaces leave start equal to i and add no word. The challenge "  ab12   97 x" gives
    // "ab12", "97" and "x"; the words after the second are ignored.
    if (i > start) words.emplace_back(challenge.substr(start, i - start));
  }
  // A missing word reads as an empty text: no seed, sequence number 0.
  words.resize(std::max<size_t>(words.size(), 2));
  return CheckOTPResponse(response, password, words[0], core::StrToNum(words[1]));
}

// The LM, one-time password and SIP methods have no name here, so callers must pass their numbers
// directly. A result of 0 does not tell "PLAIN" from an unknown name.
uint8_t HashMethodFromName(std::string_view name) {
  const std::string n = platform::AnsiUpperCase(name);
  if (n == "MD5") return kAuthMD5;
  if (n == "SHA1") return kAuthSHA1;
  if (n == "CRAM-MD5") return kAuthCramMD5;
  if (n == "DIGEST-MD5") return kAuthDigestMD5;
  if (n == "SYNCML-MD5") return kAuthSyncMLMD5;
  return kAuthPlain;
}

std::string NormalizeLoginSeparators(std::string_view login) {
  std::string s(login);
  for (char& c : s) {
    if (c == '%' || c == '&' || c == '/') c = '@';
  }
  return s;
}

bool CheckExternalPassword(const platform::RecordView& record, std::string_view password,
                           std::string_view domainName) {
  std::vector<std::string> entries;
  const std::string value = record.Text(uo::kAuthModeValue, kAuthModeValueMax);
  core::SplitToArray(value, '|', entries, false);
  return CheckExternalPasswordEntries(record, password, domainName, entries);
}

bool CheckExternalPasswordEntries(const platform::RecordView& record, std::string_view password,
                                  std::string_view domainName, std::vector<std::string> entries) {
  // An LDAP simple bind with a name but no password is an unauthenticated bind, which a server may
  // answer with success, so an empty password must never reach the bind.
  if (password.empty()) return false;
  const uint8_t mode = record.U8(uo::kAuthMode);
  if (mode != kAuthModeWindows && mode != kAuthModeLDAP) return false;
  // One empty entry makes the loops below run once with their defaults.
  if (entries.empty()) entries.emplace_back();

  if (mode == kAuthModeWindows) {
    const std::string mailbox = record.Text(uo::kMailboxName, kMailboxNameMax);
    for (const std::string& entry : entries) {
      // Both values start afresh for each entry. With mailbox "joe", the value "CORP;jsmith|LAB"
      // tries jsmith in CORP and then joe in LAB.
      std::string user = mailbox, winDomain;
      if (!entry.empty()) {
        winDomain = core::ExtractField(entry, 0, ';');
        const std::string second = core::ExtractField(entry, 1, ';');
        if (!second.empty()) user = second;
      }
      if (core::CheckWindowsLogon(user, winDomain, password)) return true;
    }
    return false;
  }

  const auto& bind = GetAuthHooks().ldapSimpleBind;
  if (!bind) return false;  // no LDAP client library
  // Unlike the Windows branch, server, port and bind name live outside the loop, so an entry with
  // an empty part keeps what the entry before it used. In "first|;second" the second entry binds
  // with a new name at the first entry's server and port.
  std::string server = "localhost";
  uint16_t port = 389;
  std::string bindDN =
      core::FirstListItem(AliasesOf(record)) + "@" + std::string(domainName);
  const std::string pw(password);
  for (const std::string& entry : entries) {
    const std::string first = core::ExtractField(entry, 0, ';');
    const std::string second = core::ExtractField(entry, 1, ';');
    if (!first.empty()) {
      std::string ip, host;
      core::SplitHostPort(first, 389, ip, host, port);
      server = host.empty() ? ip : host;
    }
    if (!second.empty()) {
      bindDN = second;
      if (bindDN.find('@') == std::string::npos) bindDN.append("@").append(domainName);
    }
    if (bind(server, port, bindDN, pw)) return true;
  }
  return false;
}

bool CheckAccountPassword(platform::RecordView record, std::string_view scannedDomain,
                          int32_t domainIndex, LoginAttempt& a, std::string& domain) {
  if (!LoginMatches(record, scannedDomain, a)) return false;
  bool match = false;
  // An account of mode "none" or an unknown method number leaves match false, and that is noted as
  // a failure like a wrong password.
  if (record.U8(uo::kAuthMode) != kAuthModeNone && a.method <= kLastAuthMethod) {
    const std::string password = record.Text(uo::kPassword, kPasswordMax);
    match = ResponseMatches(record, password, domainIndex, a);
  }
  NoteOutcome(record, match, a);
  if (!match) return false;
  const std::string binding = GetDomainBinding(domainIndex);
  // Tested after the outcome is noted, so a right password from an address outside the binding is
  // refused without counting as a failed one. The test applies only when both the binding and the
  // caller's address are given.
  if (!binding.empty() && !a.ip.empty() && !ListsIntersect(binding, a.ip, false)) return false;
  domain = std::string(scannedDomain.substr(0, kDomainTextMax));
  return true;
}

bool AuthenticateFromCache(LoginAttempt& a, platform::RecordView record, std::string& domain) {
  const auto& walk = GetAuthHooks().walkAccountCache;
  if (!walk) return false;
  bool found = false;
  CacheLoginKey key;
  key.byAddress = a.byAddress;
  key.login = a.login;
  key.loginAlias = a.loginAlias;
  key.loginDomain = a.loginDomain;
  walk(key, [&](const std::string& alias, const std::string& entryDomain, platform::RecordView rec) {
    // Kept local so that a stale entry does not change the caller's domain.
    std::string d;
    if (!CheckAccountPassword(rec, entryDomain, FindDomainIndex(entryDomain, false), a, d))
      return false;
    // The first entry that accepts ends the walk; it counts only while its
    // users.cfg (or the database stamp) still holds what was cached.
    alignas(8) uint8_t bytes[kRecordBytes];
    // The call is made for its answer, whether the entry is still fresh; the record it delivers is
    // not used. The result is copied from rec, the record the credential was checked against.
    if (AccessAccountCache(alias, entryDomain, platform::RecordView(bytes, kRecordBytes), true)) {
      record.SetBytes(0, rec.BytesView(0, kRecordBytes));
      domain = d;
      found = true;
    }
    // Ends the walk for a stale entry as well, since the check may have removed it and the walker
    // must not go on from there. RunAttempt then turns to the stores.
    return true;
  });
  return found;
}

bool AuthenticateOnAliasDomain(std::string_view loginDomain, const LoginAttempt& attempt,
                               platform::RecordView record, std::string& domain) {
  platform::Record dom(kDomainRecordSize);
  if (!LoadDomainRecord(loginDomain, dom) || dom.U8(domoff::kDomainType) != 2) return false;
  const std::string target = core::Trim(dom.Text(domoff::kTypeValue, 62));
  if (target.empty()) return false;
  return AuthenticateLogin(attempt.method, attempt.loginAlias + "@" + target, attempt.response,
                           attempt.challenge, record, domain, attempt.ip, attempt.noDelay,
                           attempt.byAddress, false);
}

namespace {

bool RunAttempt(LoginAttempt& a, platform::RecordView record, std::string& domain,
                bool countFailures) {
  const bool cacheOn = ConfigInt(setting::kCachesOff) == 0;
  // With 0 passes the login named no known domain, so the cache is not asked.
  if (cacheOn && a.passes > 0) a.found = AuthenticateFromCache(a, record, domain);
  if (!a.found) {
    if (DatabaseStorageActive()) {
      a.found = ScanDatabase(a, record, domain);
    } else {
      a.found = ScanFiles(a, record, domain);
    }
    if (a.found && cacheOn) {
      // The cache key is the first alias in lower case together with the domain, whichever alias
      // or mailbox name was used to log in.
      const std::string alias = Lower(core::FirstListItem(AliasesOf(record)));
      // Cached under the state of users.cfg the record was read at, so no
      // second look at the file (and no write in between taken as fresh).
      if (a.readFromFile)
        CacheAccountAsRead(alias, domain, record, a.readAt);
      else
        AccessAccountCache(alias, domain, record, false);
    }
  }
  if (!a.found) {
    if (a.byAddress && countFailures) {
      a.found = AuthenticateOnAliasDomain(a.loginDomain, a, record, domain);
    }
    if (!a.found && countFailures) {
      // Sleeps once for the whole attempt, after all candidates were tried, not once per account.
      if (!a.noDelay) platform::SleepMs(kRefusedLoginDelayMs);
      if (a.locked) CheckLoginFailures(record, true, true);
    }
    // May be true here, when the alias domain accepted. The nested attempt has then already done
    // the steps below for the account.
    return a.found;
  }

  // Found.
  const uint32_t inactivityDays = record.U32(uo::kInactivityAndMore) >> 16;
  const std::string mailboxPath = record.Text(uo::kMailboxPath, kMailboxPathMax);
  const uint8_t authMode = record.U8(uo::kAuthMode);
  if (inactivityDays != 0) {
    if (!mailboxPath.empty()) TouchOrAgeActiveFile(GetMailboxFolder(mailboxPath) + "active.dat", true);
  } else if (a.method == kAuthPlain &&
             (authMode == kAuthModeWindows || authMode == kAuthModeLDAP) &&
             a.response != record.Text(uo::kPassword, kPasswordMax)) {
    // The store keeps the password the external check last accepted; the
    // caller's record holds it whether or not the write succeeds.
    record.SetText(uo::kPassword, kPasswordMax, a.response);
    // The write gets its own copy, so whatever happens to that one, the caller's record keeps the
    // plain password.
    platform::Record copy(kRecordBytes);
    copy.SetBytes(0, record.Bytes(0, kRecordBytes));
    int32_t index = FindAccountIndex(domain, AliasesOf(copy));
    // A negative index means the account is no longer found in the domain; the login still
    // succeeds and nothing is written.
    if (index >= 0) WriteAccount(domain, copy, index, "");
  }
  return true;
}

}  // namespace

bool AuthenticateLogin(uint8_t method, std::string_view login, std::string_view response,
                       std::string_view challenge, platform::RecordView record,
                       std::string& domain, std::string_view ip, bool noDelay, bool byAddress,
                       bool countFailures) {
  // Later steps copy a full record into this view, so a smaller one is refused before any work or
  // failure counting.
  if (record.size() < kRecordBytes) return false;
  LoginAttempt a;
  a.method = method;
  a.response = std::string(response);
  a.challenge = std::string(challenge);
  a.ip = std::string(ip.substr(0, kDomainTextMax));
  a.noDelay = noDelay;
  a.byAddress = byAddress || ConfigFlag(setting::kLoginWithFullAddress);
  a.first = 0;
  a.last = GetDomainListCount() - 1;
  a.passes = 1;

  // The order matters: trim, replace separators, then lower the case. sentLogin keeps the typed
  // letter case because the SyncML digest covers it, while login is the form used for matching.
  a.sentLogin = core::Trim(login);
  if (ConfigFlag(setting::kNormaliseLoginSeparators)) a.sentLogin = NormalizeLoginSeparators(a.sentLogin);
  a.login = Lower(a.sentLogin);

  const bool hasAt = a.login.find('@') != std::string::npos;
  if (hasAt || a.byAddress) {
    SplitAddress(a.login, a.loginAlias, a.loginDomain);
    const int32_t d = FindDomainIndex(a.loginDomain, true);
    a.first = a.last = d;
    a.passes = a.byAddress ? 1 : 2;
    if (!hasAt || d < 0) a.passes = 0;
  }
  // The domain bound to the caller's address replaces the range chosen above, even when passes was
  // 0. The second pass then covers all domains, so accounts outside the bound one are still found.
  if (IsPrimaryDomainBound()) {
    int32_t bound = -1;
    if (FindDomainByBoundIP(a.ip, bound)) {
      a.first = a.last = bound;
      a.passes = 2;
    }
  }
  a.locked = false;
  return RunAttempt(a, record, domain, countFailures);
}

// ---- service access ----

namespace {

struct ServiceGroupRule {
  uint8_t service;
  int modeSetting;
  int groupSetting;
  size_t accountOffset;  // deny bit
  int accountBit;
  size_t domainOffset;   // domain flag
  int domainBit;         // -1: the whole byte is the flag
};

// A service without a row here is not limited by group rules. An account bit that is set refuses
// the service, while a domain flag that is set grants it.
constexpr ServiceGroupRule kServiceGroupRules[] = {
    {kAccessIM, setting::kImServiceGroupMode, setting::kImServiceGroup, uo::kServiceRefusals, 3, 876, -1},
    {kAccessGroupWare, setting::kGroupwareServiceGroupMode, setting::kGroupwareServiceGroup,
     uo::kServiceRefusals, 6, 877, -1},
    {kAccessSIP, setting::kSipServiceGroupMode, setting::kSipServiceGroup, uo::kServiceFlags, 1,
     domoff::kServiceBits, 1},
};

bool ServiceGroupAllows(const ServiceGroupRule& rule, const platform::RecordView& record,
                        std::string_view domain) {
  const int64_t mode = ConfigInt(rule.modeSetting);
  // Even modes switch the rule off, so only the odd values below restrict anything.
  if ((mode & 1) == 0) return true;
  const bool accountAllowed = !Bit(record.U8(rule.accountOffset), rule.accountBit);
  // Decided by the account alone, before the domain record is read, so an unreadable domain does
  // not matter in this mode.
  if (mode == 9) return accountAllowed;
  if (mode != 1 && mode != 3 && mode != 5) return true;
  // A domain whose record cannot be read grants nothing.
  platform::Record dom(kDomainRecordSize);
  if (!LoadDomainRecordByIndex(dom, FindDomainIndex(domain, false))) return false;
  const uint8_t flagByte = dom.U8(rule.domainOffset);
  const bool domainAllowed = rule.domainBit < 0 ? flagByte != 0 : Bit(flagByte, rule.domainBit);
  switch (mode) {
    case 1:
      // Both the domain and the account must allow the service.
      return domainAllowed && accountAllowed;
    // Membership alone decides: the domain flag and the account's deny bit are ignored, though the
    // domain record must still be readable.
    case 3:
      return IsAddressInMemberList(
          core::FirstListItem(AliasesOf(record)) + "@" + std::string(domain),
          ConfigText(rule.groupSetting));
    default:
      // Only mode 5 gets here, as the others were handled or let through above.
      return domainAllowed;
  }
}

}  // namespace

bool ValidateAccountAccess(const platform::RecordView& record, uint8_t service,
                           std::string_view domain, std::string_view ip) {
  // Other account types are allowed at once, without the checks, folder creation or login
  // recording below.
  if (record.U8(uo::kAccountType) != kUserAccount) return true;
  if (ConfigFlag(setting::kIpLoginRestriction) &&
      !CheckIPLogin(ip, core::FirstListItem(AliasesOf(record)) + "@" + std::string(domain)))
    return false;
  if (record.U8(uo::kAccountDisabled) != 0 || !IsAccountActive(record)) return false;

  const uint8_t refusals = record.U8(uo::kServiceRefusals);
  const uint8_t mailboxType = record.U8(uo::kMailboxType);
  switch (service) {
    case kAccessSMTP:
      if (Bit(refusals, 1)) return false;
      break;
    case kAccessPOP3:
      // POP3 and IMAP share refusal bit 2; the mailbox type then tells them apart. Type 0 refuses
      // IMAP, type 2 refuses POP3, and other types allow both.
      if (Bit(refusals, 2) || mailboxType == kMailboxTypeNoPop3) return false;
      break;
    case kAccessIMAP:
      if (Bit(refusals, 2) || mailboxType == kMailboxTypeNoImap) return false;
      break;
    case kAccessWebMail:
      if (Bit(refusals, 4)) return false;
      break;
    default:
      // Instant messaging, groupware and SIP are decided here. A service number without a row
      // passes this step.
      for (const ServiceGroupRule& rule : kServiceGroupRules) {
        if (rule.service == service && !ServiceGroupAllows(rule, record, domain)) return false;
      }
      break;
  }

  if (ConfigFlag(setting::kDomainLimitsOn) && !domain.empty() && !IsDomainEnabled(domain)) return false;
  if (ConfigFlag(setting::kDomainExpiryOn) && !IsDomainUnexpired(domain)) return false;

  const std::string mailboxPath = record.Text(uo::kMailboxPath, kMailboxPathMax);
  // From here on the call has side effects, so the refusals must stay above: a refused login
  // creates no folder, is not recorded and purges nothing.
  if (!mailboxPath.empty()) core::EnsureDirectory(GetMailboxFolder(mailboxPath));
  if (ConfigFlag(setting::kRecordLastLogin116) || ConfigFlag(setting::kRecordLastLogin141))
    UpdateUserAccess(record, UserAccessKind::kLogin, ip);
  // Services 1 to 4 are POP3, IMAP, instant messaging and web mail; an SMTP, groupware or SIP
  // login does not start a purge.
  if (ConfigFlag(setting::kPurgeSpamFolderAtLogin) && service >= 1 && service <= 4) {
    const auto& purge = GetAuthHooks().purgeSpamFolder;
    if (purge) purge(record);
  }
  return true;
}

}  // namespace store
