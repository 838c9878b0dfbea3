// The earlier build's login check over the accounts both builds share
// (users.cfg, or the database layer in database storage).
//
// Where it differs from the current check (store/auth.h):
//  - the login's "%" and "/" (not "&") become "@" when setting 121 is on;
//  - search plan: a login with "@" whose domain is known searches that
//    domain alone when setting 115 is on or the caller asks for its own
//    domain only, else that domain first and then every domain; a login
//    without "@" searches every domain once, or nothing when setting 115
//    or ownDomainOnly is on; a login whose domain is unknown searches
//    nothing. With the primary domain bound to addresses and the caller's
//    IP belonging to a bound domain: that domain first, then every domain;
//  - a login with a domain part matches by alias within that domain,
//    without one by mailbox name (both without regard to case);
//  - methods 0-6 only: 3 NTLM, 4 the earlier DIGEST-MD5 scheme (the realm
//    is the server's host name, setting 11), 6 one-time passwords; an
//    external account (Windows logon, LDAP) takes its text at offset 900 as
//    one entry of two ";" fields;
//  - file storage: the earlier account cache (earlier/recordcache.h) is
//    tried first, every used entry in order, whatever its domain; an
//    accepted scanned record is stored in it;
//  - no alias-domain retry and no store-back of an external password;
//  - any failure sleeps 3 s unless noDelay; before that, in file storage,
//    an account the lock-out counter marked gets the counter's penalty.
//
// Where the earlier check had faults this one keeps the sound form:
//  - hexadecimal responses (methods 1, 2, 5) compare without regard to
//    letter case: the earlier digests are upper-case, clients send lower;
//  - a failure counts once per account and attempt (the cache and the scan
//    meeting one account count it once).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/record.h"

namespace earlier {

constexpr uint8_t kLastEarlierAuthMethod = 6;
constexpr uint32_t kEarlierRefusedLoginDelayMs = 3000;

// Every "%" and "/" becomes "@".
std::string NormalizeLoginSeparators(std::string_view login);

// Windows logon (mode 1) or LDAP bind (mode 2) with a plain password, the
// account's text at offset 900 read as one "first;second" entry.
bool CheckExternalPassword(const platform::RecordView& record, std::string_view password,
                           std::string_view domainName);

// The whole check. `record` (at least 2,848 bytes) receives the account
// with its password plain and `domain` its domain, on success only.
bool AuthenticateLogin(uint8_t method, std::string_view login, std::string_view response,
                       std::string_view challenge, bool ownDomainOnly, bool useCache,
                       bool noDelay, std::string_view ip, std::string& domain,
                       platform::RecordView record);

}  // namespace earlier
