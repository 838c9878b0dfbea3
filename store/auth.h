// Account authentication: whether a login and a credential belong to a user
// account, in which domain it lives, and whether it may use a service.
//
// A login is matched by mailbox name (any letter case) or, with logins by
// full address (the caller's flag or setting 115), by alias "@" domain. The
// credential is the password itself (method 0) or the response to a
// challenge (methods 1-8); accounts whose authentication mode is Windows
// logon (1) or LDAP (2) check a plain password outside (CheckExternalPassword).
// Candidates come from the account cache first, then from every domain's
// users.cfg (file storage) or from the database layer (storage mode 2).
//
// Failed logins count in the account's login.dat (store/mailboxrecords.h)
// while the lock-out (setting 243) is on; each account counts at most once
// per attempt, however many times the attempt meets it (cache, then scan).
// A refused attempt that counts failures delays the calling thread by 3 s
// (unless noDelay) and by 20 s more while the account is locked, through
// platform::SleepMs.
//
// Locks: the cache walk runs under global lock 4 (taken by the walker),
// database calls under lock 5; nothing else is locked here.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/record.h"
#include "store/accounts.h"

namespace store {

// Method numbers a caller passes to AuthenticateLogin.
enum AuthMethod : uint8_t {
  kAuthPlain = 0,       // the password itself
  kAuthMD5 = 1,         // hex MD5 of challenge + password
  kAuthCramMD5 = 2,     // hex HMAC-MD5, key = password, over the challenge
  kAuthLM = 3,          // LM / NTLM challenge response (binary)
  kAuthDigestMD5 = 4,   // SASL DIGEST-MD5 ("md5-sess", "AUTHENTICATE")
  kAuthSHA1 = 5,        // hex SHA-1 of challenge + password
  kAuthOTP = 6,         // one-time password; challenge "seed sequence"
  kAuthSIPDigest = 7,   // SIP digest ("md5", "REGISTER")
  kAuthSyncMLMD5 = 8,   // Base64 SYNCML-MD5 of login, password, challenge
};
constexpr uint8_t kLastAuthMethod = kAuthSyncMLMD5;

// The account's AuthMode (record offset 664).
enum AccountAuthMode : uint8_t {
  kAuthModePassword = 0,
  kAuthModeWindows = 1,
  kAuthModeLDAP = 2,
  kAuthModeNone = 3,  // no method of its own: always refused
};

// Service numbers of ValidateAccountAccess.
enum AccessService : uint8_t {
  kAccessSMTP = 0,
  kAccessPOP3 = 1,
  kAccessIMAP = 2,
  kAccessIM = 3,
  kAccessWebMail = 4,
  kAccessGroupWare = 5,
  kAccessSIP = 8,
};

// Delays of a refused login (milliseconds).
constexpr uint32_t kRefusedLoginDelayMs = 3000;

// Calls into parts built elsewhere. An empty hook behaves as described.
struct AuthHooks {
  // The LDAP simple bind of authentication mode 2: opens host:port, binds
  // bindDN with the password (simple method), closes. True when the bind
  // answered success. Empty: the LDAP client library is not available and
  // every LDAP check refuses. store::WireLDAP() fills it with
  // store::LDAPSimpleBind.
  std::function<bool(const std::string& host, uint16_t port, const std::string& bindDN,
                     const std::string& password)>
      ldapSimpleBind;
  // The account cache walk: visits the cached accounts in the cache's own
  // order, each as (alias, domain, copy of the record with its password
  // plain), until visit answers true. It may leave out accounts the login
  // cannot match (store::WalkAccountCacheFor). The entry just visited may
  // be removed by the visitor before it answers true; nothing after that
  // is touched. Empty: the cache step finds nothing and the stores are
  // scanned.
  using CacheVisitor = std::function<bool(const std::string& alias, const std::string& domain,
                                          platform::RecordView record)>;
  std::function<void(const CacheLoginKey& login, const CacheVisitor& visit)> walkAccountCache;
  // Spam-folder purging of an account at login (setting 253). Empty: none.
  std::function<void(const platform::RecordView& record)> purgeSpamFolder;
};
AuthHooks& GetAuthHooks();

// The state of one AuthenticateLogin call, shared with its steps.
struct LoginAttempt {
  uint8_t method = kAuthPlain;
  std::string login;        // lower-cased, trimmed, separators normalised
  std::string sentLogin;    // the same with its letter case as sent
  std::string loginAlias;   // the part before "@" (logins by address)
  std::string loginDomain;  // the part after it, lower-cased
  std::string response;
  std::string challenge;
  std::string ip;
  bool byAddress = false;
  int32_t first = 0;        // domain positions to scan (0-based)
  int32_t last = -1;
  int32_t passes = 1;
  bool noDelay = false;
  bool found = false;
  bool locked = false;      // the failure counter said "locked"
  // Mailbox paths whose failure was already counted by this attempt.
  std::vector<std::string> counted;
  // users.cfg as the accepted record was read from it (file storage): the
  // state the record is cached under.
  bool readFromFile = false;
  UsersFileIdentity readAt;
};

// The method number of a name a client announces: "MD5", "SHA1",
// "CRAM-MD5", "DIGEST-MD5", "SYNCML-MD5" (any case); anything else,
// "PLAIN" included, is 0.
uint8_t HashMethodFromName(std::string_view name);

// Every "%", "&" and "/" becomes "@".
std::string NormalizeLoginSeparators(std::string_view login);

// True when one candidate record (its password plain) is the attempt's
// account and the credential checks; counts the failure or clears the
// failure record (lock-out on) and tests the domain's IP binding. `domain`
// receives scannedDomain when accepted.
bool CheckAccountPassword(platform::RecordView record, std::string_view scannedDomain,
                          int32_t domainIndex, LoginAttempt& attempt, std::string& domain);

// Windows logon (mode 1) or LDAP bind (mode 2) with a plain password,
// trying each "|" entry of the record's AuthModeValue. An empty password is
// refused.
bool CheckExternalPassword(const platform::RecordView& record, std::string_view password,
                           std::string_view domainName);

// The same for explicit entries (each "first;second"); an empty list counts
// as one empty entry.
bool CheckExternalPasswordEntries(const platform::RecordView& record, std::string_view password,
                                  std::string_view domainName, std::vector<std::string> entries);

// Method 6: the one-time password `response` against the pass phrase, with
// the seed and sequence number the challenge names ("seed sequence", runs of
// spaces between; a missing word: no seed, sequence 0).
bool CheckOTPChallengeResponse(std::string_view response, std::string_view password,
                               std::string_view challenge);

// The records of one domain's users.cfg a login can match, decoded with
// their passwords plain, in file order, until visit answers true (then
// true): user accounts whose lower-cased mailbox name is `key`, or
// (byAddress) whose alias list shares an item with `key`. `readAt`
// receives the state of users.cfg the records were read at (taken before
// the read).
bool ScanDomainLoginCandidates(std::string_view domain, bool byAddress, std::string_view key,
                               const std::function<bool(platform::RecordView)>& visit,
                               UsersFileIdentity& readAt);

// The database layer's candidates of a login (by mailbox name, or by
// address when byAddress), each with its domain and its password plain,
// under the database lock, until visit answers true (then true).
bool ScanDatabaseLoginCandidates(
    std::string_view login, bool byAddress,
    const std::function<bool(platform::RecordView, const std::string& domain)>& visit);

// The cache step: true with the record and domain when a fresh cache entry
// accepts the attempt. A stale entry that accepts is dropped and ends the
// step without a result.
bool AuthenticateFromCache(LoginAttempt& attempt, platform::RecordView record,
                           std::string& domain);

// When loginDomain is an alias domain (domain type 2), the login again at
// its target domain (failures not delayed, no further alias step).
bool AuthenticateOnAliasDomain(std::string_view loginDomain, const LoginAttempt& attempt,
                               platform::RecordView record, std::string& domain);

// The whole check. `record` (2,848 bytes) receives the account with its
// password plain and `domain` its domain, on success only.
bool AuthenticateLogin(uint8_t method, std::string_view login, std::string_view response,
                       std::string_view challenge, platform::RecordView record,
                       std::string& domain, std::string_view ip, bool noDelay, bool byAddress,
                       bool countFailures);

// Whether a known account may use a service now (IP login restriction,
// disabled or inactive account, service refusals, domain enabled and not
// expired, service group rules); records the login when configured.
bool ValidateAccountAccess(const platform::RecordView& record, uint8_t service,
                           std::string_view domain, std::string_view ip);

}  // namespace store
