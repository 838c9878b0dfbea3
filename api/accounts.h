// The account functions of the flat API: list, read, create, change and
// delete the accounts of a local domain. Results as every flat export: 0 or
// more success, -1 refused / unknown domain / not found / failed, -3 buffer
// or record too small, -5 library not initialised (tested first).
//
// SaveUser and AddUser never change the caller's buffer: the checks and the
// derived values (mailbox name, mailbox path) work on a copy.
#pragma once
#include <cstdint>

namespace api {

int32_t GetUserCountImpl(const char* domain);
int32_t GetUserListImpl(const char* domain, void* buffer, int32_t size);
int32_t GetUserIndexImpl(const char* domain, const char* alias);
int32_t LoadUserImpl(const char* domain, int32_t index, void* buffer, int32_t size);
int32_t SaveUserImpl(const char* domain, int32_t index, const void* buffer, int32_t size);
int32_t AddUserImpl(const char* domain, const void* buffer, int32_t size);
// The mailbox folder of a user is deleted with the account only when it
// lies inside the mail folder (and is not the mail folder itself).
int32_t DeleteUserImpl(const char* domain, int32_t index);
int32_t SetUserDefaultsImpl(void* buffer, int32_t size, int32_t force);

}  // namespace api
