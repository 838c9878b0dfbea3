// Content filter evaluation: one condition by its kind, one comparison of a
// message field with a value, a condition answered from the one-pass scan,
// and the combined result of one filter's conditions.
//
// Kinds (TContentFilterCondition::Expression): 0 message field, 2 message
// size, 3 always, 4 external filter, 5 DNS block list, 6 local sender or
// recipients, 7 message-file defects, 8 Bayesian probability, 9 spam score,
// 10 time window; 1 and 11 and above never hold.
//
// Comparison codes: 0 equal, 1 differ, 2 starts with, 3 ends with, 4
// contains, 5 not 4, 6 not 2, 7 not 3, 8 one of the ";" items occurs, 9 not
// 8, 10 regular expression, 11 not 10, 12 member of a group or list file,
// 13 not 12. Options: 1 case-sensitive, 2 remove HTML tags, 4 whole words.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/context.h"
#include "delivery/contentfilters.h"
#include "delivery/textscan.h"

namespace delivery {

// The 42-byte time window of kind 10 (Base64 in the condition's value).
constexpr size_t kTimeWindowSize = 42;
// Whether the local time `now` lies in the window encoded in `contain`.
bool TimeWindowHolds(std::string_view contain, double now);

bool EvaluateContentFilterCondition(TSMTPConnection& c, const TContentFilterCondition& condition,
                                    TContentFilterRecord& scan);
bool EvaluateCondition(TSMTPConnection& c, uint8_t field, uint8_t comparison, uint8_t options,
                       std::string_view text, std::string_view value);
bool EvaluateTextCondition(TSMTPConnection& c, uint8_t field, uint8_t comparison,
                           TContentFilterRecord& scan, std::string_view value, uint8_t options);
// Without brackets the conditions combine strictly left to right
// (((A op B) op C) ...); a condition that cannot change the result so far
// (AND after false, OR after true) is not evaluated. When any condition
// opens a bracket, every condition is evaluated and the bracket string
// decides (store::EvaluateConditionString).
bool EvaluateContentFilter(TSMTPConnection& c, const TContentFilterConditions& conditions,
                           TContentFilterRecord& scan);
// How long an external filter program (type 2) may run; one still running
// then is killed and counts as a failure.
constexpr uint32_t kFilterProgramWaitMs = 60000;
// The external filter program of type 2. With a "%" in the command its
// variables are expanded inside each configured argument and a "|" part
// runs it as that account; else a "|" cuts the command there, and without
// one the message file is added as the last argument. True when the program
// ended by itself (within waitMs) with an exit code other than 0; logged
// (never the "|" part) under "SYSTEM".
bool RunFilterProgram(TSMTPConnection& c, const std::string& command,
                      uint32_t waitMs = kFilterProgramWaitMs);
// The external filter of kind 4 and of the EXECUTE action: types 0 and 1 a
// plug-in, 2 a program, 3 a web address; other types false.
bool RunContentFilterExternal(TSMTPConnection& c, uint8_t type, const std::string& command);

}  // namespace delivery
