/*
 * Authenticates a login against the stored accounts. AuthenticateLogin splits the name, Plan
 * chooses the domains to search, and candidates then come from the record cache and the users
 * files, or from the database when that storage is active. Each candidate goes through
 * CheckAccountPassword, which tests the name, the response and the domain's address binding in
 * that order. One Attempt travels through all these steps and remembers which accounts were
 * counted, so the cache and the file scan can meet the same account without counting it twice.
 */
#include "earlier/logins.h"

#include <algorithm>
#include <vector>

#include "core/digest.h"
#include "core/lists.h"
#include "core/sasl.h"
#include "core/strings.h"
#include "earlier/digests.h"
#include "earlier/recordcache.h"
#include "earlier/storeops.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/auth.h"
#include "store/config.h"
#include "store/dblayer.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/iplists.h"
#include "store/mailboxrecords.h"
#include "store/setting_numbers.h"

namespace earlier {

namespace {

namespace uo = store::useroff;
namespace S = store::setting;

constexpr size_t kRecordBytes = store::kUserRecordSize;
constexpr size_t kAuthModeValueMax = 116;
constexpr size_t kDomainTextMax = 255;

std::string Lower(std::string_view s) { return platform::AnsiLowerCase(s); }

// One login attempt and what its checks learnt.
struct Attempt {
  uint8_t method = 0;
  std::string login;  // trimmed, separators normalised, case as sent
  bool hasDomain = false;
  std::string alias, loginDomain;  // lower-cased
  std::string response, challenge, ip;
  // The plan: domain positions first..last, then (passes 2) every domain.
  int32_t first = 0, last = -1, passes = 1;
  std::vector<std::string> counted;  // accounts whose outcome was counted
  bool penalty = false;
  platform::Record penaltyAccount{kRecordBytes};
};

bool ResponseMatches(const platform::RecordView& record, const std::string& password,
                     std::string_view domainName, const Attempt& a) {
  const std::string& r = a.response;
  const std::string& c = a.challenge;
  switch (a.method) {
    // Only the plain method can hand the password on to an external check, since the response is
    // then the password itself. The other methods compute with the stored password and never look
    // at the account's mode here.
    case store::kAuthPlain:
      if (record.U8(uo::kAuthMode) == store::kAuthModePassword) return r == password;
      return CheckExternalPassword(record, r, domainName);
    // The digest covers the challenge followed by the password, and is compared without regard to
    // case because hexadecimal digits may arrive in either.
    case store::kAuthMD5: return platform::AnsiSameText(r, core::MD5String(c + password, true));
    case store::kAuthCramMD5: return platform::AnsiSameText(r, core::HMACMD5(password, c));
    case store::kAuthLM: return core::CheckNTLMResponse(r, c, password);
    case store::kAuthDigestMD5:
      return CheckDigestResponse(r, c, password, store::ConfigText(S::kHostName));
    case store::kAuthSHA1: return platform::AnsiSameText(r, core::SHA1String(c + password, true));
    case store::kAuthOTP: return store::CheckOTPChallengeResponse(r, password, c);
    default: return false;
  }
}

bool LoginMatches(const platform::RecordView& record, std::string_view domainName,
                  const Attempt& a) {
  if (record.U8(uo::kAccountType) != store::kUserAccount) return false;
  // A login without a domain must equal the mailbox name; one with a domain must name this domain
  // and have its alias in the account's alias list.
  if (!a.hasDomain)
    return Lower(record.Text(uo::kMailboxName, store::kMailboxNameMax)) == Lower(a.login);
  return Lower(domainName) == a.loginDomain &&
         store::ListsIntersect(a.alias, record.Text(uo::kAliasList, store::kAliasListMax), false);
}

// Counts the outcome of a matching account's check (lock-out on), once per
// account and attempt; a "locked" answer marks the attempt for the penalty.
void NoteOutcome(const platform::RecordView& record, bool match, Attempt& a) {
  if (!store::ConfigFlag(S::kLoginLockoutOn)) return;
  const std::string key = Lower(record.Text(uo::kMailboxPath, store::kMailboxPathMax));
  // An account can come up again, from the files after the cache or in a second pass. Without this
  // test one wrong password would be counted several times.
  if (std::find(a.counted.begin(), a.counted.end(), key) != a.counted.end()) return;
  a.counted.push_back(key);
  if (store::CheckLoginFailures(record, false, !match) && !a.penalty) {
    a.penalty = true;
    // The bytes are copied because record may view a buffer that is gone by the time the penalty
    // is applied; FromCache, for one, passes a copy local to its loop. The first locked account is
    // the one kept.
    a.penaltyAccount.SetBytes(0, record.BytesView(0, kRecordBytes));
  }
}

bool CheckAccountPassword(const platform::RecordView& record, std::string_view domainName,
                          int32_t domainIndex, Attempt& a) {
  if (!LoginMatches(record, domainName, a)) return false;
  bool match = false;
  // An account whose mode is kAuthModeNone cannot be logged into, yet the try is still counted as
  // a failure below.
  if (record.U8(uo::kAuthMode) != store::kAuthModeNone) {
    const std::string password = record.Text(uo::kPassword, store::kPasswordMax);
    match = ResponseMatches(record, password, domainName, a);
  }
  // Counting comes before the binding test, so a correct response from an address outside the
  // binding counts as a match although the login is refused.
  NoteOutcome(record, match, a);
  if (!match) return false;
  const std::string binding = store::GetDomainBinding(domainIndex);
  // An empty binding or an unknown client address sets no limit.
  return binding.empty() || a.ip.empty() || store::ListsIntersect(binding, a.ip, false);
}

void Plan(Attempt& a, bool ownDomainOnly) {
  const bool byAddress = store::ConfigFlag(S::kLoginWithFullAddress);
  const int32_t all = store::GetDomainListCount();
  a.first = 0;
  a.last = all - 1;
  a.passes = 1;
  // A login without a domain, where a domain is demanded, gets zero passes, as does an unknown
  // domain, and nothing is searched. A known domain is searched first; the second pass over every
  // domain follows only when neither restriction is on.
  if (a.hasDomain || byAddress || ownDomainOnly) {
    const int32_t d = store::FindDomainIndex(a.loginDomain, true);
    if (!a.hasDomain || d < 0) {
      a.passes = 0;
    } else {
      a.first = a.last = d;
      a.passes = (byAddress || ownDomainOnly) ? 1 : 2;
    }
  }
  int32_t bound = -1;
  // A domain bound to the client's address replaces the plan made above, even one of zero passes,
  // and the remaining domains follow in the second pass.
  if (store::IsPrimaryDomainBound() && store::FindDomainByBoundIP(a.ip, bound)) {
    a.first = a.last = bound;
    a.passes = 2;
  }
}

bool FromCache(Attempt& a, platform::RecordView record, std::string& domain) {
  EarlierRecordCache& cache = AccountRecordCache();
  for (const EarlierCacheEntry& e : cache.UsedEntries()) {
    if (e.record.size() < kRecordBytes) continue;
    // An entry counts only while the domain's users file exists and has the identity it had when
    // the record was read; after a change to the file the record may be out of date.
    if (!(store::UsersFileIdentityOf(e.domain) == e.file) || !e.file.exists) continue;
    std::vector<uint8_t> copy = e.record;
    const platform::RecordView r(copy.data(), kRecordBytes);
    if (!CheckAccountPassword(r, e.domain, store::FindDomainIndex(e.domain, false), a)) continue;
    record.SetBytes(0, r.BytesView(0, kRecordBytes));
    domain = e.domain.substr(0, kDomainTextMax);
    // The function returns straight after this, so the loop does not go on over entries that Renew
    // has changed.
    cache.Renew(e.name, e.domain);
    return true;
  }
  return false;
}

bool ScanDomain(int32_t index, Attempt& a, bool useCache, platform::RecordView record,
                std::string& domain) {
  const std::string name = store::GetDomainNameByIndex(index);
  // A position without a name has nothing to scan.
  if (name.empty()) return false;
  store::UsersFileIdentity readAt;
  const bool found = store::ScanDomainLoginCandidates(
      name, a.hasDomain, a.hasDomain ? a.alias : Lower(a.login),
      [&](platform::RecordView r) {
        // Returning false lets the scan go on to the next candidate; true ends it with the record
        // already copied out.
        if (!CheckAccountPassword(r, name, index, a)) return false;
        record.SetBytes(0, r.BytesView(0, kRecordBytes));
        return true;
      },
      readAt);
  if (!found) return false;
  domain = name.substr(0, kDomainTextMax);
  if (useCache) {
    const std::string first = core::FirstListItem(record.Text(uo::kAliasList, store::kAliasListMax));
    // The entry is stored with the file identity the scan reported, which FromCache later compares
    // with the file on disk.
    AccountRecordCache().Store(first, name, record, readAt);
  }
  return true;
}

bool ScanFiles(Attempt& a, bool useCache, platform::RecordView record, std::string& domain) {
  for (int32_t pass = 1; pass <= a.passes; ++pass) {
    for (int32_t i = a.first; i <= a.last; ++i)
      if (ScanDomain(i, a, useCache, record, domain)) return true;
    // From the second pass on the range is every domain. With three domains and a plan for
    // position 1, the first pass scans 1 and the second scans 0 to 2, including 1 again.
    a.first = 0;
    a.last = store::GetDomainListCount() - 1;
  }
  return false;
}

bool ScanDatabase(Attempt& a, platform::RecordView record, std::string& domain) {
  // The database search does not use the planned positions; only a plan of zero passes stops it.
  if (a.passes == 0) return false;
  const std::string login = a.hasDomain ? a.alias + "@" + a.loginDomain : Lower(a.login);
  return store::ScanDatabaseLoginCandidates(
      login, a.hasDomain, [&](platform::RecordView r, const std::string& name) {
        if (!CheckAccountPassword(r, name, store::FindDomainIndex(name, false), a)) return false;
        record.SetBytes(0, r.BytesView(0, kRecordBytes));
        domain = name.substr(0, kDomainTextMax);
        return true;
      });
}

}  // namespace

std::string NormalizeLoginSeparators(std::string_view login) {
  std::string s(login);
  for (char& c : s)
    if (c == '%' || c == '/') c = '@';
  return s;
}

bool CheckExternalPassword(const platform::RecordView& record, std::string_view password,
                           std::string_view domainName) {
  return store::CheckExternalPasswordEntries(
      record, password, domainName, {record.Text(uo::kAuthModeValue, kAuthModeValueMax)});
}

bool AuthenticateLogin(uint8_t method, std::string_view login, std::string_view response,
                       std::string_view challenge, bool ownDomainOnly, bool useCache,
                       bool noDelay, std::string_view ip, std::string& domain,
                       platform::RecordView record) {
  // A record too small for the result is refused at once, before any account is counted and
  // without the delay.
  if (record.size() < kRecordBytes) return false;
  Attempt a;
  a.method = method;
  a.response = std::string(response);
  a.challenge = std::string(challenge);
  a.ip = std::string(ip.substr(0, kDomainTextMax));
  a.login = core::Trim(login);
  // This must come before the search for "@", or a login written with "%" would be taken as having
  // no domain.
  if (store::ConfigFlag(S::kNormaliseLoginSeparators)) a.login = NormalizeLoginSeparators(a.login);
  a.hasDomain = a.login.find('@') != std::string::npos;
  if (a.hasDomain) {
    SplitAddress(a.login, a.alias, a.loginDomain);
    a.alias = Lower(a.alias);
    a.loginDomain = Lower(a.loginDomain);
  }
  Plan(a, ownDomainOnly);

  // The search writes to local copies, so the caller's record and domain stay untouched when the
  // login is refused.
  platform::Record found(kRecordBytes);
  std::string foundDomain;
  bool ok = false;
  const bool files = !store::DatabaseStorageActive();
  // A method past the last known one skips the search but still takes the refusal path with its
  // delay.
  if (method <= kLastEarlierAuthMethod) {
    if (files) {
      if (a.passes > 0 && useCache && AccountRecordCache().Capacity() > 0)
        ok = FromCache(a, found, foundDomain);
      if (!ok) ok = ScanFiles(a, useCache, found, foundDomain);
    } else {
      ok = ScanDatabase(a, found, foundDomain);
    }
  }
  if (ok) {
    record.SetBytes(0, found.BytesView(0, kRecordBytes));
    domain = foundDomain;
    const std::string mailboxPath = found.Text(uo::kMailboxPath, store::kMailboxPathMax);
    // A value above 65535 means that something is set in the upper 16 bits of the field; only then
    // is the mailbox's active.dat touched.
    if (found.U32(uo::kInactivityAndMore) > 65535 && !mailboxPath.empty())
      store::TouchOrAgeActiveFile(GetMailboxFolder(mailboxPath) + "active.dat", true);
    return true;
  }
  // The penalty is applied only after the whole search failed, so a locked account met on the way
  // does not hinder a login that another account accepts.
  if (files && a.penalty) store::CheckLoginFailures(a.penaltyAccount, true, true);
  if (!noDelay) platform::SleepMs(kEarlierRefusedLoginDelayMs);
  return false;
}

}  // namespace earlier
