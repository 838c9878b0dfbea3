// Writing a SpamAssassin-format evaluation into the message: the "X-Spam-"
// headers of add_header, the tagged Subject, the report_safe wrapper, and
// the report templates they use.
#pragma once
#include <string>
#include <string_view>

#include "antispam/saeval.h"

namespace antispam {

// Writes the result of msg with the total (T; the other tests' score O is
// msg.check.otherScore) into msg.fileName. Every rewrite goes to a new file
// first and replaces the message only when that file was written.
void ApplySpamAssassinResult(TSAMessageRecord& msg, double total);

// Expands one template (the report when forReport, else a header value)
// for msg, whose total is msg.total. Numbers are written with ".".
std::string ExpandSATemplate(std::string_view templ, bool forReport, const TSAMessageRecord& msg);

// The report message (report_safe) around the message file's text:
// written to fileName + ".tmp", which then replaces the message. False
// (message unchanged) when it cannot be written.
bool WriteSAReportMessage(TSAMessageRecord& msg);

// A boundary "--=_X.Y" built from the DOS stamp, changed until it does not
// occur in `text`.
std::string SAReportBoundary(uint32_t dosStamp, std::string_view text);

}  // namespace antispam
