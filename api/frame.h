// The flat API frame: initialisation, saving, reload notifications and the
// buffer date/time helpers.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace api {

// The database layer is unloaded (Done, the groupware table commands) only
// while no other call runs: every export and automation member holds a
// DbUseGuard (shared; nested guards of one thread take it once), an unload
// a DbUnloadGuard (exclusive, waiting for running calls). A thread that
// already holds the shared guard goes on without the exclusive one rather
// than wait for itself.
class DbUseGuard {
 public:
  DbUseGuard();
  ~DbUseGuard();
  DbUseGuard(const DbUseGuard&) = delete;
  DbUseGuard& operator=(const DbUseGuard&) = delete;
};
class DbUnloadGuard {
 public:
  DbUnloadGuard();
  ~DbUnloadGuard();
  DbUnloadGuard(const DbUnloadGuard&) = delete;
  DbUnloadGuard& operator=(const DbUnloadGuard&) = delete;

 private:
  bool held_ = false;
};

int32_t InitImpl(const char* path);
int32_t InitFromRegistry();
bool InitFromHostFolder();
int64_t GetSettingsFileTime();
// Saves a changed configuration and unloads the database layer; the caller
// holds a DbUnloadGuard.
void DoneImpl();
// -1 when settings.cfg or domains.cfg could not be written (the
// configuration stays marked changed); otherwise the services are told to
// reload.
int32_t SaveConfigImpl(bool* written = nullptr);
int32_t UpdateConfigurationImpl();
int32_t ReloadServicesImpl();
int32_t SpamIndexNowImpl(const char* email);
// The learning run over an account's mailbox folder (genuine) and spam
// folder; false when it failed. SpamIndexNowImpl(email) runs the wired
// indexing and counts a failure inside it as done; a build whose run
// reports failures passes its own, and the call then answers -1 (the
// service is still told, for the messages queued before the failure).
using FolderLearning = std::function<bool(const std::string& genuine, const std::string& spam)>;
int32_t SpamIndexNowImpl(const char* email, const FolderLearning& learn);
// Through the delivery seam (State().hooks.convertMailbox); false while it
// is empty. The flat export walks no subfolders.
bool MailboxConvertMessagesImpl(const char* mailboxPath, int32_t fromIMAP, bool recursive = false);
int32_t SetBufferDateImpl(void* buffer, int32_t size, int32_t y, int32_t m, int32_t d);
int32_t SetBufferTimeImpl(void* buffer, int32_t size, int32_t h, int32_t mi, int32_t s, int32_t ms);
int32_t GetBufferDateImpl(const void* buffer, int32_t size, int32_t* y, int32_t* m, int32_t* d);
int32_t GetBufferTimeImpl(const void* buffer, int32_t size, int32_t* h, int32_t* mi, int32_t* s,
                          int32_t* ms);

}  // namespace api
