// The one-pass scan of a message's text: every condition on body lines,
// attachment names and raw content collected from a rule file or content
// filter is encoded into one condition text, the message file is read once,
// MIME part by MIME part, and each condition's running result is kept in
// its own token. The same pass collects the message's words for the
// Bayesian classifier and counts the HTML and plain-text parts.
//
// Token of one condition (bytes): running result (0 or 1), ";", field code,
// ";", comparison code, ";", option bits, ";", the value (at most 255
// characters), byte 255. The anti-spam check reads these tokens. Inside the
// value byte 254 is written as 254 254 and byte 255 as 254 253, so a value
// holding byte 255 keeps it and still ends at the token's end byte.
//
// Multiparts are walked with an explicit stack of boundaries (no recursion);
// a boundary line of an outer level also closes the levels inside it.
//
// Body and raw-content conditions are answered by a scan program compiled
// once per condition text (delivery/textscanmatch.h): each line is decoded
// and lower-cased once and walked once by a multi-pattern automaton, and
// decided conditions are not evaluated again. Base64 lines are decoded in
// bounded blocks, so a long line never sits in memory whole.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/context.h"
#include "delivery/contentfilters.h"
#include "delivery/filterhooks.h"

namespace delivery {

struct TContentFilterRecord {
  bool Prepared = false;       // ConditionText filled by the caller
  bool Scanned = false;        // the scan has run; later calls do nothing
  bool UseFilterList = false;  // build from the system-wide filter list
  const TContentFilterConditions* Conditions = nullptr;
  bool ScanAttachmentNames = false;  // fields 8, 14, 17, 18
  bool ScanBody = false;             // field 6
  bool ScanRaw = false;              // field 13
  bool CollectWords = false;         // field 21, or set by the anti-spam check
  bool BodyAddedWords = false;       // after the scan: the text parts added words
  std::shared_ptr<TScanWordList> WordList;
  std::string ConditionText;
  int32_t HtmlParts = 0;  // text/html parts without a file name
  int32_t TextParts = 0;  // text/plain or untyped parts without a file name
  // Where each token of ConditionText starts: an open-addressing table by
  // the hash of the token without its result byte, each slot the hash's
  // high half and the start + 1 (0: empty). Made by FindConditionToken for
  // the text of TokenIndexSize bytes.
  std::vector<uint64_t> TokenIndex;
  size_t TokenIndexSize = 0;
};

// The passes of EvaluateScanTokens.
enum ScanPass : uint8_t { kPassAttachmentName = 0, kPassBody = 1, kPassRaw = 2 };

constexpr char kTokenEnd = '\xff';
constexpr int kMaxScanWords = 1024;

// Base64 lines are decoded in blocks of this many characters.
constexpr size_t kScanBlockChars = 65536;

// The value of a token as written (the escapes of bytes 254 and 255 undone).
std::string DecodeTokenValue(std::string_view tokenValue);

// Whether conditions on this field are answered from the scan.
bool IsScannedField(uint8_t field);
// Whether a comparison code is negative (holds when its positive form
// does not): 1, 5, 6, 7, 9, 11, 13.
bool IsNegativeComparison(uint8_t comparison);

// The token of one condition; "" for fields the scan does not answer.
std::string EncodeTextCondition(uint8_t field, uint8_t comparison, std::string_view value,
                                uint8_t options);
// The start (the result byte) of the first token of the condition text
// equal to `token` (a token without its result byte), or npos. Each answer
// is a look-up, so answering every condition of a long list costs no more
// than the list.
size_t FindConditionToken(TContentFilterRecord& record, std::string_view token);
// Appends the tokens of a condition list and sets the scan flags.
void AddFilterTextConditions(TContentFilterRecord& record,
                             const TContentFilterConditions& conditions);
// Builds the condition text unless Prepared, and scans once.
void PrepareTextScan(TSMTPConnection& c, TContentFilterRecord& record);
// The pass over the message file.
void ScanMessageText(TSMTPConnection& c, TContentFilterRecord& record);
// Evaluates the tokens of one pass against one text. Attachment names for
// fields 17 and 18 are not evaluated in pass 0 unless deferred; they are
// appended (trimmed, ";"-terminated) to deferredNames when it is given.
void EvaluateScanTokens(TSMTPConnection& c, TContentFilterRecord& record, std::string_view text,
                        uint8_t pass, bool deferred, bool isHtml,
                        std::string* deferredNames = nullptr);

}  // namespace delivery
