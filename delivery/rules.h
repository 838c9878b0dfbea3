// Message rules: plain-text rule files that decide, before delivery,
// whether a message passes, is refused, deleted, marked as spam or genuine,
// or copied to further addresses.
//
// Files: the global <config>filter.dat (bypass list gabypass.dat, message
// scope), <config><domain>\filter.dat for each local recipient domain
// (dabypass.dat, domain scope) and the account's filter.dat in its mailbox
// folder, else <config>antispam\NNNNN.dat (uabypass.dat, account scope).
//
// A line (at most 255 characters read, comments stripped, trimmed) is
//   [action prefix] [condition prefix] value
// action prefix: "0:" .. "4:", or "N(" parameters ")" plus one character;
// a line holding only a digit 0-4 sets the action of the lines below it.
// A line whose first four characters (after the action prefix) hold one of
// ! # $ % & = ^ { } ~ is a condition; any other line is a plain line (IP
// pattern, "[group]", domain or address mask tested against the sender and
// the client address).
//
// Condition prefix (first five characters): field letters H B A Y R S I P
// T M * L G, "!" negates, "$" "#" "%" add option bits 1 2 4, and one
// comparison character = { } ~ ^ & ends it. Conditions are content-filter
// conditions of kind 0 (delivery/filtereval.h). A compound condition joins
// conditions with "{(0)=" followed by "&" (AND) or any other character (OR)
// and one skipped character; AND binds before OR.
//
// When no comparison character occurs in the first five characters, only a
// leading run of the modifiers ! $ # % is taken as the prefix (a text such
// as "Hello" keeps its letters); the field is H, the comparison contains.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/context.h"
#include "delivery/textscan.h"

namespace store {
class RuleEvaluation;
}

namespace delivery {

constexpr size_t kRuleLineMax = 255;
// The separator of the conditions of a compound rule line.
constexpr std::string_view kCompoundSeparator = "{(0)=";

enum class RuleScope : uint8_t { kMessage, kDomain, kAccount };

// The scan state of one rule file's evaluation: the one-pass scan record,
// filled at most once, on the first condition that needs the message.
struct RuleFileScan {
  std::string ruleFile;
  TContentFilterRecord record;
  bool prepared = false;
  // The file's lines when the caller read them already (else read anew).
  const std::vector<std::string>* lines = nullptr;
};

// The 1-based position of the first condition character
// (! # $ % & = ^ { } ~) among the first four characters; 0 when none.
int FindRuleOperator(std::string_view line);

// Parses and removes the action prefix. 0: a lone digit (currentAction
// set); 2: a condition follows; 1: a plain line. lineAction is the digit of
// the prefix, else currentAction. A "(" without ")" gives empty parameters
// and removes only the digit.
int ParseRuleAction(std::string& line, int& lineAction, int& currentAction,
                    std::string& parameters);

// Parses and removes the condition prefix; the rest, trimmed, is the value.
// comparison is the comparison code, already in its negated form when
// negated is set. Always true.
bool ParseRuleCondition(std::string& line, uint8_t& field, uint8_t& comparison, bool& negated,
                        uint8_t& options);

// With content: true for the fields that read the message file (body 6,
// attachment names 8, one header 11, header block 12).
bool RuleConditionNeedsMessage(uint8_t field, bool content);

// Prepares the one-pass scan for every body, attachment-name and raw
// condition of the file (compound lines split). afterSemicolon removes the
// text through the first ";" of each line first (rules.dat); a line without
// ";" then holds no condition.
void ApplyRulesFile(TSMTPConnection& c, const std::string& ruleFile, TContentFilterRecord& scan,
                    bool afterSemicolon);

// One condition (the line after its action prefix).
bool EvaluateRuleCondition(TSMTPConnection& c, std::string condition, RuleFileScan& scan);
// Every condition of a compound line is evaluated, in order; the results
// are joined with AND / OR through core's expression evaluator (AND before
// OR). An evaluator error gives false.
bool EvaluateCompoundRuleCondition(TSMTPConnection& c, std::string_view line, RuleFileScan& scan);

// Carries out the parameter items (C S R M I F) of a matched line; true
// when evaluation of the file goes on. result is the file's result.
bool ApplyRuleParameters(TSMTPConnection& c, bool& result, std::string_view parameters);

// Recipient scope: the flag of the action on recipient `index` (account
// scope) or on every recipient of its domain (domain scope). Action 0 on a
// message with several recipients sets result back to pass.
void ApplyRecipientRuleAction(TSMTPConnection& c, int action, RuleScope scope, int index,
                              bool& result);

// Agreeing recipient flags decide for the whole message: all 1 sets
// deleted, all 2 IsSpam, all 3 SpamWhitelisted.
void ApplyUnanimousRecipientFlags(TSMTPConnection& c, bool& deleted);

// One rule file. index is the recipient for domain and account scope.
// The bypass list undoes only a refusal or deletion made by this file.
bool EvaluateRuleFile(TSMTPConnection& c, const std::string& ruleFile, bool& deleted,
                      RuleScope scope, int index, const std::string& bypassFile);

// The global, domain and account files for the context's message. False:
// the message is refused. deleted: it is dropped without delivery. Each
// domain's file runs at most once per message.
bool ApplyMessageRules(TSMTPConnection& c, bool& deleted);

// The account's rule file ("" when the account has none).
std::string AccountRuleFile(const platform::RecordView& account, const std::string& domain);

// The rule engine of an IMAP mailbox's rules.dat (store/imapfolders.h):
// message is the TSMTPConnection being delivered; the evaluation works on
// its own copy and its own scan record.
std::unique_ptr<store::RuleEvaluation> BeginMailboxRules(void* message);

}  // namespace delivery
