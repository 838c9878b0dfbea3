// The domain functions of the flat API: the domain list, the 1,169-byte
// domain records, single fields of a caller's record by setting number and
// the domains' IP bindings. Results as every flat export: 0 or more
// success, -1 failure or unknown setting, -3 index out of range or buffer
// too small, -5 not initialised (tested first).
#pragma once
#include <cstdint>
#include <string_view>

namespace api {

// The strict lookup: the position of a domain (IP literals and
// subdomains.dat patterns resolved), -1 when it is no domain.
int32_t DomainIndexOf(std::string_view name);

int32_t GetDomainCountImpl();
int32_t GetDomainListImpl(void* buffer, int32_t size);
int32_t GetDomainNameImpl(int32_t index, void* buffer, int32_t size);
int32_t GetDomainIndexImpl(const char* domain);
int32_t LoadDomainImpl(int32_t index, void* buffer, int32_t size);
int32_t SaveDomainImpl(int32_t index, const void* buffer, int32_t size);
// A domain whose record cannot be written is taken out of the list again
// (and out of the database): -1, nothing added.
// SaveDomainImpl for a held copy: only the fields where `buffer` differs
// from `loaded` (the record as the holder read it) are written, over the
// record as stored now (read under the lock of the write).
int32_t SaveDomainChangesImpl(int32_t index, const void* buffer, const void* loaded, int32_t size);
int32_t AddDomainImpl(const char* domain, const void* buffer, int32_t size);
int32_t RenameDomainImpl(const char* oldDomain, const char* newDomain);
int32_t DeleteDomainImpl(int32_t index);
int32_t GetDomainSettingImpl(const void* record, int32_t size, int32_t id, void* buffer,
                             int32_t bufSize);
int32_t SetDomainSettingImpl(void* record, int32_t size, int32_t id, const void* value,
                             int32_t length);
int32_t SetDomainDefaultsImpl(void* record, int32_t size, int32_t force);
int32_t GetDomainIPImpl(int32_t index, void* buffer, int32_t size);
int32_t SetDomainIPImpl(int32_t index, const void* value, int32_t length);

}  // namespace api
