// Filter plug-ins (include/filterplugin.h): libraries of outside parties
// that judge a message. A plug-in is loaded by its full path for each
// message, called on the caller's thread and unloaded again; nothing of it
// stays loaded. A plug-in runs inside this process: a crash in it ends the
// process (nothing here catches signals).
#pragma once
#include <cstdint>
#include <string>

#include "delivery/context.h"
#include "filterplugin.h"

namespace delivery {

constexpr size_t kFilterFieldSize = MA_FILTER_FIELD_SIZE;
constexpr size_t kFilterReplySize = MA_FILTER_REPLY_SIZE;
// The longest value text a request record holds: its length, which counts
// the terminating zero byte, is a 16-bit number.
constexpr size_t kFilterValueMax = 0xFFFF - 1;

// The three 256-byte fields of a call: sender, recipients, message file,
// each cut to 255 characters and zero-terminated.
struct FilterFields {
  char bytes[3 * kFilterFieldSize] = {};
};
FilterFields MakeFilterFields(const TSMTPConnection& c);

// The request PeltoFilterProc2 gets (see include/filterplugin.h), without
// the zero byte the call puts after it. A recipient list too long for its
// record is cut after the last whole address that fits; any other value
// too long is cut to kFilterValueMax; either is logged.
std::string BuildFilterRequest(const TSMTPConnection& c, const FilterFields& fields);

// Calls a loaded library's PeltoFilterProc2 with the request of the
// context; its answer, or 0 without a procedure.
int32_t CallFilterProc2(PeltoFilterProc2Fn proc, const FilterFields& fields,
                        const TSMTPConnection& c);

// Loads the library (a full path in Windows or Linux form; a name without
// a folder is refused, never searched for), calls PeltoFilterProc2 when it
// has one, else PeltoFilterProc, and unloads it. accepted: the answer was
// not 0. True when a procedure was found and called. cdecl names the
// calling convention the account asked for; Linux on x86-64 has one.
bool CallFilterPlugin(TSMTPConnection& c, const std::string& libraryPath, bool cdecl,
                      bool& accepted);

}  // namespace delivery
