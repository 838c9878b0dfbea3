/*
 * Builds the header block of generated messages and changes single headers of a context's message.
 * The three context methods each hand Rewrite a small edit that reads the current message file and
 * writes a new one; Rewrite then either moves the context to the new file or discards it.
 * Addresses, subjects and header values pass through SafeHeaderText before they are written.
 */
#include "delivery/headers.h"

#include <algorithm>

#include "core/address.h"
#include "core/folders.h"
#include "core/mime.h"
#include "core/strings.h"
#include "delivery/settings.h"
#include "platform/datetime.h"
#include "store/config.h"
#include "store/folders.h"

namespace delivery {

std::string DeliveryTempFolder() {
  std::string folder = core::Trim(store::ConfigText(setting::kTempFolder));
  // A relative setting such as "tmp" is taken from the install folder, so the result does not
  // depend on the process's current folder.
  if (folder.empty()) folder = core::GetTempDir();
  else if (!core::IsAbsolutePath(folder)) folder = store::InstallFolder() + folder;
  return core::AdjustTrailingBackslash(folder, true);
}

std::string NewTempFile() { return store::MakeUniqueFileName(DeliveryTempFolder(), ".tmp", false); }


void WriteGeneratedHeaders(std::string& out, std::string_view from, std::string_view to,
                           bool noMessageId, bool noSubject, Socket* socket,
                           std::string_view subject) {
  // Received comes first because mail trace lines belong above the other headers.
  BuildReceivedHeader(socket, "", SafeHeaderText(to), out, nullptr);
  out += "Date: " + core::RFC822DateNow() + "\r\n";
  out += "From: " + SafeHeaderText(from) + "\r\n";
  out += "To: " + SafeHeaderText(to) + "\r\n";
  if (!noMessageId) {
    // The DOS stamp repeats for two seconds: the queue identifier makes the
    // id unique.
    const uint32_t stamp = platform::DateTimeToDosStamp(platform::Now());
    out += "Message-Id: <" + std::to_string(stamp) + "." + MakeMessageId() + "@" +
           SafeHeaderText(store::ConfigText(setting::kHostName)) + ">\r\n";
  }
  if (!noSubject) out += "Subject: " + SafeHeaderText(subject) + "\r\n";
}

platform::FsResult WriteGeneratedHeaders(platform::File& out, std::string_view from,
                                         std::string_view to, bool noMessageId, bool noSubject,
                                         Socket* socket, std::string_view subject) {
  // The block is built in memory and handed over in one write, so both forms give the same text.
  std::string text;
  WriteGeneratedHeaders(text, from, to, noMessageId, noSubject, socket, subject);
  return out.TryWrite(text);
}

namespace {

// On false the context still names its old file, which has not been deleted, so the caller can go
// on with the unchanged message.
template <class Edit>
bool Rewrite(TSMTPConnection& c, bool deleteOld, Edit edit) {
  const std::string target = NewTempFile();
  std::string out;
  const bool ok = edit(target, out);
  // An empty out means no new file even if the edit reported success. The claimed target must be
  // deleted either way, or it would stay in the temp folder.
  if (!ok || out.empty()) {
    platform::DeleteFile(target);
    return false;
  }
  // The edit reads MessageFile, so the old file can go only now. Without deleteOld it stays on
  // disk and the caller must keep its name beforehand.
  if (deleteOld) platform::DeleteFile(c.MessageFile);
  c.MessageFile = out;
  return true;
}

}  // namespace

bool SetContextHeader(TSMTPConnection& c, std::string_view name, std::string_view value,
                      bool deleteOld, bool addIfMissing) {
  const std::string v = SafeHeaderText(value);
  return Rewrite(c, deleteOld, [&](const std::string& target, std::string& out) {
    return core::SetMessageHeader(c.MessageFile, name, v, addIfMissing, target, false, out);
  });
}

bool RemoveContextHeader(TSMTPConnection& c, std::string_view name, bool deleteOld) {
  return Rewrite(c, deleteOld, [&](const std::string& target, std::string& out) {
    return core::RemoveMessageHeader(c.MessageFile, name, target, out);
  });
}

bool AddContextHeader(TSMTPConnection& c, std::string_view name, std::string_view value,
                      bool deleteOld) {
  const std::string v = SafeHeaderText(value);
  return Rewrite(c, deleteOld, [&](const std::string& target, std::string& out) {
    return core::AddMessageHeader(c.MessageFile, name, v, target, false, out);
  });
}

}  // namespace delivery
