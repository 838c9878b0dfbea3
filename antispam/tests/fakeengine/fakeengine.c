/* A stand-in anti-virus engine for the tests, built three times (ENGINE_TAG
 * "avast", "symc", "rvav") with the functions include/antivirusengines.h
 * names. A file is infected when it holds "<TAG>-VIRUS" (tag in upper case)
 * and password-protected when it holds "PASSWORD-PROTECTED". Every call is
 * appended as a line "<tag> <function> [<file>]" to the file named by
 * $FAKE_AV_LOG; $FAKE_AV_FAIL_<TAG>=1 makes the engine's start fail. */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "antivirusengines.h"

/* Answers the calls of three scanner interfaces from one source. The entry points share helpers
   that log the call, decide whether a start is refused, search the file and supply the virus name.
   Each interface then reports the verdict its own way: the first through a callback, the second by
   return value, the third by output arguments. avworkInitialize must succeed before
   avfilesScanReal, which uses the callback stored there. */
#define EXPORT __attribute__((visibility("default")))

/* Opens and closes the log for each call, so the line is written out when the function returns. */
static void Record(const char* function, const char* file) {
  const char* log = getenv("FAKE_AV_LOG");
  if (!log) return;
  FILE* f = fopen(log, "a");
  if (!f) return;
  fprintf(f, "%s %s%s%s\n", ENGINE_TAG, function, file ? " " : "", file ? file : "");
  fclose(f);
}

/* Builds the variable's name from the tag, so symc looks at FAKE_AV_FAIL_SYMC. It is read on every
   call, and only the exact value 1 counts. */
static int Failing(void) {
  char name[64], upper[16];
  size_t i;
  for (i = 0; ENGINE_TAG[i] && i < sizeof(upper) - 1; ++i) upper[i] = (char)toupper(ENGINE_TAG[i]);
  upper[i] = 0;
  snprintf(name, sizeof(name), "FAKE_AV_FAIL_%s", upper);
  const char* v = getenv(name);
  return v && strcmp(v, "1") == 0;
}

/* 1 virus, 2 password-protected, 0 clean, -1 unreadable. */
static int Examine(const char* file) {
  char marker[32], upper[16];
  size_t i;
  for (i = 0; ENGINE_TAG[i] && i < sizeof(upper) - 1; ++i) upper[i] = (char)toupper(ENGINE_TAG[i]);
  upper[i] = 0;
  snprintf(marker, sizeof(marker), "%s-VIRUS", upper);
  FILE* f = fopen(file, "rb");
  if (!f) return -1;
  /* Only the first 1048575 bytes are searched; the last byte of the buffer is kept for the
     terminator. */
  const size_t size = 1 << 20;
  char* buf = malloc(size);
  size_t n = fread(buf, 1, size - 1, f);
  fclose(f);
  buf[n] = 0;
  /* strstr stops at a zero byte, so zeros inside binary files become spaces first. */
  for (i = 0; i < n; ++i)
    if (buf[i] == 0) buf[i] = ' ';
  int r = strstr(buf, marker) ? 1 : strstr(buf, "PASSWORD-PROTECTED") ? 2 : 0;
  free(buf);
  return r;
}

static const char* VirusName(void) { return "Fake." ENGINE_TAG ".Virus"; }

/* ---- avast ---- */
static MaAvScanCallback scanCallback;
static int works;

EXPORT int32_t avworkInitialize(int32_t a, int32_t b, int32_t c, int32_t flags, int32_t d,
                                MaAvScanCallback scan, MaAvQueryCallback query, void* reserved,
                                void** work) {
  Record("avworkInitialize", NULL);
  if (Failing() || a != 0 || b != -1 || c != 253 || flags != 0x820000 || d != 32 || !query)
    return 1;
  /* The query callback must answer 0 to the first pair and 1 to the other two. On a failure here
     nothing has been stored or allocated yet. */
  if (query(1, 16777217) != 0 || query(1, 100) != 1 || query(0, 16777217) != 1) return 2;
  __atomic_store_n(&scanCallback, scan, __ATOMIC_SEQ_CST);
  *work = malloc(8);
  __atomic_add_fetch(&works, 1, __ATOMIC_SEQ_CST);
  return 0;
}
EXPORT int32_t avworkClose(void* work) {
  Record("avworkClose", NULL);
  free(work);
  __atomic_sub_fetch(&works, 1, __ATOMIC_SEQ_CST);
  return 0;
}
EXPORT int32_t avworkCleanup(void) {
  Record("avworkCleanup", NULL);
  return 0;
}
/* Returns 0 even for an unreadable file; a find is told only through the callback. found lives on
   the stack, so its address is good only during that call. */
