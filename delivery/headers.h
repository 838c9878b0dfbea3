// Header rewriting of a context's message and the header block of
// generated messages. A message file is never edited in place: each change
// writes a new file in the temp folder and points the context at it.
#pragma once
#include <string>
#include <string_view>

#include "core/mime.h"
#include "delivery/context.h"
#include "platform/fs.h"

namespace delivery {

// The temp folder of delivery (setting 22, else the system's), ending in "\".
std::string DeliveryTempFolder();
// A new, claimed ".tmp" name in the temp folder.
std::string NewTempFile();

// A text made safe to stand in a header (core/mime.h).
using core::SafeHeaderText;

// The header block of a generated message (without the empty line that
// ends it): Received, Date, From, To, Message-Id (unless noMessageId),
// Subject (unless noSubject). Lines end with CR LF.
void WriteGeneratedHeaders(std::string& out, std::string_view from, std::string_view to,
                           bool noMessageId, bool noSubject, Socket* socket,
                           std::string_view subject);
// The same written to out; the failure of the write.
platform::FsResult WriteGeneratedHeaders(platform::File& out, std::string_view from,
                                         std::string_view to, bool noMessageId, bool noSubject,
                                         Socket* socket, std::string_view subject);

// Rewrite MessageFile into a new temp file; when one was made, the old file
// is deleted with deleteOld and MessageFile names the new one. True when a
// new file was made.
bool SetContextHeader(TSMTPConnection& c, std::string_view name, std::string_view value,
                      bool deleteOld, bool addIfMissing);
bool RemoveContextHeader(TSMTPConnection& c, std::string_view name, bool deleteOld);
// Adds the header at the end of the header block.
bool AddContextHeader(TSMTPConnection& c, std::string_view name, std::string_view value,
                      bool deleteOld);

}  // namespace delivery
