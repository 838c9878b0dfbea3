// Flat exports of the configuration backup and restore (api/backup.h).
#include "api.h"

#include "api/exports/guard.h"

#include "api/backup.h"

API_EXPORT int32_t BackupConfig(const char* packageFile) {
  return api::Guard(-1, [&] { return api::BackupConfigImpl(packageFile); });
}
API_EXPORT int32_t RestoreConfig(const char* packageFile) {
  return api::Guard(-1, [&] { return api::RestoreConfigImpl(packageFile); });
}
