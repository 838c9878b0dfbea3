// Member lines of mailing-list member files (and of the database layer's
// member exports): "address;rights;parameters". Rights is a decimal number
// of bits: 1 receives list messages, 2 may post, 4 receives the digest.
// Missing or 0 rights mean the list's default rights, and 3 when those are
// 0 as well. Rights of 8 alone (kRightNone) are a member with no right at
// all: a member who stopped receiving and may not post.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace delivery {

constexpr int32_t kRightReceive = 1;
constexpr int32_t kRightPost = 2;
constexpr int32_t kRightDigest = 4;
constexpr int32_t kRightNone = 8;

// Rights := the second ";" field; line := the first ";" item, trimmed, and
// with bare its angle brackets and display name removed.
void SplitMemberLine(std::string& line, std::string& rights, bool bare);
bool MemberHasRight(std::string_view rights, int32_t bit, int32_t defaultRights);
// The database description of a list (member source text): the first ";"
// item holds four "," items P0-P3, the third ";" item two "," items Q0, Q1.
// Connection = P0;P1;P2;Q0;Q1 and Table = P3 (not trimmed).
void SplitDatabaseMemberSpec(std::string_view memberText, std::string& connection, std::string& table);

// Limits of a mailbox address that can be stored and mailed to: a path of
// at most 256 octets with its angle brackets, a local part of at most 64.
constexpr size_t kMaxAddressSize = 254;
constexpr size_t kMaxLocalPartSize = 64;
// Why a bare address cannot be a member ("" when it can): it is too long,
// is no local part "@" domain of the mail syntax (a dot-atom or quoted
// local part, a host name or address literal), or holds a ";" (the member
// line's separator), a line break or a control character.
std::string MemberAddressFault(std::string_view bare);
// The rights a member asks for by mail: only the bits a member line knows,
// and none of the list's default rights (0: 3) does not give.
int32_t RightsAskedByMail(int32_t asked, int32_t defaultRights);

}  // namespace delivery
