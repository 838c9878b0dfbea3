// Content filter files: an XML document whose top-level element
// CONTENTFILTER holds an ordered list of filters, each with a title, an
// identifier, an active switch, conditions (joined with AND, OR, NOT and
// brackets) and the actions taken when they hold. The system only reads
// these files; administrators write them.
//
// Every value is the decoded text of a child element (never an attribute);
// a missing element reads as "". Flags are true for "true" (any case) or
// "1"; numbers are read with core::StrToNum (invalid: 0) and keep the
// low-order bits of their member; texts of fixed width are cut to it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace delivery {

constexpr size_t kFilterTitleMax = 63;
constexpr size_t kConditionTextMax = 255;

struct TContentFilterCondition {
  uint8_t And = 0;            // AND: joined with AND (else OR); ignored on the first
  uint8_t LogicalNot = 0;     // LOGICALNOT
  uint16_t BracketsLeft = 0;  // BRACKETSLEFT
  uint16_t BracketsRight = 0; // BRACKETSRIGHT
  uint8_t Expression = 0;     // EXPRESSION: the kind of condition
  uint8_t HeaderType = 0;     // HEADERTYPE: the field (kind 0)
  uint8_t ContainType = 0;    // CONTAINTYPE: the comparison (kind 0)
  std::string Contain;        // CONTAIN, at most 255
  uint8_t Case = 0;           // CASE: option bits
  uint8_t MessageSizeSmaller = 0;  // MESSAGESIZESMALLER
  int32_t MessageSize = 0;    // MESSAGESIZE
  std::string DummyString;    // DUMMYSTRING, at most 255
};

using TContentFilterConditions = std::vector<TContentFilterCondition>;

struct TContentFilterActions {
  uint8_t Accept = 0;
  uint8_t Delete = 0;
  uint8_t Reject = 0;
  uint8_t MarkGenuine = 0;
  uint8_t MarkSpam = 0;
  uint8_t Continue = 0;  // the negation of STOP
  uint8_t Execute = 0;
  std::string ExecuteFilter;
  uint8_t ExternalFilterType = 0;
  std::string Forward;
  uint8_t TarpitSender = 0;
  uint8_t FixRFC822 = 0;
  uint8_t SMTPResponse = 0;
  std::string SMTPMessage;
  uint8_t StripAll = 0;
  uint8_t Respond = 0;  // RESPOND present
  std::string RespondFrom;
  std::string RespondSubject;
  uint8_t RespondType = 0;  // MSG names a file
  std::string RespondMsg;
  uint8_t RespondSendType = 0;
  uint8_t SendMessage = 0;  // SENDMESSAGE present
  std::string SendFrom;
  std::string SendTo;
  std::string SendSubject;
  uint8_t SendType = 0;
  std::string SendMsg;
  uint8_t SendSendType = 0;
  uint8_t Header = 0;  // HEADER present
  std::string HeaderValue;  // VAL, or VALUE when VAL is empty
  uint8_t HeaderFooter = 0;  // HEADERFOOTER present
  std::string HeaderFile;
  std::string FooterFile;
  uint8_t CopyMessage = 0;  // COPYMESSAGE present
  std::string CopyMessageTo;
  uint8_t Append = 0;  // APPEND present
  std::string AppendText;
  std::string AppendFile;
  uint8_t AppendRewrite = 0;
  uint8_t Extract = 0;  // EXTRACT present
  std::string ExtractTo;
  uint8_t ExtractPackage = 0;  // bit 0 unpack packages, bit 1 replace files
};

struct TContentFilterItem {
  uint8_t Active = 0;
  std::string Title;  // at most 63
  uint8_t ReadOnly = 0;
  int32_t ID = 0;
  TContentFilterConditions Conditions;
  TContentFilterActions Actions;
};

using TContentFilters = std::vector<TContentFilterItem>;

// Empties `filters` and reads the file (Windows-form path). True when at
// least one filter was read; false for a missing or empty file, one without
// a top-level CONTENTFILTER element (exact name), or one whose element has
// no children.
bool LoadContentFilters(std::string_view fileName, TContentFilters& filters);
void FreeContentFilters(TContentFilters& filters);

}  // namespace delivery
