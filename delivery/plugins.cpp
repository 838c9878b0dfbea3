/*
 * Loads a filter library, hands it the envelope data of one message and turns its integer answer
 * into an accept flag. CallFilterPlugin drives the run: it checks the path, opens the library,
 * looks up both entry points and prefers PeltoFilterProc2. Both kinds of call start from the fixed
 * fields of MakeFilterFields; PeltoFilterProc2 gets a list of tagged records built from them and
 * the connection. The library stays open until the call has returned or thrown.
 */
#include "delivery/plugins.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "delivery/hooks.h"
#include "platform/path.h"
#include "store/logwriter.h"

namespace delivery {

namespace {

void PutField(FilterFields& f, size_t index, std::string_view text) {
  // One byte of the slot stays free; FilterFields starts zeroed, so that byte ends the text. A
  // 300-character sender keeps its first 255.
  const size_t n = std::min(text.size(), kFilterFieldSize - 1);
  std::memcpy(f.bytes + index * kFilterFieldSize, text.data(), n);
}

void AppendRecord(std::string& out, uint16_t tag, std::string_view text) {
  // The zero byte counts in the length, and tag and length go low byte first: "a@b" has length 4,
  // written as 04 00.
  const size_t length = text.size() + 1;
  out += static_cast<char>(tag & 0xff);
  out += static_cast<char>(tag >> 8);
  out += static_cast<char>(length & 0xff);
  out += static_cast<char>((length >> 8) & 0xff);
  out += text;
  out += '\0';
}

// A value that fits its record: a recipient list ends after its last whole
// address that fits, any other text is cut.
std::string_view FitValue(uint16_t tag, std::string_view text) {
  if (text.size() <= kFilterValueMax) return text;
  std::string_view cut = text.substr(0, kFilterValueMax);
  if (tag == MA_FILTER_TAG_RECIPIENTS) {
    // Cutting after the last ";" keeps half an address out of the request. If no ";" lies within
    // the limit, the value becomes empty.
    const size_t last = cut.rfind(';');
    cut = last == std::string_view::npos ? std::string_view() : cut.substr(0, last + 1);
  }
  LogDelivery("Filter plug-in: value of tag " + std::to_string(tag) + " cut from " +
              std::to_string(text.size()) + " to " + std::to_string(cut.size()) + " bytes");
  return cut;
}

void AppendFitted(std::string& out, uint16_t tag, std::string_view text) {
  AppendRecord(out, tag, FitValue(tag, text));
}

std::string Flag(bool b) { return b ? "1" : "0"; }

}  // namespace

FilterFields MakeFilterFields(const TSMTPConnection& c) {
  FilterFields f;
  PutField(f, MA_FILTER_FIELD_SENDER, c.Sender);
  PutField(f, MA_FILTER_FIELD_RECIPIENTS, c.Recipients);
  PutField(f, MA_FILTER_FIELD_FILE, c.MessageFile);
  return f;
}

std::string BuildFilterRequest(const TSMTPConnection& c, const FilterFields& fields) {
  std::string out;
  if (c.SessionSocket) {
    std::string peer;
    try {
      peer = c.SessionSocket->RemoteAddress();
    } catch (const std::exception&) {
      // A socket without an answer gives an empty address.
    }
    AppendFitted(out, MA_FILTER_TAG_PEER, peer);
  }
  AppendFitted(out, MA_FILTER_TAG_SENDER, c.Sender);
  AppendFitted(out, MA_FILTER_TAG_RECIPIENTS, c.Recipients);
  AppendFitted(out, MA_FILTER_TAG_RELAY_HOST, c.RelayHost);
  AppendFitted(out, MA_FILTER_TAG_RELAY_HOST_AGAIN, c.RelayHost);
  AppendRecord(out, MA_FILTER_TAG_AUTHENTICATED, Flag(c.Authenticated));
  AppendRecord(out, MA_FILTER_TAG_TRUSTED, Flag(c.TrustedSession));
  AppendRecord(out, MA_FILTER_TAG_SECURE, Flag(c.Secure));
  // The file name comes from the fixed field, already at most 255 characters, so it needs no
  // FitValue.
  const char* file = fields.bytes + MA_FILTER_FIELD_FILE * kFilterFieldSize;
  AppendRecord(out, MA_FILTER_TAG_FILE, std::string_view(file, strnlen(file, kFilterFieldSize)));
  AppendRecord(out, MA_FILTER_TAG_END, {});
  return out;
}

int32_t CallFilterProc2(PeltoFilterProc2Fn proc, const FilterFields& fields,
                        const TSMTPConnection& c) {
  if (!proc) return 0;
  std::string request = BuildFilterRequest(c, fields);
  request += '\0';
  uint8_t reply[kFilterReplySize] = {};
  // Tells the plug-in how much room reply has. What it writes there is dropped; the return value
  // alone counts.
  int32_t replyLength = static_cast<int32_t>(kFilterReplySize);
  return proc(reinterpret_cast<const uint8_t*>(request.data()), reply, &replyLength);
}

bool CallFilterPlugin(TSMTPConnection& c, const std::string& libraryPath, bool cdecl,
                      bool& accepted) {
  (void)cdecl;  // one calling convention on x86-64 Linux
  accepted = false;
  if (libraryPath.empty()) return false;
  const std::string path = platform::NativePath(libraryPath);
  if (path.empty() || path[0] != '/') {
    // dlopen would search the library path for a bare or relative name.
    LogDelivery("Filter plug-in " + libraryPath + " is not a full path; not loaded");
    return false;
  }
  // RTLD_NOW makes an unresolved symbol fail here instead of during the call; RTLD_LOCAL keeps the
  // plug-in's symbols out of later loads.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    // Read before logging, since another dl call could replace the text.
    const char* why = dlerror();
    store::LogSystemError("LoadLibrary", libraryPath, false, 0);
    LogDelivery("Filter plug-in " + libraryPath + " not loaded: " + (why ? why : ""));
    return false;
  }
  auto proc1 = reinterpret_cast<PeltoFilterProcFn>(dlsym(library, "PeltoFilterProc"));
  auto proc2 = reinterpret_cast<PeltoFilterProc2Fn>(dlsym(library, "PeltoFilterProc2"));
  bool result = false;
  if (proc1 || proc2) {
    try {
      FilterFields fields = MakeFilterFields(c);
      // If the call throws, neither this assignment nor the next happens, so accepted and result
      // both stay false.
      accepted = proc2 ? CallFilterProc2(proc2, fields, c) != 0 : proc1(fields.bytes) != 0;
      result = true;
    } catch (...) {
      // An exception thrown by a plug-in: the library is unloaded below
      // and the result so far stands.
    }
  }
  // The handler above has ended, so an exception object whose code lies in the library is
  // destroyed before the unload.
  dlclose(library);
  return result;
}

}  // namespace delivery
