// Numbers of the domain properties (the domain record), each named once.
// Code names a property by these constants, never by its bare number; the
// names are those of the API constants file (data/api/pascal/propnames.pas,
// "dom_" prefix dropped), so a name found in a script finds its constant
// here. Offsets, kinds and sizes are in the field table (domain_fields.h).
#pragma once

namespace store::domainprop {

constexpr int kDescription            = 0;  // string
constexpr int kDomainType             = 1;  // integer
constexpr int kDomainTypeValue        = 3;  // string
constexpr int kAdminAlias             = 4;  // string
constexpr int kAdminEmail             = 5;  // string
constexpr int kUnknownUsersMode       = 6;  // integer
constexpr int kUnknownUsersForwardTo  = 7;  // string
constexpr int kInfoToAdmin            = 8;  // integer
constexpr int kAdminLimit             = 9;  // integer
constexpr int kAntivirusOn            = 10;  // integer
constexpr int kDiskQuota              = 11;  // integer
constexpr int kMailboxSizeLimit       = 12;  // integer
constexpr int kMbLimit                = 13;  // integer
constexpr int kNumberLimit            = 14;  // integer
constexpr int kMaxMessageSize         = 15;  // integer
constexpr int kDisabled               = 16;  // integer
constexpr int kAntispamOn             = 17;  // integer
constexpr int kGroupwareOn            = 18;  // integer
constexpr int kImOn                   = 19;  // integer
constexpr int kChallengeResponseOn    = 20;  // integer
constexpr int kExpires                = 21;  // integer
constexpr int kExpiryDate             = 22;  // date
constexpr int kNotifyBeforeExpiry     = 23;  // integer
constexpr int kNotifyDaysBeforeExpiry = 24;  // integer
constexpr int kDeleteWhenExpired      = 25;  // integer
constexpr int kWholeRecord            = 32;  // string
constexpr int kServiceByte33          = 33;  // integer
constexpr int kSipOn                  = 34;  // integer
constexpr int kServiceText35          = 35;  // string
constexpr int kMailboxBase            = 36;  // string

}  // namespace store::domainprop
