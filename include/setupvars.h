/* setupvars.h: the setting bridge an installation program calls
 * (libsetupvars.so) to read or write one server setting by its property
 * name, and the installer host's table of named text variables it works on.
 *
 * The host's parameter block keeps its field order; on a 64-bit system its
 * two addresses are pointers and the host's own fields are pointer-sized,
 * so the block is declared here rather than laid out by byte offsets.
 * A variable N is stored under the name "%N%" (case-sensitive).
 *
 * Both functions return 1 when they ran to the end, 0 when the bridge
 * itself failed or a result could not be stored (the host's table is full);
 * the outcome for the script is the variable M_ERROR: "0" done, "1" the
 * bridge failed (the administration library is not registered, no object),
 * "2" the administration library refused.
 *
 * The reason of a failed bridge (answer 0, M_ERROR "1") is the calling
 * thread's error object: GetErrorInfo of libmacom.so (include/macom.h)
 * hands it over once; its description reads "<what failed>.  [<code>]
 * <text for the code>", e.g. the class not registered when libapi.so's
 * DllRegisterServer has not run against the same registry file.
 *
 * Before the first call: the installation is the one the registry
 * stand-in names (InstallDir, README.md), and libapi.so must be
 * registered there (its DllRegisterServer, include/apiobject.h): the
 * bridge creates QuorvelServer.APIObject for each call. Property names are
 * those of the installation's api/pascal/propnames.pas (include/api.h). */
#ifndef SETUPVARS_H
#define SETUPVARS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct INSTALLER_VARIABLES {
  uintptr_t hostData1;  /* not used */
  uintptr_t hostData2;  /* not used */
  uint32_t maxCount;    /* number of variable slots the host provides */
  uint32_t nameWidth;   /* bytes of one name slot */
  uint32_t valueWidth;  /* bytes of one value slot */
  uint32_t count;       /* slots in use */
  char* names;          /* slot i at names + i * nameWidth, zero-terminated */
  char* values;         /* slot i at values + i * valueWidth, zero-terminated */
} INSTALLER_VARIABLES;

/* Reads the setting named by M_ZRX_SETTING into M_ZRX_BUFFER. */
int32_t GetZRXConfigSetting(INSTALLER_VARIABLES* block);
/* Writes M_ZRX_BUFFER into the setting named by M_ZRX_SETTING and saves
 * the configuration. */
int32_t SetZRXConfigSetting(INSTALLER_VARIABLES* block);

#ifdef __cplusplus
}
#endif

#endif /* SETUPVARS_H */
