// Attachment extraction: the parts of a message file written as separate
// files into a folder and listed, for the virus scan, the
// "%%AttachmentNames%%" variable, the content-filter action EXTRACT and the
// rewriting of messages without their infected parts (viruscheck.h).
//
// The MIME walk decodes Base64, quoted-printable and uuencoded parts; a
// second walk over the whole message writes uuencoded blocks of plain text.
// Stored messages keep SMTP dot-stuffing: one leading "." of a body line is
// removed. Multipart levels nest at most core::kMaxMimeNesting deep unless
// the caller sets other limits; a deeper multipart is one part. A
// quoted-printable part's last line break belongs to the boundary after it
// and is not written. File names are read in RFC 2047 and RFC 2231 forms
// (core::ReadMimeHeaders). A name from the message never leaves the
// folder: CleanFileName drops both separators and the drive colon, and a
// name that is "." or ".." after cleaning counts as no name.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mime.h"

namespace antispam {

// Status of an extracted file after the scan.
enum AttachmentStatus : uint8_t {
  kAttachmentClean = 0,
  kAttachmentKeepsMessageInfected = 1,  // infected; the message cannot be kept
  kAttachmentRemove = 2,                // infected part to be removed or replaced
};

// One extracted file.
struct TAttachmentObject {
  std::string Name;         // the name the message gives, cleaned; "" for uuencoded blocks
  std::string File;         // full path (Windows form) of the extracted file
  std::string VirusName;    // set by the scan
  int32_t PartTag = -1;     // the tag passed to ExtractAttachments
  std::string MessageFile;  // the message the file came from
  uint8_t Generated = 0;    // 1: generated name, uuencoded block or the whole message
  uint8_t Status = kAttachmentClean;
  uint32_t Size = 0;        // bytes of File
  uint8_t Repaired = 0;     // 1 when RepairedCopy exists
  std::string RepairedCopy;
};

// The caller owns the list and the files it names (DeleteExtractedFiles).
using TAttachmentList = std::vector<TAttachmentObject>;

// Before a new file is written the number already listed is compared with
// this; when it is greater no further part or block is written (so at most
// 201 files come from the two walks; the whole-message copy comes on top).
constexpr size_t kMaxExtractedFiles = 200;

// The bounds of one extraction: the file count above (maxFiles) and the
// multipart levels followed (a multipart nested deeper is one part).
// The virus check follows further than the other callers (viruscheck.h).
struct ExtractLimits {
  size_t maxFiles = kMaxExtractedFiles;
  int maxNesting = core::kMaxMimeNesting;
};

// Whether an extraction wrote every part it would write: false, with the
// reason, when a part or block was left out for the file count, a
// multipart nested past the limit, or a file that could not be written,
// or when the message could not be read to its end.
struct ExtractOutcome {
  bool whole = true;
  std::string cause;
};

// Every character below 32 and each of " * / : < > ? \ | removed (bytes of
// 128 and above stay).
std::string CleanFileName(std::string_view name);

// Appends a new object (status clean, no virus, not repaired) for a file.
void AddScanAttachment(TAttachmentList& list, std::string_view filePath, std::string_view name,
                       bool generated, int32_t partTag, std::string_view messageFile);

// Writes the parts of the message into folder (ending in "\"; created when
// missing) and appends one object per file to attachments:
//  - a part with a file name under that name; unless overwrite, a name
//    that exists in the folder already is written as a unique name + "." +
//    the name (the object keeps the message's name);
//  - an unnamed text/html part (unless noHTMLParts) under a generated
//    ".html" name, any other unnamed part only with wholeMessage, under a
//    generated ".tmp" name;
//  - uuencoded blocks of the body under the block's name (in the subfolder
//    "scan\" when partTag is not -1), with an empty object name;
//  - with wholeMessage, the message file itself under its own name.
// False (nothing added) when the message cannot be opened.
// encodingCode reads a part's Content-Transfer-Encoding (empty:
// core::TransferEncodingCode).
// outcome (when given) tells whether every part was written (the virus
// check reports a message it could not scan whole).
using EncodingCodeFn = std::function<int(std::string_view encoding)>;
bool ExtractAttachments(std::string_view messageFile, int32_t partTag, std::string_view folder,
                        bool overwrite, bool noHTMLParts, bool wholeMessage,
                        TAttachmentList& attachments, const EncodingCodeFn& encodingCode = {},
                        const ExtractLimits& limits = {}, ExtractOutcome* outcome = nullptr);

// Copies (or, with move, moves) the file src into folder under name; when
// that name is taken there, under a unique name + "." + name, so a file
// already kept is never replaced and the new one is kept too. The path
// written, "" when none could be.
std::string KeepFileInFolder(const std::string& src, const std::string& folder,
                             const std::string& name, bool move);

// Deletes every extracted file and repaired copy of the list and empties
// it; a folder given (the caller's own unique folder) is removed with
// everything left in it.
void DeleteExtractedFiles(TAttachmentList& attachments, std::string_view folder = {});

}  // namespace antispam
