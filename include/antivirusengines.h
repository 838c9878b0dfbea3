/* The anti-virus engine libraries the server binds by name at run time.
 *
 * Each engine is a shared library loaded by its full path from the
 * installation folder (file names in docs/platform.md); the server looks up
 * the functions below by these names (C linkage). Texts are NUL-terminated
 * bytes; file names are Linux paths. Every function answers in the calling
 * thread; the server may call from several threads at once. */
#ifndef MA_ANTIVIRUSENGINES_H
#define MA_ANTIVIRUSENGINES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Engine "avast" (<install>avast/libaswengin.so) ---- */

/* The 8-byte result of one scan: the virus id and flags (1 virus found,
 * 2 password-protected, cannot be examined). */
typedef struct MaAvScanResult {
  int32_t virusId;
  int32_t flags;
} MaAvScanResult;

/* Called by the engine during avfilesScanReal for each object examined:
 * status 42056 marks a password-protected object; with skipped 0 and a
 * virus id other than 0 the callback sets *found, adds flag 1 to result
 * and stores the id. Answers 0. */
typedef int32_t (*MaAvScanCallback)(void* work, int32_t virusId, int32_t status,
                                    int32_t skipped, MaAvScanResult* result, int32_t* found);
/* Answers 0 (skip) for a limited object larger than 16,777,216 bytes, else 1. */
typedef int32_t (*MaAvQueryCallback)(int32_t limited, int64_t size);

/* avworkInitialize(0, -1, 253, 0x820000, 32, scan, query, NULL, &work): 0 on
 * success, *work set. */
typedef int32_t (*MaAvWorkInitialize)(int32_t a, int32_t b, int32_t c, int32_t flags, int32_t d,
                                      MaAvScanCallback scan, MaAvQueryCallback query,
                                      void* reserved, void** work);
typedef int32_t (*MaAvWorkClose)(void* work);
typedef int32_t (*MaAvWorkCleanup)(void);
/* Scans one file into *result (cleared by the caller); 0 on success. */
typedef int32_t (*MaAvFilesScanReal)(void* work, const char* fileName, MaAvScanResult* result,
                                     int32_t reserved);
typedef int32_t (*MaAvScanGetVirusID)(void* work, const char* name, int32_t* virusId);
/* Fills a 36-byte block; its first 30 bytes are the virus name. */
typedef int32_t (*MaAvScanGetVirusDetails)(void* work, int32_t virusId, char block[36]);
typedef int32_t (*MaAvScanGetVirusCount)(void* work, int32_t* count);
/* Fills a 23-byte block: version int32 at byte 4, count int32 at byte 8,
 * date text "dd.mm.yyyy" (11 bytes) at byte 12. 0 on success. */
typedef int32_t (*MaAvScanGetVpsInformation)(uint8_t block[23]);
/* Repairs the file in place (mode 1); 0 on success. */
typedef int32_t (*MaAvScanRepair)(void* work, const char* fileName, int32_t virusId, int32_t mode,
                                  int32_t* out);
typedef int32_t (*MaAvFsSetDataPath)(const char* path);
typedef int32_t (*MaAvFsGetDataPath)(char* path, int32_t size);

/* ---- Engine "symcsapi" (<install>symcsapi/libsymcsapi.so) ---- */

/* ScanClientStartUp(&client, connection): 0 on success. */
typedef int32_t (*MaScanClientStartUp)(void** client, const char* connection);
typedef int32_t (*MaScanClientShutDown)(void* client);
/* ScanClientScanFile(client, file, file, NULL, "ScanOnly:1", &results):
 * -1 or -3 with results means infected. */
typedef int32_t (*MaScanClientScanFile)(void* client, const char* localName,
                                        const char* remoteName, const char* reserved,
                                        const char* policy, void** results);
typedef int32_t (*MaScanResultGetNumProblems)(void* results, int32_t* count);
/* ScanResultGetProblem(results, 0, 1, buffer, &length) with a 512-byte
 * buffer: the virus name; 0 on success. */
typedef int32_t (*MaScanResultGetProblem)(void* results, int32_t index, int32_t attribute,
                                          char* buffer, int32_t* length);
typedef int32_t (*MaScanResultsFree)(void* results);

/* ---- Engine "RVAV" (<install>librvav.so) ---- */

/* Non-zero when the engine is ready. */
typedef int32_t (*MaRvavInit)(void);
/* RVAV_ScanFile(name, &code, virus): name and virus are 1,025-byte buffers;
 * non-zero when the scan ran. Code 1 or 3 infected (virus holds the name),
 * 4 password-protected, anything else clean. */
typedef int32_t (*MaRvavScanFile)(char* name, int32_t* code, char* virus);

#ifdef __cplusplus
}
#endif

#endif /* MA_ANTIVIRUSENGINES_H */
