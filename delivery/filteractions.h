// Content-filter actions: the system-wide content-filter list applied to a
// message, and the actions a matching filter takes (reject, delete, mark,
// run an external filter, forward and copy, answer, send a message, change
// headers, wrap the body, extract or strip attachments, append a line to a
// file, put the sending client into the tarpit).
//
// Nothing in this system fills the system-wide list (FilterHooks()
// .systemFilterList stays empty), so ApplyContentFilters finds no filter;
// ApplyContentFilterList runs the same steps over a list the caller holds.
//
// Values expanded from the message stay data: a header written by HEADER
// is folded (no line of its own), APPEND writes one line into a file that
// must lie inside the installation folder (links followed), and an EXTRACT
// folder whose variables lead out of its configured folder extracts
// nothing.
#pragma once
#include <string>

#include "delivery/context.h"
#include "delivery/contentfilters.h"
#include "delivery/textscan.h"

namespace delivery {

constexpr size_t kFilterResponseMax = 255;

// True when the message is to be rejected. responseText is the last
// matching filter's response (SMTPMESSAGE with SMTPRESPONSE, which also
// sets customResponse, else its TITLE), deleted is set by DELETE. scan is
// the caller's scan record, or null for one made here from the list.
bool ApplyContentFilters(TSMTPConnection& c, std::string& responseText, bool& deleted,
                         TContentFilterRecord* scan, bool& customResponse);
bool ApplyContentFilterList(const TContentFilters& filters, TSMTPConnection& c,
                            std::string& responseText, bool& deleted, TContentFilterRecord* scan,
                            bool& customResponse);

// HEADER: one change per line; "0Name: value" sets or adds the header
// (value trimmed, variables expanded), "1Name:" removes it, other digits
// nothing. A line whose name is not a header name is skipped. After each
// change the previous message file is deleted when another replaced it.
void ApplyHeaderAction(TSMTPConnection& c, const std::string& lines);

// APPEND: the expanded text as one line (CR LF) at the end of the file, or
// as the file's only line with rewrite (or when it does not exist). The file
// name has variables and date macros expanded; a relative name is taken
// from the installation folder. Nothing happens for an empty name or one
// that leads out of the installation folder.
void AppendTextToFile(TSMTPConnection& c, const std::string& fileName, const std::string& text,
                      bool rewrite);

// EXTRACT: the attachments written into folder (FilterHooks()
// .extractAttachments).
void ExtractAttachmentsAction(TSMTPConnection& c, const std::string& folder, bool unpackPackages,
                              bool overwrite);

// The folder of an EXTRACT action: the configured text with its variables
// expanded, relative to the installation folder, ending in "\"; "" when the
// expanded variables lead out of the part of the text before the first
// variable (a "..", a drive or a leading separator brought in).
std::string ExtractFolderOf(TSMTPConnection& c, const std::string& configured);

}  // namespace delivery
