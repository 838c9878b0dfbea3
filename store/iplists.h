// IP lists, groups and access checks.
//
// Many settings are ";"-separated lists of IP addresses, IP patterns, domain
// names, addresses and group references ("[Name]"). This module matches such
// lists, reads the group file groups.dat, applies the configured access
// lists (allow or deny mode), the per-address IP restrictions of
// iplogin.dat and the per-domain IP restrictions of domainshield.dat, and
// checks the syntax of an SMTP address argument.
//
// Every list file lives in the configuration folder (store::ConfigFolder()).
// A list file that is missing or cannot be opened makes its check neutral:
// DomainShieldAllows and CheckIPLogin pass, IsIPInList and IsInGroup find
// nothing. No function here reports an error.
//
// Group references are followed through groups.dat and through included
// list files ("{file}"); a group or file already being searched further up
// the chain is not entered again, so groups that name each other in a cycle
// end the search instead of recursing without end.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace store {

// More than 5 characters, first and last a digit or "*", and every
// character one of "*", "-", ".", "/" and the digits.
bool IsIPPattern(std::string_view text);

// Non-empty, "[" first, "]" last, and the second character a letter
// (A-Z after upper-casing).
bool IsGroupReference(std::string_view text);

// Whether IP matches an item of the ";" list: an IP-pattern item by
// core::MatchIPPattern; any other item (the text after its first "@" when it
// holds one) admits the IP when setting 161 is on, it names a local domain
// and DomainShieldAllows(item, IP). Lists are matched whole (no length cut).
bool IsIPInItemList(std::string_view list, std::string_view ip);

// The pattern matchers of the list checks below. A build whose matchers
// differ passes its own; an empty slot is the current matcher
// (core::MatchIPPattern for IP patterns, core::MatchWildcard for address
// and domain patterns of a group).
struct ListMatchers {
  bool (*ipPattern)(std::string_view ip, std::string_view pattern) = nullptr;
  bool (*wildcard)(std::string_view text, std::string_view mask) = nullptr;
};

// IsIPInItemList, then, when useFile is set and nothing matched, each line
// of fileName (comments removed; each line is itself a ";" list). An empty
// fileName means relay.dat; a relative name is taken in the configuration
// folder.
bool IsIPInList(std::string_view ip, std::string_view list, bool useFile = false,
                std::string_view fileName = {});
bool IsIPInList(const ListMatchers& matchers, std::string_view ip, std::string_view list,
                bool useFile = false, std::string_view fileName = {});

// domainshield.dat: the first line "domain=item;item" for Domain (compared
// without regard to case) admits only IPs matching one of its items. A
// domain without a line, or a missing file, is admitted from everywhere.
bool DomainShieldAllows(std::string_view domain, std::string_view ip);

// Whether Value (an address or an IP) belongs to the group Group names
// ("[Name]") in groups.dat or, in fileMode, to the members listed in the
// file named by Group (relative names in the configuration folder).
// IP-pattern members test ip when given, else value. In substringMode (used
// with fileMode) a member matches when it occurs in value (lower-cased
// first unless keepCase), within the first searchLimit characters when
// searchLimit is positive.
bool IsInGroup(std::string_view value, std::string_view group, std::string_view ip = {},
               int searchLimit = 0, bool keepCase = false, bool substringMode = false,
               bool fileMode = false);
// The same with the given matchers, through every group and file it follows.
bool IsInGroup(const ListMatchers& matchers, std::string_view value, std::string_view group,
               std::string_view ip, int searchLimit, bool keepCase, bool substringMode,
               bool fileMode);

// Whether two ";" lists share an item (trimmed, compared lower-cased;
// empty items count as no item). With groupMatch, a group reference in
// listB also matches the items of listA that are members of that group.
bool ListsIntersect(std::string_view listA, std::string_view listB, bool groupMatch);

// The configured access list of listType (0-4, 8, 10, 12: the list and mode
// settings; 13: givenList in allow mode; any other type passes). Mode 1:
// passes when value is listed; mode 0: passes when it is not.
bool CheckAccessList(std::string_view value, int listType, std::string_view givenList = {});

// iplogin.dat: the first line "address=list" for Address (compared
// lower-cased) allows only the IPs in its list. An empty IP, a missing file
// or an address without a line passes.
bool CheckIPLogin(std::string_view ip, std::string_view address);

// The packed date-time stamp (DOS form of the local write time: date in the
// high word, time in the low word) and the low 32 bits of the size of the
// first entry matching fileName ("*" and "?" allowed in the name part). Both
// 0 when nothing matches.
void GetFileTimeAndSize(std::string_view fileName, int32_t& time, uint32_t& size);

// True when an SMTP address argument is acceptable; else false and reply
// holds the SMTP reply text (at most 255 characters; control characters of
// the echoed address are shown as blanks).
bool CheckAddressSyntax(std::string_view address, std::string& reply, bool requireDomain);

}  // namespace store
