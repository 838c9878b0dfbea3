// The earlier build's domain store and domain exports: the 913-byte domain
// record (domain.cfg; bytes 0-912 of the current layout, with byte 61
// read as a whole boolean), and the list
// entry's binding marker, an IPv4 address in bytes 92-95:
//   0.0.0.0          no binding
//   255.255.255.255  the binding text is in the domain's bind.dat
//   any other        a binding of the oldest form: that address (bind.dat,
//                    when present, adds to it)
// The list, its lookups, the records and their cache are the current
// store's (store/domains.h) under the earlier profile.
//
// Where the earlier store had faults this one keeps the sound form:
//  - domain settings are written through the current rows: the forward-to
//    address (7) takes at most 233 characters, not 234 (its last byte was
//    the current build's 33), and the anti-virus flag (10), read as the
//    whole byte 61, is written as bit 0 only (bit 1 is the SIP flag, 34);
//  - a new or renamed domain name has at most 91 characters, so the marker
//    never shares bytes with a name; an entry of a longer name (written by
//    the current build) keeps its binding in byte 95 (the current build's
//    flag) and its name whole;
//  - a marker whose first byte is 0 but which is not 0.0.0.0 is the current
//    build's flag: the binding is in bind.dat;
//  - a renamed entry is lower-cased as lookups expect, and keeps its marker;
//  - AddDomain takes back what it did when a step fails, and clears the
//    own files (domain.cfg, users.cfg, users.upd, bind.dat) a deleted
//    domain of the name left in its folder;
//  - DeleteDomain takes the domain out of the list and saves it first, then
//    deletes its own files under users.cfg's lock, so an account written
//    meanwhile by another process never comes back; it answers the real
//    result;
//  - DeleteDomain and SetDomainIP act on the domain the caller's position
//    named in this process's list, wherever other processes' changes moved
//    it (-1 when it is gone);
//  - bind.dat adds to an oldest-form address also when the address's last
//    byte (the current build's flag) is 0;
//  - a saved domain.cfg keeps the bytes of a longer file past the record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/record.h"

namespace earlier {

constexpr size_t kEarlierDomainRecordSize = 913;
constexpr size_t kEarlierDomainNameMax = 91;
constexpr size_t kBindingMarker = 92;  // bytes 92-95 of the list entry

// The domain list of the configuration load: domains.cfg's entries, as
// many as it holds (the count field of settings.cfg is not trusted over
// the file), else the older list inside settings.cfg, or the database's.
bool LoadDomainList();

// The earlier row a domain setting id is read through, or null.
const platform::FieldDef* EarlierDomainField(int id);
// The row a write of the id goes to: the current build's (a write never
// changes a byte or bit of another field of the current record).
const platform::FieldDef* EarlierDomainWriteField(int id);

// Decodes every label that begins with "xn--" (Punycode, to the 8-bit code
// page) of a name of at least 5 characters; true when it changed the name.
bool DecodeIDNDomain(std::string& name);
// The store's lookups take a looked-up name through this first: its "xn--"
// labels are decoded while setting 173 is on.
void DecodeLookupName(std::string& name);
// The strict index of a name (lower-cased; "xn--" labels decoded first when
// setting 173 is on); -1 when it is no local domain. The last name found
// in the list is remembered with its index while the list is unchanged.
int32_t FindDomainIndex(std::string_view name);

// The binding of a list entry: the marker's address and bind.dat's line.
// The store's lookups by bound address and the primary domain's binding
// read it (wired in earlier/library.cpp).
std::string GetDomainBinding(int32_t index);
// An empty text removes the binding (and bind.dat).
bool SetDomainBinding(int32_t index, std::string_view text);

// Flat exports.
int32_t GetDomainCount();
int32_t GetDomainList(void* buffer, int32_t size);
int32_t GetDomainName(int32_t index, void* buffer, int32_t size);
int32_t GetDomainIndex(const char* domain);
int32_t LoadDomain(int32_t index, void* buffer, int32_t size);
int32_t SaveDomain(int32_t index, const void* buffer, int32_t size);
int32_t AddDomain(const char* domain, const void* buffer, int32_t size);
int32_t RenameDomain(const char* oldDomain, const char* newDomain);
int32_t DeleteDomain(int32_t index);
int32_t GetDomainSetting(const void* record, int32_t size, int32_t id, void* buffer, int32_t bufSize);
int32_t SetDomainSetting(void* record, int32_t size, int32_t id, const void* value, int32_t length);
int32_t SetDomainDefaults(void* record, int32_t size, int32_t force);
int32_t GetDomainIP(int32_t index, void* buffer, int32_t size);
int32_t SetDomainIP(int32_t index, const void* value, int32_t length);

}  // namespace earlier
