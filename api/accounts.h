// The account functions of the flat API: list, read, create, change and
// delete the accounts of a local domain. Results as every flat export: 0 or
// more success, -1 refused / unknown domain / not found / failed, -3 buffer
// or record too small, -5 library not initialised (tested first).
//
// SaveUser and AddUser never change the caller's buffer: the checks and the
// derived values (mailbox name, mailbox path) work on a copy.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/record.h"
#include "store/accounts.h"
#include "store/defaults.h"
#include "store/locks.h"

namespace api {

int32_t GetUserCountImpl(const char* domain);
int32_t GetUserListImpl(const char* domain, void* buffer, int32_t size);
int32_t GetUserIndexImpl(const char* domain, const char* alias);
int32_t LoadUserImpl(const char* domain, int32_t index, void* buffer, int32_t size);
int32_t SaveUserImpl(const char* domain, int32_t index, const void* buffer, int32_t size);
int32_t AddUserImpl(const char* domain, const void* buffer, int32_t size,
                    const store::AccountFollowUps& followUps = {});
// The mailbox folder of a user is deleted with the account only when it
// lies inside the mail folder (and is not the mail folder itself).
int32_t DeleteUserImpl(const char* domain, int32_t index);
// default.ini applied to an account record with the build's own key set
// (the current build: every key).
using AccountDefaultsRule = void (*)(store::DefaultsMode mode, std::string_view domain,
                                     platform::RecordView record);
int32_t SetUserDefaultsImpl(void* buffer, int32_t size, int32_t force);
int32_t SetUserDefaultsImpl(void* buffer, int32_t size, int32_t force, AccountDefaultsRule apply);

// SaveUserImpl and DeleteUserImpl for an account a caller holds, opened
// with the first alias `heldFirstAlias`: the account is found again under
// the lock of the write (where it is now; gone: -1), never appended.
// `followUps`: what the store does besides the write or delete.
int32_t SaveUserHeld(const char* domain, int32_t index, const void* buffer, int32_t size,
                     std::string_view heldFirstAlias, const store::AccountFollowUps& followUps = {});
int32_t DeleteUserHeld(const char* domain, int32_t index, std::string_view heldFirstAlias,
                       const store::AccountFollowUps& followUps = {});

// A plain-password login as every service's (failures counted and
// delayed): 2848 with the account (password plain) in buffer and its
// domain's position in domainIndex; -1 refused; -3 no buffer of 2,848
// bytes; -5.
int32_t AuthenticateUserImpl(const char* user, const char* password, const char* ip,
                             int32_t* domainIndex, void* buffer, int32_t size);

// Positions of accounts in a domain close up when an account is deleted. A
// caller that finds a position and then acts on it holds this guard across
// both; DeleteUserImpl holds it too, so no delete of this process comes in
// between. It is global lock 1, the outermost section: taken before any
// other section (and never under one).
class AccountPositionsGuard {
 public:
  AccountPositionsGuard() : lock_(kAccountPositionsLock) {}

 private:
  static constexpr uint8_t kAccountPositionsLock = 1;
  store::GlobalLockGuard lock_;
};

// An account a caller holds across calls (AccountObject): its domain, its
// position when opened (where the entries look first) and its first alias
// as opened or last stored (empty: none held). Its save and delete go to
// the build's held entries (SaveUserHeld and DeleteUserHeld, or the
// earlier build's) with nothing looked up before: the entry finds the
// account under the lock of its write, where it is now, and that one look
// decides (gone: -1).
struct HeldAccount {
  std::string domain;
  int32_t index = -1;
  std::string firstAlias;
};
struct HeldAccountEntries {
  int32_t (*save)(const char* domain, int32_t index, const void* buffer, int32_t size,
                  std::string_view heldFirstAlias);
  int32_t (*remove)(const char* domain, int32_t index, std::string_view heldFirstAlias);
};
// Results as the entries'; nothing held: -1. A save that went holds the
// record's first alias.
int32_t SaveHeldAccount(HeldAccount& held, const void* record, int32_t size,
                        const HeldAccountEntries& entries);
int32_t DeleteHeldAccount(const HeldAccount& held, const HeldAccountEntries& entries);

}  // namespace api
