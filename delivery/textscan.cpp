#include "delivery/textscan.h"

#include <algorithm>
#include <vector>

#include "core/codecs.h"
#include "core/lists.h"
#include "core/mime.h"
#include "core/strings.h"
#include "core/xml.h"
#include "delivery/filtereval.h"
#include "delivery/textscanmatch.h"
#include "platform/codepage.h"

namespace delivery {
namespace {

constexpr size_t kTokenValueMax = 255;
constexpr size_t kTokenHead = 8;  // result ; field ; comparison ; options ;
constexpr char kTokenEscape = '\xfe';
constexpr char kEscapedEnd = '\xfd';  // after the escape: byte 255

// Whether a running result can no longer change: a positive condition
// that matched, a negative one whose positive form matched.
bool Decided(char result, uint8_t comparison) {
  if (comparison > 13) return true;
  return IsNegativeComparison(comparison) ? result == '\x00' : result == '\x01';
}

bool StartsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}

// Base64 text decoded block by block: characters of an unfinished group
// of four wait for the next block of the same line.
class Base64Blocks {
 public:
  // Decodes the next piece of a line; `last`: the line ends with it.
  std::string Decode(std::string_view piece, bool last) {
    pending_.append(piece);
    size_t cut = pending_.size();
    if (!last) {
      size_t valid = 0;
      for (char ch : pending_) valid += IsBase64Char(ch);
      // Leave the characters of the unfinished group (and what follows
      // them) for the next piece.
      size_t keep = valid % 4;
      while (keep > 0 && cut > 0)
        if (IsBase64Char(pending_[--cut])) --keep;
    }
    std::string out = core::Base64Decode(std::string_view(pending_).substr(0, cut));
    pending_.erase(0, cut);
    return out;
  }
  void Clear() { pending_.clear(); }

 private:
  static bool IsBase64Char(char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
           ch == '+' || ch == '/';
  }
  std::string pending_;
};

// The state of one ScanMessageText call.
class Scanner {
 public:
  Scanner(TSMTPConnection& c, TContentFilterRecord& r) : c_(c), r_(r) {}

  void Run() {
    int words = 0;
    if (r_.CollectWords) {
      if (!r_.WordList && FilterHooks().newWordList) r_.WordList = FilterHooks().newWordList();
      if (r_.WordList)
        for (const std::string& name : r_.WordList->WordHeaderNames())
          words += r_.WordList->AddWords(
              core::DecodeMimeWords(core::GetFileHeader(c_.MessageFile, name), false));
    }
    words_ = words;
    const int headerWords = words;
    if (r_.ScanBody || r_.ScanRaw)
      matcher_ = std::make_unique<ScanMatcher>(c_, r_, GetScanProgram(r_.ConditionText));
    core::TMessageReader f;
    if (f.Open(c_.MessageFile)) {
      try {
        Walk(f);
      } catch (const std::exception&) {
        // A read error ends the scan; what was seen counts.
      }
      f.Close();
    }
    FlushBatch();
    if (matcher_) matcher_->Finish();
    r_.BodyAddedWords = words_ != headerWords;
    // Attachment conditions that may remove an attachment run after the
    // pass, so the file is not rewritten while it is read.
    const std::string names = deferred_;
    core::AnyListItem(names, [&](const std::string& name) {
      if (!name.empty())
        EvaluateScanTokens(c_, r_, name, kPassAttachmentName, true, false);
      return false;
    });
  }

 private:
  bool AnyScan() const {
    return r_.ScanAttachmentNames || r_.ScanBody || r_.ScanRaw || r_.CollectWords;
  }
  bool RawOpen() const { return r_.ScanRaw && matcher_ && matcher_->Open(kPassRaw); }
  bool BodyOpen() const {
    return r_.ScanBody && !attachment_ && matcher_ && matcher_->Open(kPassBody);
  }
  bool WantWords() const { return r_.CollectWords && !attachment_ && isText_; }
  // Whether decoded text of this part is still looked at. Once false it
  // stays false for the rest of the part.
  bool NeedsDecoding() const {
    return BodyOpen() || RawOpen() || (WantWords() && r_.WordList) || r_.ScanAttachmentNames;
  }

  void Tokens(std::string_view text, uint8_t pass, bool isHtml) {
    EvaluateScanTokens(c_, r_, text, pass, false, isHtml, &deferred_);
  }

