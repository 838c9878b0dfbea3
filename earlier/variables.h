// The earlier build's message variables and its welcome message.
//
// The variable engine is core's (core/templates.h) under the earlier form:
// "%%SpamScore%%" stays as written, the four domain variables show the text
// after the first "@" with its letter case, "%%Current_Recipient%%" takes
// its item untrimmed, and "%%SpamReason%%" is the earlier reason list (the
// template hook WireVariableHooks fills).
#pragma once
#include <string>
#include <string_view>

#include "core/templates.h"
#include "platform/record.h"

namespace earlier {

const core::VariableForm& VariableForm();

std::string ExpandVariables(const core::TemplateMessage& message, std::string_view text,
                            core::ExpandOptions options = {});

// The reason list of a message (earlier::GetSpamReasonText).
std::string SpamReasonText(const core::TemplateMessage& message);

// Fills the template hooks the earlier variables use ("%%SpamReason%%").
void WireVariableHooks();

// The welcome message of a new account, as delivery::CreateWelcomeMessage
// makes it, except: an empty domain is taken (only a "*" or empty domain
// line then matches); list lines are read with runs of blanks cut to one;
// the target folder is made first; an IMAP file begins with the IMAP
// header line of the current local time; variables are expanded in the
// earlier form for a context whose sender (at most 127 characters) and
// recipient are "<first alias@domain>". An existing welcome file is never
// replaced, and nothing is written when a step fails.
void CreateWelcomeMessage(const std::string& listFile, const std::string& domain,
                          const platform::RecordView& account);

}  // namespace earlier