EXPORT int32_t avfilesScanReal(void* work, const char* file, MaAvScanResult* result,
                               int32_t reserved) {
  Record("avfilesScanReal", file);
  int found = 0;
  switch (Examine(file)) {
    case 1: __atomic_load_n(&scanCallback, __ATOMIC_SEQ_CST)(work, 7, 0, 0, result, &found); break;
    case 2: __atomic_load_n(&scanCallback, __ATOMIC_SEQ_CST)(work, 0, 42056, 0, result, &found); break;
    default: break;
  }
  return 0;
}
EXPORT int32_t avscanGetVirusID(void* work, const char* name, int32_t* id) { return 1; }
EXPORT int32_t avscanGetVirusDetails(void* work, int32_t id, char block[36]) {
  Record("avscanGetVirusDetails", NULL);
  memset(block, 0, 36);
  /* 7 is the id avfilesScanReal reports. The name starts at offset 2, after two spaces. */
  if (id == 7) snprintf(block, 36, "  %s", VirusName());
  return 0;
}
EXPORT int32_t avscanGetVirusCount(void* work, int32_t* count) { *count = 1; return 0; }
EXPORT int32_t avscanGetVpsInformation(uint8_t block[23]) {
  Record("avscanGetVpsInformation", NULL);
  int32_t version = 0x1A2B3C4D, count = 4321;
  memset(block, 0, 23);
  memcpy(block + 4, &version, 4);
  memcpy(block + 8, &count, 4);
  memcpy(block + 12, "17.12.2026", 10);
  return 0;
}
/* Repairs by overwriting the marker's first letter. */
EXPORT int32_t avscanRepair(void* work, const char* file, int32_t id, int32_t mode, int32_t* out) {
  Record("avscanRepair", file);
  FILE* f = fopen(file, "r+b");
  if (!f) return 1;
  static char buf[1 << 20];
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  buf[n] = 0;
  char* at = strstr(buf, "AVAST-VIRUS");
  int rc = 1;
  if (at && getenv("FAKE_AV_NO_REPAIR") == NULL) {
    /* C requires a seek between reading and writing the same stream. The x makes the marker
       xVAST-VIRUS, which Examine no longer matches. */
    fseek(f, (long)(at - buf), SEEK_SET);
    fputc('x', f);
    rc = 0;
  }
  fclose(f);
  return rc;
}
EXPORT int32_t fsSetAvastDataPath(const char* path) { return 0; }
EXPORT int32_t fsGetAvastDataPath(char* path, int32_t size) { return 0; }
EXPORT int32_t fake_open_works(void) { return __atomic_load_n(&works, __ATOMIC_SEQ_CST); }

/* ---- symcsapi ---- */
EXPORT int32_t ScanClientStartUp(void** client, const char* connection) {
  Record("ScanClientStartUp", connection);
  if (Failing()) return 1;
  *client = strdup(connection);
  return 0;
}
EXPORT int32_t ScanClientShutDown(void* client) {
  Record("ScanClientShutDown", NULL);
  free(client);
  return 0;
}
/* A wrong policy returns 5 before results are allocated; otherwise the caller frees them with
   ScanResultsFree, virus or not. Password-protected and unreadable files return 0, like clean
   ones. */
EXPORT int32_t ScanClientScanFile(void* client, const char* local, const char* remote,
                                  const char* reserved, const char* policy, void** results) {
  Record("ScanClientScanFile", local);
  if (strcmp(policy, "ScanOnly:1") != 0) return 5;
  int r = Examine(local);
  *results = malloc(4);
  return r == 1 ? -1 : 0;
}
EXPORT int32_t ScanResultGetNumProblems(void* results, int32_t* count) { *count = 1; return 0; }
EXPORT int32_t ScanResultGetProblem(void* results, int32_t index, int32_t attribute, char* buffer,
                                    int32_t* length) {
  snprintf(buffer, (size_t)*length, " %s ", VirusName());
  return 0;
}
EXPORT int32_t ScanResultsFree(void* results) {
  Record("ScanResultsFree", NULL);
  free(results);
  return 0;
}

/* ---- RVAV ---- */
EXPORT int32_t RVAV_Init(void) {
  Record("RVAV_Init", NULL);
  /* 1 means success here, the reverse of the other two start functions. */
  return Failing() ? 0 : 1;
}
/* The return value says whether the file could be examined, and code says what was found. Only a
   virus writes to virus, up to 1025 bytes. */
EXPORT int32_t RVAV_ScanFile(char* name, int32_t* code, char* virus) {
  Record("RVAV_ScanFile", name);
  switch (Examine(name)) {
    case 1: *code = 3; snprintf(virus, 1025, "%s", VirusName()); break;
    case 2: *code = 4; break;
    case 0: *code = 0; break;
    default: return 0;
  }
  return 1;
}