  void CheckPartHeaders(const std::string& headers) {
    if (RawOpen()) {
      matcher_->Unit(headers, {}, false, false, true, false, false);
      matcher_->EndStream();
    }
    if (r_.CollectWords && r_.WordList && !part_.Charset.empty() &&
        r_.WordList->SkipsCharset(platform::AsciiLowerCase(part_.Charset)))
      r_.WordList->MarkSkippedCharset();
  }

  void CollectBayesWords(std::string_view text, bool isHtml) {
    if (!r_.WordList || words_ > kMaxScanWords) return;
    std::string stripped;
    if (isHtml && text.find('<') != std::string_view::npos) {
      stripped = core::StripHTMLTags(text, true);
      text = stripped;
    }
    words_ += r_.WordList->AddWords(text);
    if (r_.WordList->WantsMissingCharsetTest() && r_.WordList->LastTextEightBit() &&
        part_.Charset.empty())
      r_.WordList->MarkCharsetMissing();
  }

  // The start of a part: its header block (and an enclosed message's).
  void StartPart(core::TMessageReader& f) {
    FlushBatch();
    if (matcher_) matcher_->EndStream();
    attachment_ = false;
    inBody_ = false;
    wordCarry_.clear();
    textCarry_.clear();
    base64_.Clear();
    std::string headers;
    part_ = core::TMimePartHeaders();
    core::ReadMimeHeaders(f, part_, false, {}, headers);
    CheckPartHeaders(headers);
    std::string type = platform::AsciiLowerCase(part_.MajorType + "/" + part_.SubType);
    if (type == "message/rfc822") {
      headers.clear();
      part_ = core::TMimePartHeaders();
      core::ReadMimeHeaders(f, part_, false, {}, headers);
      CheckPartHeaders(headers);
      type = platform::AsciiLowerCase(part_.MajorType + "/" + part_.SubType);
    }
    const std::string major = platform::AsciiLowerCase(part_.MajorType);
    isHtml_ = type == "text/html";
    if (isHtml_ && part_.FileName.empty()) ++r_.HtmlParts;
    isText_ = major.empty() || major == "text";
    if ((type == "text/plain" || major.empty()) && part_.FileName.empty()) ++r_.TextParts;
    // Only a multipart's boundary starts inner parts (a boundary parameter
    // on another type is no structure).
    if (!part_.Boundary.empty() && major == "multipart") {
      boundaries_.push_back("--" + part_.Boundary);
      return;
    }
    code_ = core::TransferEncodingCode(platform::AsciiLowerCase(part_.Encoding));
    if (!part_.FileName.empty()) {
      if (r_.ScanAttachmentNames) Tokens(part_.FileName, kPassAttachmentName, false);
      attachment_ = true;
    }
    inBody_ = true;
  }

  // The level whose boundary the line begins with, innermost first; -1 for none.
  int BoundaryLevel(const std::string& line) const {
    for (int i = static_cast<int>(boundaries_.size()) - 1; i >= 0; --i)
      if (StartsWith(line, boundaries_[i])) return i;
    return -1;
  }

  void Walk(core::TMessageReader& f) {
    StartPart(f);  // the message's own header block
    std::string line, rest;
    bool more = false;
    while (f.ReadLinePiece(line, kScanBlockChars, more)) {
      const int level = BoundaryLevel(line);
      if (level >= 0) {
        while (more && f.ReadLinePiece(rest, kScanBlockChars, more)) {
        }
        // A boundary of an outer level also closes every level inside it.
        boundaries_.resize(level + 1);
        if (line.size() >= boundaries_.back().size() + 2 &&
            line.compare(boundaries_.back().size(), 2, "--") == 0) {
          boundaries_.pop_back();  // the closing line: the epilogue is no content
          inBody_ = false;
          continue;
        }
        StartPart(f);
        continue;
      }
      if (!AnyScan() || !inBody_) {
        while (more && f.ReadLinePiece(rest, kScanBlockChars, more)) {
        }
        continue;
      }
      if (code_ == 0) {
        if (!NeedsDecoding()) {
          // Nothing left to look for in this part (an attachment whose
          // conditions are decided): its lines are only skipped.
          while (more && f.ReadLinePiece(rest, kScanBlockChars, more)) {
          }
          continue;
        }
        // Base64: block by block, whatever the length of the line.
        for (;;) {
          EncodedBlock(f, base64_.Decode(line, !more));
          if (!more || !f.ReadLinePiece(line, kScanBlockChars, more)) break;
        }
        continue;
      }
      while (more && f.ReadLinePiece(rest, kScanBlockChars, more)) line += rest;
      if (code_ == 2) {
        PlainLine(f, line);
      } else {
        EncodedBlock(f, core::DecodeLine(code_, line));
      }
    }
  }

