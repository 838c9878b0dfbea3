// The flat API frame: initialisation, saving, reload notifications and the
// buffer date/time helpers.
#pragma once
#include <cstdint>
#include <string>

namespace api {

int32_t InitImpl(const char* path);
int32_t InitFromRegistry();
bool InitFromHostFolder();
int64_t GetSettingsFileTime();
void DoneImpl();
int32_t SaveConfigImpl();
int32_t UpdateConfigurationImpl();
int32_t ReloadServicesImpl();
int32_t SpamIndexNowImpl(const char* email);
bool MailboxConvertMessagesImpl(const char* mailboxPath, int32_t fromIMAP);
int32_t SetBufferDateImpl(void* buffer, int32_t size, int32_t y, int32_t m, int32_t d);
int32_t SetBufferTimeImpl(void* buffer, int32_t size, int32_t h, int32_t mi, int32_t s, int32_t ms);
int32_t GetBufferDateImpl(const void* buffer, int32_t size, int32_t* y, int32_t* m, int32_t* d);
int32_t GetBufferTimeImpl(const void* buffer, int32_t size, int32_t* h, int32_t* mi, int32_t* s,
                          int32_t* ms);

}  // namespace api
