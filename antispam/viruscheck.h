// The virus check of a message: whether a message is scanned, its parts
// extracted (attachments.h) and scanned by the engines (avengines.h) and
// by the command-line scanners, the result recorded in the message
// context, infected parts removed or replaced, copies of infected messages
// kept, and notifications sent to the administrator, the recipients and
// the sender. Also the attachment names of "%%AttachmentNames%%" and the
// result test of content filters.
//
// Every temporary folder and file the check makes is removed before it
// returns, on every path; notification files are handed to delivery.
//
// A scan that did not run is never reported clean. A message is scanned
// whole when every part the extraction would write was written (at most
// 1,001 parts, multipart nesting to 100 levels) and every scanner that is
// on examined every file: each engine answered (avengines.h), and each
// command-line scanner started, ended by itself within its wait, was not
// ended by a signal, and exited with 0 or a listed code. When engines and
// command-line scanners are all off or none is configured, nothing scans.
// A message not scanned whole gets kVirusScanFailed instead of bits 1 and
// 8 (handled as a message that was not scanned: delivered, no
// notification), and one log line in the caller's log names the cause
// ("Antivirus - Message not scanned whole: <cause>"), after one line per
// file that failed ("Antivirus - Scan failed for '<name>': <cause>"). A
// virus found still counts (bits 1 and 2, with kVirusScanFailed when
// another file could not be scanned).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "antispam/attachments.h"
#include "delivery/context.h"

namespace antispam {

// The bits of TSMTPConnection::VirusResult.
enum VirusResultBits : uint8_t {
  kVirusScanned = 1,
  kVirusFound = 2,
  kVirusPasswordProtected = 4,
  kVirusClean = 8,
  // The message could not be scanned whole (see above); never with 8, and
  // without 1 unless a virus was found.
  kVirusScanFailed = 16,
};

// A command-line scanner: program and arguments (a "%s" in either, any
// case, stands for the file, which is always one argument of its own; the
// file is appended as the last argument when there is none), the exit
// codes that mean infected ("1;3-5", "," also separates, "timeout=N" the
// wait in seconds, default 30, 0 the filter-program limit), whether it
// deletes infected files itself (then a file still there with its size is
// clean), and the entry kind (0 command line).
struct CommandLineScanner {
  std::string program;
  std::string arguments;
  std::string virusCodes;
  bool deletesInfected = false;
  uint8_t kind = 0;
};
// The two module lists the scan consults (empty unless set): the scanners,
// and the blocked file extensions (lower case, with the dot).
void SetCommandLineScanners(std::vector<CommandLineScanner> scanners);
void SetBlockedExtensions(std::vector<std::string> extensions);

// Whether the message is scanned: always without a context or while bit 0
// of setting 231 is clear; else the first recipient that says "scan"
// decides (setting 231 without bit 0: 0 domain bit equals account bit, 2
// in the member list of setting 415, 4 domain bit, 8 account bit; a
// recipient of another domain says "scan" unless setting 419).
bool IsVirusScanRequired(const delivery::TSMTPConnection* c);

// True when the message is infected and cannot be cleaned (the caller does
// not deliver it). Records the result bits in the context (when given).
bool CheckMessageForViruses(delivery::TSMTPConnection* c, const std::string& messageFile,
                            int32_t errorCode, uint8_t logType);

// Rewrites the message files behind the list (each into a unique ".tmp"
// file beside it, which then replaces it). Only when some object has
// status 2 and none status 1: true when every file was rewritten; else
// false and nothing changes. A part is handled when its cleaned name and
// message file match an object of status 2 (ignoring case), or, with
// removeAll, every named part:
//  - replaceByName off: a repaired object's part becomes its repaired copy
//    in Base64; any other becomes a text/plain notice (report subject,
//    "The file <name> was removed ...", the virus name when known);
//  - replaceByName on: with newName the part stays under newName ("*"
//    stands for the found name); without, it becomes an empty multipart.
// A handled uuencoded block in a text part is renamed the same way or
// dropped up to the next empty line.
bool RemoveInfectedAttachments(const TAttachmentList& attachments, bool replaceByName,
                               bool removeAll, const std::string& newName);

// The names of the message's attachments joined by ", " ("" when none or
// when the message cannot be read).
// encodingCode: as for ExtractAttachments.
std::string GetAttachmentNames(const std::string& messageFile,
                               const EncodingCodeFn& encodingCode = {});

// False unless bit 1 or 16 is set; for wanted 0 whether bit 1 is set (the
// message was scanned); else whether any of the bits 2, 4, 8, 16 of wanted
// is set in the result.
bool MatchAntivirusResult(const delivery::TSMTPConnection* c, uint8_t wanted);
// ORs bits into VirusResult (nothing without a context).
void SetVirusResult(delivery::TSMTPConnection* c, uint8_t bits);

// Wires the anti-virus functions into the hooks of the layers below
// (templates, content filters, delivery) and gives the API's engine
// information; called once by the deliverable's wiring.
void WireAntivirusHooks();

}  // namespace antispam
