/* flat_probe <libapi.so> <installation folder> <what> ...: a second process
 * that reads what the automation objects stored, through the flat exports
 * only (bound by name with dlopen). Prints one line per value:
 *   domain <name> <id>...       index=<n>, then <id>=<value> per setting
 *   user <domain> <alias> <id>...   the same for an account
 *   ra <index> <id>...          count=<n>, then the settings of record <index>
 *   domains                     count=<n>, then name=<name> per domain
 * Values are the setting's bytes, each byte outside 32..126 as \xNN. Exit 0,
 * or 1 when the library, Init or a lookup fails. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int32_t (*InitFn)(const char*);
typedef void (*DoneFn)(void);
typedef int32_t (*IndexFn)(const char*);
typedef int32_t (*UserIndexFn)(const char*, const char*);
typedef int32_t (*LoadDomainFn)(int32_t, void*, int32_t);
typedef int32_t (*LoadUserFn)(const char*, int32_t, void*, int32_t);
typedef int32_t (*CountFn)(void);
typedef int32_t (*SettingFn)(const void*, int32_t, int32_t, void*, int32_t);
typedef int32_t (*NameFn)(int32_t, void*, int32_t);

static void* lib;

static void* need(const char* name) {
  void* f = dlsym(lib, name);
  if (!f) {
    fprintf(stderr, "missing %s\n", name);
    exit(1);
  }
  return f;
}

static void print_value(int32_t id, const unsigned char* b, int32_t n) {
  printf("%d=", id);
  if (n < 0) {
    printf("<%d>\n", n);
    return;
  }
  for (int32_t i = 0; i < n; i++) {
    if (b[i] >= 32 && b[i] <= 126 && b[i] != '\\') putchar(b[i]);
    else printf("\\x%02X", b[i]);
  }
  putchar('\n');
}

static void print_settings(SettingFn get, const void* record, int32_t size, int argc, char** argv) {
  unsigned char buf[1024];
  for (int i = 0; i < argc; i++) {
    int32_t id = atoi(argv[i]);
    print_value(id, buf, get(record, size, id, buf, (int32_t)sizeof buf));
  }
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s <libapi.so> <folder> <what> ...\n", argv[0]);
    return 2;
  }
  lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  if (((InitFn)need("Init"))(argv[2]) != 0) {
    fprintf(stderr, "Init failed\n");
    return 1;
  }
  static unsigned char record[4096];
  const char* what = argv[3];
  if (strcmp(what, "domain") == 0 && argc >= 5) {
    int32_t index = ((IndexFn)need("GetDomainIndex"))(argv[4]);
    printf("index=%d\n", index);
    if (index < 0 || ((LoadDomainFn)need("LoadDomain"))(index, record, 1169) != 1169) return 1;
    print_settings((SettingFn)need("GetDomainSetting"), record, 1169, argc - 5, argv + 5);
  } else if (strcmp(what, "user") == 0 && argc >= 6) {
    int32_t index = ((UserIndexFn)need("GetUserIndex"))(argv[4], argv[5]);
    printf("index=%d\n", index);
    if (index < 0 || ((LoadUserFn)need("LoadUser"))(argv[4], index, record, 2848) != 2848) return 1;
    print_settings((SettingFn)need("GetUserSetting"), record, 2848, argc - 6, argv + 6);
  } else if (strcmp(what, "ra") == 0 && argc >= 5) {
    printf("count=%d\n", ((CountFn)need("GetRACount"))());
    if (((LoadDomainFn)need("LoadRA"))(atoi(argv[4]), record, 1828) != 1828) return 1;
    print_settings((SettingFn)need("GetRASetting"), record, 1828, argc - 5, argv + 5);
  } else if (strcmp(what, "domains") == 0) {
    int32_t count = ((CountFn)need("GetDomainCount"))();
    printf("count=%d\n", count);
    char name[256];
    for (int32_t i = 0; i < count; i++) {
      memset(name, 0, sizeof name);
      if (((NameFn)need("GetDomainName"))(i, name, (int32_t)sizeof name) < 0) return 1;
      printf("name=%s\n", name);
    }
  } else {
    fprintf(stderr, "unknown request %s\n", what);
    return 2;
  }
  fflush(stdout);
  /* A client ends with Done: the database layer is released in order. */
  ((DoneFn)need("Done"))();
  return 0;
}
