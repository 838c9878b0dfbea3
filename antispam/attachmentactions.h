// The attachment actions of content filters and message rules, built on
// the anti-virus extraction (attachments.h) and rewriting (viruscheck.h):
// attachments removed from a message by name (or all of them), and the
// attachments of a message written into a folder, packages unpacked there.
#pragma once
#include <cstdint>
#include <string>

#include "delivery/context.h"

namespace antispam {

// Rewrites the message without the attachment of that name (every named
// part when name is empty); with a replacement the part stays under that
// name ("*" stands for the found name), else it becomes an empty part.
// Every other part keeps its bytes. True.
bool RemoveMessageAttachments(delivery::TSMTPConnection& c, const std::string& name,
                              const std::string& replacement);

// What the packages of one message may unpack in all: inflated bytes and
// entries. Entries past either bound are left out (logged); a package not
// unpacked whole is kept as it came.
inline constexpr int64_t kMessageUnpackMaxBytes = 64 * 1024 * 1024;
inline constexpr int64_t kMessageUnpackMaxEntries = 10000;

// Writes the attachments of messageFile into folder (ending in "\",
// created when missing). Without overwrite a name that exists there gets a
// unique name in front. With unpackPackages every ".qdp" attachment (any
// case) is unpacked into folder, replacing files, and not kept when that
// worked whole (within the bounds above). Nothing is ever written outside
// folder: the parts are extracted into a private folder first and then
// moved in, a name never holds a
// separator or "..", package entries are confined by the package reader,
// a sub-folder that is a link out of folder is not entered, and a link in
// the way is replaced, never written through. The number of files placed.
int ExtractAttachmentsToFolder(const std::string& messageFile, const std::string& folder,
                               bool unpackPackages, bool overwrite);

// Fills delivery's content-filter hooks removeMessageAttachments and
// extractAttachments.
void WireAttachmentActionHooks();

}  // namespace antispam
