/* setuprights.h: the service-logon grant an installation program calls
 * (libsetuprights.so) to give an account the right to log on as a service.
 *
 * AddLogonAsService answers 0 when the right was granted (Message ""),
 * 1 when the account could not be resolved ("<error> = Could not retrieve
 * a security identifier (SID)") or the account functions could not be
 * bound (""), 2 when a policy step failed ("[Wrenhaven] [QLX Library]
 * <error> - <text>"). Message is the caller's buffer of at least 256 bytes. */
#ifndef SETUPRIGHTS_H
#define SETUPRIGHTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t AddLogonAsService(const char* Account, char* Message);

#ifdef __cplusplus
}
#endif

#endif /* SETUPRIGHTS_H */