  // A line of an unencoded part: a text of its own.
  void PlainLine(core::TMessageReader& f, const std::string& line) {
    const bool body = BodyOpen(), raw = RawOpen();
    if (body || raw) matcher_->Unit(line, {}, false, body, raw, isHtml_, isHtml_);
    if (WantWords()) CollectBayesWords(line, isHtml_);
    UUSection(f, line);
  }

  // A decoded line (or block) of an encoded part: the automaton runs on
  // from the previous one; line-wise conditions see the previous decoded
  // text and this one.
  void EncodedBlock(core::TMessageReader& f, const std::string& decoded) {
    const bool body = BodyOpen(), raw = RawOpen(), words = WantWords() && r_.WordList;
    if (!body && !raw && !words && !r_.ScanAttachmentNames) return;
    if (body || raw) {
      if (matcher_->StreamsOnly(body, raw, isHtml_, isHtml_)) {
        // Only the automata look at the text: decoded lines go to them in
        // blocks, as one stream.
        if (!batch_.empty() && (body != batchBody_ || raw != batchRaw_)) FlushBatch();
        batch_ += decoded;
        batchBody_ = body;
        batchRaw_ = raw;
        if (batch_.size() >= kScanBlockChars) FlushBatch();
      } else {
        FlushBatch();
        matcher_->Unit(decoded, textCarry_, true, body, raw, isHtml_, isHtml_);
      }
    }
    if (words) {
      std::string wordText = wordCarry_ + decoded;
      r_.WordList->SplitTrailing(wordText, wordCarry_);
      CollectBayesWords(wordText, isHtml_);
    }
    // The match text (the previous decoded line and this one) is only made
    // when it can be the first line of an uuencoded file.
    std::string match;
    if (r_.ScanAttachmentNames && StartsUUBegin(textCarry_, decoded)) match = textCarry_ + decoded;
    textCarry_ = decoded;
    if (!match.empty()) UUSection(f, match);
  }

  // Whether a + b begins with "begin " (any case).
  static bool StartsUUBegin(std::string_view a, std::string_view b) {
    static constexpr std::string_view kBegin = "begin ";
    for (size_t i = 0; i < kBegin.size(); ++i) {
      const char ch = i < a.size() ? a[i] : (i - a.size() < b.size() ? b[i - a.size()] : '\0');
      if ((ch | 0x20) != kBegin[i]) return false;
    }
    return true;
  }

  // An uuencoded file inside the text: its name, then its lines up to the
  // first empty line, each a text of its own.
  void UUSection(core::TMessageReader& f, const std::string& match) {
    std::string uuName;
    if (!r_.ScanAttachmentNames || !core::ParseUUBeginLine(match, uuName)) return;
    FlushBatch();
    Tokens(uuName, kPassAttachmentName, false);
    std::string next;
    while (f.ReadLine(next) && !next.empty()) {
      const std::string decoded = core::DecodeLine(1, next);
      const bool body = BodyOpen(), raw = RawOpen();
      if (body || raw) matcher_->Unit(decoded, {}, false, body, raw, false, isHtml_);
      if (r_.CollectWords && !attachment_) CollectBayesWords(decoded, false);
    }
    if (matcher_) matcher_->EndStream();
  }

  void FlushBatch() {
    if (batch_.empty()) return;
    matcher_->Unit(batch_, {}, true, batchBody_, batchRaw_, isHtml_, isHtml_);
    batch_.clear();
  }

  TSMTPConnection& c_;
  TContentFilterRecord& r_;
  std::unique_ptr<ScanMatcher> matcher_;
  std::string batch_;  // decoded text waiting for the automata
  bool batchBody_ = false, batchRaw_ = false;
  std::vector<std::string> boundaries_;  // "--" + boundary, outermost first
  core::TMimePartHeaders part_;
  int code_ = 2;
  bool isHtml_ = false;
  bool isText_ = true;
  bool inBody_ = false;
  bool attachment_ = false;
  Base64Blocks base64_;
  std::string wordCarry_;
  std::string textCarry_;
  std::string deferred_;
  int words_ = 0;
};

}  // namespace

