/* A sample filter plug-in. It keeps what it was given beside the message
 * file (the message file's path + ".req") and accepts every message whose
 * sender does not contain "reject".
 *
 * Built twice: libsamplefilter.so exports PeltoFilterProc2 (and
 * PeltoFilterProc, which the host then leaves alone); built with
 * SAMPLEFILTER_NO_PROC2, libsamplefilter_proc1.so exports PeltoFilterProc
 * alone and keeps the three 256-byte fields it got.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "filterplugin.h"

#define EXPORT __attribute__((visibility("default")))

/* The message file's path as this system writes it: "\" separators and
 * maybe a drive "X:" in front. */
static void NativePath(const char* path, size_t length, char* out, size_t outSize) {
  size_t o = 0;
  if (length >= 2 && path[1] == ':') {
    path += 2;
    length -= 2;
  }
  for (size_t i = 0; i < length && o + 1 < outSize; ++i) out[o++] = path[i] == '\\' ? '/' : path[i];
  out[o] = 0;
}

static void Keep(const char* path, size_t pathLength, const void* bytes, size_t size) {
  char name[4096];
  NativePath(path, pathLength, name, sizeof name - 5);
  strcat(name, ".req");
  FILE* f = fopen(name, "wb");
  if (!f) return;
  fwrite(bytes, 1, size, f);
  fclose(f);
}

static int32_t Judge(const char* sender, size_t length) {
  static const char kWord[] = "reject";
  const size_t n = sizeof kWord - 1;
  for (size_t i = 0; i + n <= length; ++i)
    if (memcmp(sender + i, kWord, n) == 0) return 0;
  return 1;
}

EXPORT int32_t PeltoFilterProc(char* fields) {
  const char* sender = fields + MA_FILTER_FIELD_SENDER * MA_FILTER_FIELD_SIZE;
  const char* file = fields + MA_FILTER_FIELD_FILE * MA_FILTER_FIELD_SIZE;
  Keep(file, strnlen(file, MA_FILTER_FIELD_SIZE), fields, 3 * MA_FILTER_FIELD_SIZE);
  return Judge(sender, strnlen(sender, MA_FILTER_FIELD_SIZE));
}

#ifndef SAMPLEFILTER_NO_PROC2
EXPORT int32_t PeltoFilterProc2(const uint8_t* request, uint8_t* reply, int32_t* replyLength) {
  const uint8_t* p = request;
  const char* sender = "";
  size_t senderLength = 0;
  const char* file = "";
  size_t fileLength = 0;
  for (;;) {
    const unsigned tag = p[0] | (unsigned)p[1] << 8;
    const size_t length = p[2] | (size_t)p[3] << 8;
    const char* value = (const char*)p + 4;
    const size_t textLength = length ? length - 1 : 0;
    if (tag == MA_FILTER_TAG_SENDER) {
      sender = value;
      senderLength = textLength;
    } else if (tag == MA_FILTER_TAG_FILE) {
      file = value;
      fileLength = textLength;
    }
    p += 4 + length;
    if (tag == MA_FILTER_TAG_END) break;
  }
  Keep(file, fileLength, request, (size_t)(p - request));
  /* The reply is the plug-in's own; this one says what it decided. */
  const int32_t accepted = Judge(sender, senderLength);
  if (replyLength && *replyLength >= 3) {
    memcpy(reply, accepted ? "OK" : "NO", 3);
    *replyLength = 2;
  }
  return accepted;
}
#endif
