/* A test installer host: fills a parameter block of named variables, calls
 * one export of the setting bridge bound by name, and prints the outcome.
 *
 *   installer_host <libsetupvars.so> get|set <slots> [NAME=VALUE ...]
 *
 * Each NAME=VALUE fills the next slot with NAME as it is written (the host
 * frames its own names with "%"). Prints "result=<n>", "count=<n>" and one
 * line "<name>=<value>" per slot in use. Exit 0 when the call was made. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "setupvars.h"

enum { kNameWidth = 64, kValueWidth = 1024 };

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: installer_host <library> get|set <slots> [NAME=VALUE ...]\n");
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  const char* export_name = strcmp(argv[2], "set") == 0 ? "SetZRXConfigSetting" : "GetZRXConfigSetting";
  int32_t (*call)(INSTALLER_VARIABLES*) = (int32_t(*)(INSTALLER_VARIABLES*))dlsym(lib, export_name);
  if (!call) {
    fprintf(stderr, "no %s\n", export_name);
    return 2;
  }
  INSTALLER_VARIABLES block;
  memset(&block, 0, sizeof block);
  block.maxCount = (uint32_t)atoi(argv[3]);
  block.nameWidth = kNameWidth;
  block.valueWidth = kValueWidth;
  block.names = calloc(block.maxCount ? block.maxCount : 1, kNameWidth);
  block.values = calloc(block.maxCount ? block.maxCount : 1, kValueWidth);
  for (int i = 4; i < argc && block.count < block.maxCount; i++) {
    const char* eq = strchr(argv[i], '=');
    size_t n = eq ? (size_t)(eq - argv[i]) : strlen(argv[i]);
    if (n >= kNameWidth) n = kNameWidth - 1;
    memcpy(block.names + block.count * kNameWidth, argv[i], n);
    if (eq) snprintf(block.values + block.count * kValueWidth, kValueWidth, "%s", eq + 1);
    block.count++;
  }
  const int32_t result = call(&block);
  printf("result=%d\ncount=%u\n", result, block.count);
  for (uint32_t i = 0; i < block.count; i++)
    printf("%s=%s\n", block.names + i * kNameWidth, block.values + i * kValueWidth);
  free(block.names);
  free(block.values);
  dlclose(lib);
  return 0;
}