bool IsScannedField(uint8_t field) {
  switch (field) {
    case 6: case 8: case 13: case 14: case 17: case 18: case 21:
      return true;
    default:
      return false;
  }
}

bool IsNegativeComparison(uint8_t comparison) {
  switch (comparison) {
    case 1: case 5: case 6: case 7: case 9: case 11: case 13:
      return true;
    default:
      return false;
  }
}

namespace {

// Appends the token of a condition (see EncodeTextCondition).
void AppendTextCondition(std::string& t, uint8_t field, uint8_t comparison,
                         std::string_view value, uint8_t options) {
  if (!IsScannedField(field)) return;
  // Negative conditions hold until their positive form matches; code 13
  // starts true like the others.
  const char head[kTokenHead] = {IsNegativeComparison(comparison) ? '\x01' : '\x00', ';',
                                 static_cast<char>(field), ';', static_cast<char>(comparison), ';',
                                 static_cast<char>(options), ';'};
  t.append(head, kTokenHead);
  value = value.substr(0, std::min(value.size(), kTokenValueMax));
  // Runs without the escape or end byte go in whole.
  while (!value.empty()) {
    size_t run = 0;
    while (run < value.size() && value[run] != kTokenEscape && value[run] != kTokenEnd) ++run;
    t.append(value.data(), run);
    if (run == value.size()) break;
    t += kTokenEscape;
    t += value[run] == kTokenEscape ? kTokenEscape : kEscapedEnd;
    value.remove_prefix(run + 1);
  }
  t += kTokenEnd;
}

}  // namespace

std::string EncodeTextCondition(uint8_t field, uint8_t comparison, std::string_view value,
                                uint8_t options) {
  std::string t;
  AppendTextCondition(t, field, comparison, value, options);
  return t;
}

std::string DecodeTokenValue(std::string_view v) {
  if (v.find(kTokenEscape) == std::string_view::npos) return std::string(v);
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == kTokenEscape && i + 1 < v.size()) {
      out += v[i + 1] == kEscapedEnd ? kTokenEnd : v[i + 1];
      ++i;
    } else {
      out += v[i];
    }
  }
  return out;
}

size_t FindConditionToken(TContentFilterRecord& record, std::string_view token) {
  const std::string& t = record.ConditionText;
  const std::hash<std::string_view> hash;
  std::vector<uint64_t>& slots = record.TokenIndex;
  // Probes from the hash's slot: calls f(start) for every slot of the same
  // hash up to an empty one; f returns true to stop. Returns the slot.
  auto probe = [&slots](size_t h, auto&& f) {
    const size_t mask = slots.size() - 1;
    const auto tag = static_cast<uint32_t>(static_cast<uint64_t>(h) >> 32);
    size_t k = h & mask;
    for (; slots[k] != 0; k = (k + 1) & mask)
      if (static_cast<uint32_t>(slots[k] >> 32) == tag &&
          f(static_cast<uint32_t>(slots[k]) - size_t{1}))
        break;
    return k;
  };
  auto holds = [&t](size_t start, std::string_view body) {
    return t.compare(start + 1, body.size(), body) == 0;
  };
  auto lookUp = [&]() -> size_t {
    if (slots.empty()) return std::string::npos;
    const size_t k = probe(hash(token), [&](size_t start) { return holds(start, token); });
    return slots[k] == 0 ? std::string::npos : static_cast<uint32_t>(slots[k]) - size_t{1};
  };
  if (record.TokenIndexSize == t.size() && !slots.empty()) {
    const size_t at = lookUp();
    if (at != std::string::npos) return at;
  }
  // (Re)made for the text as it stands; of equal tokens the first stays.
  std::vector<std::pair<size_t, size_t>> tokens;  // start, end
  for (size_t pos = 0; pos + kTokenHead < t.size() + 1;) {
    size_t end = std::min(t.size(), pos + kTokenHead);
    while (end < t.size() && t[end] != kTokenEnd) ++end;
    if (end == t.size()) break;
    tokens.emplace_back(pos, end);
    pos = end + 1;
  }
  size_t size = 16;
  while (size < 2 * tokens.size()) size *= 2;
  slots.assign(size, 0);
  for (const auto& [start, end] : tokens) {
    const std::string_view body = std::string_view(t).substr(start + 1, end - start);
    const size_t h = hash(body);
    const size_t k = probe(h, [&](size_t other) { return holds(other, body); });
    if (slots[k] == 0)
      slots[k] = static_cast<uint64_t>(static_cast<uint32_t>(static_cast<uint64_t>(h) >> 32)) << 32 |
                 static_cast<uint32_t>(start + 1);
  }
  record.TokenIndexSize = t.size();
  return lookUp();
}

