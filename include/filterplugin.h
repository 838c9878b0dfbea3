/* The filter plug-in interface: a shared library that judges a message for
 * an executable account, a content filter's external-filter condition or
 * action, or a content-filter routed account. The library is loaded for
 * each message (dlopen by its full path), called once and unloaded, so it
 * keeps nothing between messages.
 *
 * A library exports PeltoFilterProc, PeltoFilterProc2 or both; when both
 * are there, only PeltoFilterProc2 is called. Both answer non-zero to
 * accept the message. A plug-in runs inside the delivering process: a
 * crash in it ends that process.
 */
#ifndef MA_FILTERPLUGIN_H
#define MA_FILTERPLUGIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The three fields of PeltoFilterProc: consecutive zero-terminated texts
 * of at most 255 characters each. */
#define MA_FILTER_FIELD_SIZE 256
#define MA_FILTER_FIELD_SENDER 0      /* envelope sender */
#define MA_FILTER_FIELD_RECIPIENTS 1  /* ";"-separated recipients */
#define MA_FILTER_FIELD_FILE 2        /* the message file's path */

/* The reply buffer of PeltoFilterProc2 and the length it is given. */
#define MA_FILTER_REPLY_SIZE 1024

/* Request of PeltoFilterProc2: records one after the other, without
 * padding: tag (uint16, little-endian), length (uint16, little-endian,
 * counting the value's terminating zero byte), the value (text and one
 * zero byte). Records in this order: MA_FILTER_TAG_PEER (only for a
 * message received over a socket), SENDER, RECIPIENTS, RELAY_HOST,
 * RELAY_HOST_AGAIN, AUTHENTICATED, TRUSTED, SECURE, FILE, then the end
 * record (tag 0, length 1, a zero byte). The numeric facts are decimal
 * texts. Values hold zero bytes, so read the request by its lengths. */
enum {
  MA_FILTER_TAG_END = 0,
  MA_FILTER_TAG_PEER = 1,
  MA_FILTER_TAG_SENDER = 2,
  MA_FILTER_TAG_RECIPIENTS = 3,
  MA_FILTER_TAG_RELAY_HOST = 6,
  MA_FILTER_TAG_FILE = 7,
  MA_FILTER_TAG_AUTHENTICATED = 8,
  MA_FILTER_TAG_RELAY_HOST_AGAIN = 9,
  MA_FILTER_TAG_TRUSTED = 10,
  MA_FILTER_TAG_SECURE = 11
};

/* fields: the three fields above, 3 * MA_FILTER_FIELD_SIZE bytes. */
typedef int32_t (*PeltoFilterProcFn)(char* fields);
/* reply: MA_FILTER_REPLY_SIZE writable bytes; *replyLength is
 * MA_FILTER_REPLY_SIZE on entry. The reply is not read back. */
typedef int32_t (*PeltoFilterProc2Fn)(const uint8_t* request, uint8_t* reply,
                                      int32_t* replyLength);

int32_t PeltoFilterProc(char* fields);
int32_t PeltoFilterProc2(const uint8_t* request, uint8_t* reply, int32_t* replyLength);

#ifdef __cplusplus
}
#endif

#endif
