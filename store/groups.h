// Member files of mailing-list (type 1) and group (type 7) accounts, and the
// ";" member lists of settings that may name such accounts.
//
// A member file is the text file named by the account's ListDefinition
// (relative names in the configuration folder). Each line is
// "member;info"; comments are removed and empty lines skipped. A member is
//   - an address (compared without regard to case),
//   - "[list@domain]": the members of that list or group account, recursively,
//   - "[domain]": every user account of that local domain.
//
// The address being tested is data: it is compared, never used as a
// wildcard mask, so a sender calling itself "*@domain" matches only a member
// written exactly so. Only the store's own searches for the members of a
// whole domain (renaming or deleting a domain) ask for pattern mode, where
// "*" in the searched text matches any run of characters and nested groups
// are matched by name instead of being followed.
//
// Nested groups are followed at most once per scan and at most
// kMaxGroupNesting levels deep, so groups that name each other end the
// scan instead of recursing without end.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/record.h"

namespace store {

constexpr int kMaxGroupNesting = 64;
// The group record's default member info character (record byte 2470).
constexpr size_t kGroupDefaultInfoOffset = 2470;

enum class MemberMatch : uint8_t {
  kAddress,  // the searched text is an address, compared as it stands
  kPattern,  // the searched text is a wildcard pattern (store-internal use)
};

// Non-empty, first character "[", last character "]".
bool IsBracketedName(std::string_view text);
// The text between the first "[" and the first "]" after it when the text
// holds "["; else the text unchanged.
std::string ExtractBracketedName(std::string_view text);

// Finds the account named by group (brackets removed, alias domains
// followed). For a mailing list or group, path receives its expanded
// member-file path and domain (when given) its domain; else path is empty.
// `record` must hold 2,848 bytes.
void GetGroupMemberFile(std::string_view group, platform::RecordView record, std::string& path,
                        std::string* domain = nullptr);

// Test mode (address not empty): whether address is a member of group; info
// (when given) receives the text after the first ";" of the matching line.
// List mode (address empty): adds every member line to list (nested groups
// with recurse; domain references as their user addresses); true.
// With isFile, group is the path of a member file. A group that names no
// list or group account is taken as a domain reference.
bool ScanGroupMembers(std::string_view group, std::vector<std::string>* list,
                      std::string_view address, std::string* info, bool recurse, bool isFile,
                      MemberMatch match = MemberMatch::kAddress);

// Address normalised (angle brackets removed) and lower-cased, then
// ScanGroupMembers in test mode.
bool IsGroupMember(std::string_view address, std::string_view group, bool recurse,
                   std::string* info = nullptr, MemberMatch match = MemberMatch::kAddress);

// Adds the address of every user account not flagged NoMailingList, as
// "Name <address>" or the bare address: scope 0 the accounts of domain (a
// local domain only), 1 of every domain, 2 of every domain with the first
// administrator flag (byte 1022), 3 with the second (byte 1284). True.
bool AddUserAddressesToList(std::string_view domain, std::vector<std::string>& list, int scope);

// Address normalised and lower-cased, then MatchMemberList.
bool IsAddressInMemberList(std::string_view address, std::string_view memberList);

// A ";" member list: an item neither bracketed nor holding "@" is a group or
// domain reference ("[item]"). With an address: whether an item matches
// (plain items compared without regard to case, bracketed items through
// ScanGroupMembers with recursion). Without one: plain items are added to
// list and bracketed ones expanded. Empty items are skipped.
bool MatchMemberList(std::string_view memberList, std::vector<std::string>* list,
                     std::string_view address);

// One "groupaddress;info" line per group account (type 7) of which pattern
// is a direct member, joined by CR LF. Every domain of the domain list is
// searched, in both storage modes.
std::string FindGroupsOfMember(std::string_view pattern, MemberMatch match = MemberMatch::kPattern);

// Edits a group's member file. patternAndInfo is "pattern;info". Lines are
// visited from the last to the first; a line whose member (brackets removed)
// matches the pattern is deleted and, unless removeOnly, replaced by a new
// line at the end: the replacement (an empty one is the pattern; one holding
// "*" is rebuilt as the matched member's local part at the replacement's
// domain, every matching line being replaced, each keeping its own info when
// it had one), bracketed again when the member was, then ";" and the info
// (trimmed) or the group's default info character. A replacement without
// "*" replaces only the last matching line. With appendWhenMissing and
// nothing matched, the replacement is appended all the same. The file is
// written back and the group synchronised with groupware. True when a
// replacement line was appended; matchedLines (when given) receives the
// number of lines that matched.
bool ReplaceGroupMember(std::string_view patternAndInfo, std::string_view group, bool removeOnly,
                        std::string_view replacement, MemberMatch match = MemberMatch::kPattern,
                        bool appendWhenMissing = true, int* matchedLines = nullptr);
bool RemoveGroupMember(std::string_view pattern, std::string_view group,
                       MemberMatch match = MemberMatch::kPattern);

// A domain got a new name or was deleted: every member "x@old" of every
// group becomes "x@new" (newName empty: is removed). Nothing is appended to
// groups that held no such member line.
void RenameDomainGroupMembers(std::string_view oldName, std::string_view newName);

}  // namespace store