void AddFilterTextConditions(TContentFilterRecord& record,
                             const TContentFilterConditions& conditions) {
  size_t size = record.ConditionText.size();
  for (const TContentFilterCondition& c : conditions)
    size += kTokenHead + std::min(c.Contain.size(), kTokenValueMax) + 1;
  if (size > record.ConditionText.capacity())
    record.ConditionText.reserve(std::max(size, 2 * record.ConditionText.capacity()));
  for (const TContentFilterCondition& c : conditions) {
    AppendTextCondition(record.ConditionText, c.HeaderType, c.ContainType, c.Contain, c.Case);
    switch (c.HeaderType) {
      case 8: case 14: case 17: case 18: record.ScanAttachmentNames = true; break;
      case 6: record.ScanBody = true; break;
      case 13: record.ScanRaw = true; break;
      case 21: record.CollectWords = true; break;
      default: break;
    }
  }
}

void PrepareTextScan(TSMTPConnection& c, TContentFilterRecord& record) {
  if (record.Scanned) return;
  record.Scanned = true;
  if (!record.Prepared) {
    record.ConditionText.clear();
    if (record.UseFilterList) {
      if (FilterHooks().systemFilterList)
        for (const TContentFilterItem& f : FilterHooks().systemFilterList())
          if (f.Active) AddFilterTextConditions(record, f.Conditions);
    } else if (record.Conditions) {
      AddFilterTextConditions(record, *record.Conditions);
    }
  }
  if (!record.ConditionText.empty() || record.CollectWords) ScanMessageText(c, record);
}

void ScanMessageText(TSMTPConnection& c, TContentFilterRecord& record) {
  Scanner(c, record).Run();
}

void EvaluateScanTokens(TSMTPConnection& c, TContentFilterRecord& record, std::string_view text,
                        uint8_t pass, bool deferred, bool isHtml, std::string* deferredNames) {
  std::string& t = record.ConditionText;
  bool heldBack = false;
  size_t pos = 0;
  while (pos + kTokenHead < t.size() + 1) {
    const size_t end = t.find(kTokenEnd, std::min(t.size(), pos + kTokenHead));
    if (end == std::string::npos) break;
    const auto field = static_cast<uint8_t>(t[pos + 2]);
    const auto comparison = static_cast<uint8_t>(t[pos + 4]);
    auto options = static_cast<uint8_t>(t[pos + 6]);
    if (!isHtml) options &= static_cast<uint8_t>(~2);
    const bool ofPass = (pass == kPassAttachmentName &&
                         (field == 8 || field == 14 || field == 17 || field == 18)) ||
                        (pass == kPassRaw && field == 13) || (pass == kPassBody && field == 6);
    if (pass == kPassAttachmentName && !deferred && (field == 17 || field == 18)) {
      if (deferredNames && !heldBack) {
        *deferredNames += core::Trim(text) + ";";
        heldBack = true;
      }
    } else if (ofPass && !(field != 17 && field != 18 && Decided(t[pos], comparison))) {
      // (A decided condition is not evaluated again; those that remove
      // attachments still are, for every name they match.)
      const std::string value =
          DecodeTokenValue(std::string_view(t).substr(pos + kTokenHead, end - pos - kTokenHead));
      const bool matched = EvaluateCondition(c, field, comparison, options, text, value);
      if (IsNegativeComparison(comparison)) {
        if (!matched) t[pos] = '\x00';
      } else if (comparison <= 12) {
        if (matched) t[pos] = '\x01';
      }
    }
    pos = end + 1;
  }
}

}  // namespace delivery
