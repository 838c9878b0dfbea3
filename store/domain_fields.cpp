#include "store/domain_fields.h"

namespace store {

using platform::FieldDef;
using platform::FieldKind;

const FieldDef kDomainFields[] = {
    {0, 0, FieldKind::Text, 56},     // description
    {1, 64, FieldKind::U8, 1},       // domain type
    {3, 65, FieldKind::Text, 62},    // domain type value
    {4, 128, FieldKind::Text, 255},  // administrator alias
    {5, 384, FieldKind::Text, 255},  // administrator e-mail address
    {6, 640, FieldKind::U8, 1},      // unknown-user handling
    {7, 641, FieldKind::Text, 233},  // unknown users forwarded to
    {8, 897, FieldKind::Bool, 1},    // information to the administrator
    {9, 62, FieldKind::U16, 2},      // administrator limit
    {10, 61, FieldKind::Bit, 0},     // anti-virus
    {11, 57, FieldKind::I32, 4},     // disk quota, kB
    {12, 881, FieldKind::I32, 4},    // mailbox size limit, kB
    {13, 885, FieldKind::I32, 4},
    {14, 889, FieldKind::I32, 4},
    {15, 893, FieldKind::I32, 4},    // maximum message size
    {16, 880, FieldKind::Bool, 1},   // disabled
    {17, 879, FieldKind::Bool, 1},   // anti-spam
    {18, 877, FieldKind::Bool, 1},   // groupware
    {19, 876, FieldKind::Bool, 1},   // instant messaging
    {20, 878, FieldKind::Bool, 1},   // challenge-response
    {21, 898, FieldKind::Bool, 1},   // expires
    {22, 899, FieldKind::F64, 8},    // expiry date
    {23, 907, FieldKind::Bool, 1},   // notify before expiration
    {24, 908, FieldKind::I32, 4},    // days before expiration to notify
    {25, 912, FieldKind::Bool, 1},   // delete when expired
    {33, 875, FieldKind::U8, 1},
    {34, 61, FieldKind::Bit, 1},     // SIP
    {35, 913, FieldKind::Text, 127},
    {36, 1041, FieldKind::Text, 127},  // mailbox base folder
};
const size_t kDomainFieldCount = sizeof(kDomainFields) / sizeof(kDomainFields[0]);

const FieldDef* FindDomainField(int id) {
  return platform::FindField(kDomainFields, kDomainFields + kDomainFieldCount, id);
}

}  // namespace store
