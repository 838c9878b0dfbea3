// The message template engine (see core/templates.h).
//
// The working text carries, for every byte, whether it stands where the
// input text had it (1) or was inserted by a replacement (0). References
// are looked for only among input bytes, so an inserted value is data: it
// never forms a reference, never supplies or ends a parameter, and a
// command built from a parameter keeps each inserted run inside one
// argument (platform::SplitCommandPieces).
#include "core/templates.h"

#include <algorithm>

#include "core/address.h"
#include "core/codecs.h"
#include "core/dateformat.h"
#include "core/folders.h"
#include "core/hosts.h"
#include "core/mime.h"
#include "core/programs.h"
#include "core/state.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/path.h"
#include "platform/process.h"

namespace core {

TemplateHooksT& TemplateHooks() { return ModuleState<TemplateHooksT>(); }

namespace {

// Changes only the 26 ASCII letters, so bytes of multi-byte characters pass unchanged and the
// result does not depend on the locale.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The working text of one expansion.
struct Working {
  std::string text;
  // Has one entry for each byte of text. Every edit must change both together, or the searches and
  // Pieces would judge bytes by the wrong origin.
  std::vector<uint8_t> input;  // 1: the byte stands where the input had it
  // Offsets into text, from 0 to text.size() inclusive. An empty value leaves no byte that could
  // carry a 0, so its place has to be remembered here.
  std::vector<size_t> empties; // where empty values were inserted (before that byte)

  explicit Working(std::string_view t) : text(t), input(t.size(), 1) {}

  // Folds only the text's side of the comparison, so a name passed with a capital letter can never
  // match.
  bool MatchAt(size_t p, std::string_view lowerName) const {
    if (p + lowerName.size() > text.size()) return false;
    for (size_t k = 0; k < lowerName.size(); ++k)
      if (LowerAscii(text[p + k]) != lowerName[k]) return false;
    return true;
  }
  // Has no bounds check: p + n must lie within the text. FindInput ensures that by calling MatchAt
  // first.
  bool AllInput(size_t p, size_t n) const {
    for (size_t k = 0; k < n; ++k)
      if (!input[p + k]) return false;
    return true;
  }
  // The first occurrence at or after `from` made of input bytes only.
  size_t FindInput(std::string_view lowerName, size_t from) const {
    for (size_t p = from; p + lowerName.size() <= text.size(); ++p)
      if (input[p] && MatchAt(p, lowerName) && AllInput(p, lowerName.size())) return p;
    return std::string::npos;
  }
  // Skips inserted bytes, so a "%" or "$" inside an inserted value cannot close a reference or
  // directive.
  size_t FindInputChar(char c, size_t from) const {
    for (size_t p = from; p < text.size(); ++p)
      if (input[p] && text[p] == c) return p;
    return std::string::npos;
  }
  void Replace(size_t p, size_t n, std::string_view value) {
    text.replace(p, n, value);
    input.erase(input.begin() + static_cast<std::ptrdiff_t>(p),
                input.begin() + static_cast<std::ptrdiff_t>(p + n));
    input.insert(input.begin() + static_cast<std::ptrdiff_t>(p), value.size(), 0);
    // Marks behind the replaced range shift by the change in length; marks inside it or at its end
    // drop to p. With p = 4, n = 3 and a value of 5 bytes, a mark at 9 moves to 11 and one at 7
    // moves to 4.
    for (size_t& e : empties) {
      if (e > p + n) e = e - n + value.size();
      else if (e > p) e = p;
    }
    // Added after the loop, so the new mark is not itself moved.
    if (value.empty()) empties.push_back(p);
  }
  // Counts as inserting an empty value, so it also leaves a mark at p.
  void Erase(size_t p, size_t n) { Replace(p, n, {}); }
  // Every occurrence, letter case ignored, wherever it stands. One pass
  // that builds the new text: a long line of many references costs its
  // length, not its length times the references. Marks of empty values
  // move as Replace moves them.
  void ReplaceAll(std::string_view lowerName, std::string_view value) {
    const size_t n = lowerName.size();
    // An empty name would match at every position without moving p forward, so the loop below
    // would never end.
    if (n == 0 || text.size() < n) return;
    constexpr size_t kUnset = static_cast<size_t>(-1);
    std::string nt;
    std::vector<uint8_t> ni;
    // Maps each old offset, the end of the text included, to its new one. It is filled only when
    // there are marks to move.
    std::vector<size_t> newPos;
    if (!empties.empty()) newPos.assign(text.size() + 1, kUnset);
    std::vector<size_t> added;
    bool any = false;
    nt.reserve(text.size());
    ni.reserve(text.size());
    size_t p = 0;
    while (p < text.size()) {
      // Matches are taken from the old text only, so a value that contains the name being replaced
      // is not replaced again.
      if (p + n <= text.size() && MatchAt(p, lowerName)) {
        any = true;
        const size_t start = nt.size();
        // Every offset from the start of the name to just behind it maps to the start of the
        // value. In "a%%to%%b" with the value "xyz", old offsets 1 to 7 all become 1, and the end,
        // 8, becomes 5.
        if (!newPos.empty())
          for (size_t k = p; k <= p + n; ++k) newPos[k] = start;
        nt.append(value);
        ni.insert(ni.end(), value.size(), 0);
        if (value.empty()) added.push_back(start);
        p += n;
        continue;
      }
      // The offset just behind a match is already set and keeps that value, so its mark stays in
      // front of the inserted text as it does in Replace.
      if (!newPos.empty() && newPos[p] == kUnset) newPos[p] = nt.size();
      nt.push_back(text[p]);
      ni.push_back(input[p]);
      ++p;
    }
    if (!any) return;
    if (!newPos.empty() && newPos[text.size()] == kUnset) newPos[text.size()] = nt.size();
    // When newPos was not filled, empties has no entries either, so the empty table is never
    // indexed.
    for (size_t& e : empties) e = newPos[std::min(e, text.size())];
    // These offsets already refer to the new text, so they must join after the remapping above.
    empties.insert(empties.end(), added.begin(), added.end());
    text = std::move(nt);
    input = std::move(ni);
  }
  // The range as command pieces: input bytes are configured text, inserted
  // runs are data.
  // An empty value leaves an empty data piece, so its argument still exists.
  std::vector<platform::CommandPiece> Pieces(size_t from, size_t to) const {
    std::vector<platform::CommandPiece> out;
    auto emptiesAt = [&](size_t at) {
      for (size_t e : empties)
        if (e == at) out.push_back({"", true});
    };
    for (size_t p = from; p < to;) {
      emptiesAt(p);
      // A piece grows while the origin of its bytes stays the same. Configured text is also split
      // at a mark, but an inserted run is not, since it already gives its argument a piece. "cmd
      // %%to%% end" with an empty value has a mark at 4 and yields "cmd ", an empty data piece and
      // " end".
      const bool data = !input[p];
      size_t q = p + 1;
      while (q < to && !input[q] == data && (data || !HasEmptyAt(q))) ++q;
      out.push_back({text.substr(p, q - p), data});
      p = q;
    }
    // The loop stops before `to`, so a mark there, such as an empty last argument, is handled
    // separately.
    emptiesAt(to);
    return out;
  }
  bool HasEmptyAt(size_t at) const {
    return std::find(empties.begin(), empties.end(), at) != empties.end();
  }
};

// Facts about the message, read once per expansion when first needed.
class Facts {
 public:
  // Keeps a reference to the message and the bare form pointer, so both must outlive this object.
  // Only the file path, From and To are remembered; Header and Body go back to the file on each
  // call.
  explicit Facts(const TemplateMessage& m, const VariableForm* form = nullptr)
      : m_(m), form_(form) {}
  const VariableForm* Form() const { return form_; }

  std::string Header(std::string_view field) {
    std::string name(field);
    // The colon is optional in a template: "X-Spam" and "X-Spam:" both become "X-Spam: " for the
    // lookup.
    if (name.empty() || name.back() != ':') name += ':';
    name += ' ';
    return DecodeMimeWords(GetHeaderValue(File(), name, 0), false);
  }
  const std::string& From() { return Cached(from_, hasFrom_, "From"); }
  const std::string& To() { return Cached(to_, hasTo_, "To"); }
  const std::string& File() {
    if (!hasFile_) {
      file_ = m_.MessageFile();
      hasFile_ = true;
    }
    return file_;
  }
  std::string Body(size_t maxLen, std::string_view type) {
    // A limit of zero is answered without opening the message file.
    if (maxLen == 0) return "";
    std::string body;
    int line = 0;
    ReadMessageBody(File(), body, maxLen, line, type);
    if (body.size() > maxLen) body.resize(maxLen);
    return body;
  }

 private:
  // The flag, not an empty string, records that the field was read, so a message without that
  // header is not searched again for each variable.
  const std::string& Cached(std::string& v, bool& has, std::string_view field) {
    if (!has) {
      v = Header(field);
      has = true;
    }
    return v;
  }
  const TemplateMessage& m_;
  const VariableForm* form_;
  std::string from_, to_, file_;
  bool hasFrom_ = false, hasTo_ = false, hasFile_ = false;
};

std::string Email(std::string_view v) { return NormalizeAddress(v, true); }

// The domain of an address; with cut, only the text after a further "@".
std::string Domain(std::string_view address, bool cut) {
  std::string d = GetAddressDomain(Email(address));
  if (cut) {
    // Takes the last "@", and text without one stays whole.
    size_t at = d.rfind('@');
    if (at != std::string::npos) d.erase(0, at + 1);
  }
  return d;
}

// The domain variables under the expansion's form, when it has its own rule.
std::string Domain(Facts& f, std::string_view address, bool cut) {
  // The form's rule replaces the whole derivation, so cut has no effect when it is set.
  if (f.Form() && f.Form()->addressDomain) return f.Form()->addressDomain(Email(address));
  return Domain(address, cut);
}

std::string CurrentRecipient(const TemplateMessage& m, Facts& f) {
  if (f.Form() && f.Form()->listItem)
    return Email(f.Form()->listItem(m.Recipients(), m.CurrentRecipient()));
  return Email(ExtractField(m.Recipients(), m.CurrentRecipient(), ';'));
}

std::string DisplayName(std::string_view value) {
  // A value without "<", or one that begins with it, has no display name. Otherwise the text
  // before it is trimmed and loses one quote at each end, so "Sales" in quotes before the bracket
  // gives Sales.
  size_t lt = value.find('<');
  if (lt == std::string_view::npos || lt == 0) return "";
  std::string s = Trim(value.substr(0, lt));
  if (!s.empty() && s.front() == '"') s.erase(0, 1);
  if (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

std::string FirstRecipient(const TemplateMessage& m) {
  const std::string r = m.Recipients();
  // Without a ";" find returns npos and substr takes the whole list.
  return Email(r.substr(0, r.find(';')));
}

// Callers scale first: a stored spam probability of 2500 arrives as 0.25 for "%%SpamProbability%%"
// and as 25 for "%%SpamPercentage%%"; a message of 1536 bytes arrives as 1.5 for "%%Size%%".
std::string Decimals(double v) { return FloatToStrDecimals(2, v); }

// A simple variable: its value, or false to leave it as written.
using SimpleValue = bool (*)(const TemplateMessage&, Facts&, std::string&);

struct SimpleVariable {
  // Compared as it stands with lower-cased text and with the form's leftAsWritten entries.
  const char* name;  // lower case
  SimpleValue value;
};

// Builds a lambda without captures, which converts to SimpleValue. The body is a single macro
// argument, so a comma in it must stand inside parentheses.
#define MA_VAR(body) [](const TemplateMessage& m, Facts& f, std::string& v) -> bool { \
  (void)m;                                                                            \
  (void)f;                                                                            \
  body;                                                                               \
  return true;                                                                        \
}

// In the order they are processed.
const SimpleVariable kSimpleVariables[] = {
    {"%%from%%", MA_VAR(v = f.From())},
    {"%%to%%", MA_VAR(v = f.To())},
    {"%%sender%%", MA_VAR(v = m.Sender())},
    {"%%recipient%%", MA_VAR(v = m.Recipients())},
    {"%%current_recipient%%", MA_VAR(v = CurrentRecipient(m, f))},
    {"%%from_email%%", MA_VAR(v = Email(f.From()))},
    {"%%to_email%%", MA_VAR(v = Email(f.To()))},
    {"%%sender_email%%", MA_VAR(v = Email(m.Sender()))},
    {"%%recipient_email%%", MA_VAR(v = FirstRecipient(m))},
    {"%%message-id%%", MA_VAR(v = f.Header("Message-Id"))},
    {"%%messagefile%%", MA_VAR(v = m.MessageFile())},
    {"%%virusname%%", MA_VAR(v = m.VirusName())},
    {"%%subject%%", MA_VAR(v = f.Header("Subject"))},
    {"%%virusdbdate%%",
     [](const TemplateMessage&, Facts&, std::string& v) -> bool {
       const auto& hook = TemplateHooks().antivirusInfo;
       return hook && hook(v);
     }},
    {"%%spamprobability%%", MA_VAR(v = Decimals(m.SpamProbability() / 10000.0))},
    {"%%spampercentage%%", MA_VAR(v = Decimals(m.SpamProbability() / 100.0))},
    {"%%spamhits%%", MA_VAR(v = Decimals(m.SpamScore() / 100.0))},
    {"%%spamscore%%", MA_VAR(v = Decimals(m.SpamScore() / 100.0))},
    {"%%spamreason%%",
     MA_VAR(const auto& hook = TemplateHooks().spamReasonText; v = hook ? hook(m) : "")},
    {"%%from_alias%%", MA_VAR(v = GetAddressLocalPart(Email(f.From())))},
    {"%%sender_alias%%", MA_VAR(v = GetAddressLocalPart(Email(m.Sender())))},
    {"%%from_domain%%", MA_VAR(v = Domain(f, f.From(), true))},
    {"%%sender_domain%%", MA_VAR(v = Domain(f, m.Sender(), true))},
    {"%%to_alias%%", MA_VAR(v = GetAddressLocalPart(Email(f.To())))},
    {"%%recipient_alias%%", MA_VAR(v = GetAddressLocalPart(FirstRecipient(m)))},
    {"%%to_domain%%", MA_VAR(v = Domain(f, f.To(), false))},
    {"%%recipient_domain%%", MA_VAR(v = Domain(f, FirstRecipient(m), true))},
    {"%%from_name%%", MA_VAR(v = DisplayName(f.From()))},
    {"%%to_name%%", MA_VAR(v = DisplayName(f.To()))},
    {"%%date%%", MA_VAR(v = FormatDateTime("ddddd", platform::Now()))},
    {"%%rfc822_date%%", MA_VAR(v = RFC822DateNow())},
    {"%%time%%", MA_VAR(v = FormatDateTime("tt", platform::Now()))},
    {"%%size%%", MA_VAR(v = Decimals(m.MessageSize() / 1024.0))},
    {"%%ip%%", MA_VAR(v = m.RemoteIP())},
    {"%%header%%", MA_VAR(if (!ReadHeaderBlock(f.File(), v)) v.clear())},
    {"%%body%%", MA_VAR(v = f.Body(kBodyValueMax, ""))},
    {"%%body_html%%", MA_VAR(v = f.Body(kBodyValueMax, "text/html"))},
};

#undef MA_VAR

// The header value of a "%%Delete " / "%%Copy " parameter (field, start,
// count) with count characters removed (del) or kept from start.
std::string EditHeader(Facts& f, std::string_view param, bool del) {
  const std::string field = ExtractFieldCollapsed(param, 0, ' ');
  const int32_t start = StrToNum(ExtractFieldCollapsed(param, 1, ' '));
  const int32_t count = StrToNum(ExtractFieldCollapsed(param, 2, ' '));
  std::string v = f.Header(field);
  // A negative start leaves the value unchanged for both operations.
  if (v.empty() || start < 0) return v;
  const size_t s = static_cast<size_t>(start);
  // Behind the end there is nothing to delete or to copy. This test also keeps s in range for
  // erase and substr, which throw for a position past the end.
  if (s >= v.size()) return del ? v : "";
  // A missing or negative count acts as 0: delete then removes nothing and copy gives "". With the
  // value "abcdefg", start 2 and count 3, delete gives "abfg" and copy gives "cde".
  const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  if (del) return v.erase(s, n);
  return v.substr(s, n);
}

// The Linux path of a file a template may include, or "".
std::string ResolveInclude(std::string_view name) {
  const auto& hook = TemplateHooks().includeFolders;
  if (!hook) return "";
  const std::vector<std::string> roots = hook();
  const std::string n = Trim(name);
  if (roots.empty() || n.empty() || platform::HasParentReference(n)) return "";
  // Joined without a separator, because the folders are supplied with their trailing one.
  const std::string path = IsAbsolutePath(n) ? n : roots.front() + n;
  // Links are resolved before the containment test, and the roots are resolved the same way, so
  // two real paths are compared. The caller gets this resolved path, not the name as written.
  const std::string real = platform::RealPath(path);
  if (real.empty() || !platform::IsFile(real)) return "";
  for (const std::string& root : roots) {
    const std::string r = platform::RealPath(root);
    if (!r.empty() && platform::PathIsInside(real, r)) return real;
  }
  return "";
}

// What one expansion may still spend on includes, shared by the texts it
// includes: a template that includes itself several times per line would
// otherwise grow by that factor at every level.
struct IncludeBudget {
  size_t openings = kMaxIncludeOpenings;
  size_t bytes = kMaxIncludedBytes;
};

struct Expansion {
  const TemplateMessage& message;
  ExpandOptions options;
  int depth;  // include nesting of this text (0: the caller's)
  platform::File* output;
  // A pointer, so nested texts draw on the same allowance as the outer one; null means no limit.
  IncludeBudget* budget = nullptr;
  bool keep = true;
  platform::FsResult written = {};  // the first failed write to output
};

// Declared ahead because the calls form a circle: Expand calls ExpandParam, which calls
// IncludeText, which calls Expand for each line of the file.
Working Expand(Expansion& x, std::string_view text);

// The lines of an included file, each expanded and followed by CR LF;
// false when the file cannot be read.
bool IncludeText(Expansion& x, const std::string& path, std::string& out) {
  out.clear();
  if (path.empty()) return false;
  if (x.budget) {
    // Returns true with an empty text, so the reference vanishes. Returning false would make the
    // caller insert the file name instead.
    if (x.budget->openings == 0 || x.budget->bytes == 0) return true;  // spent: nothing more
    --x.budget->openings;
  }
  std::string content;
  if (!platform::ReadWholeFile(path, content)) return false;
  // URL encoding is off here because the caller encodes the complete included text once. With no
  // output, an "%%Include_Base64 " inside the file writes nothing, and with no form the engine's
  // own rules apply.
  Expansion inner{x.message, {false, false}, x.depth + 1, nullptr, x.budget};
  for (std::string_view line : SplitLines(content)) {
    // The line end is added again below, so a CR left over from a CR LF file would otherwise be
    // doubled.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string l = Expand(inner, line).text;
    // The 3 covers CR, LF and a possible extra dot, so a line of 10 bytes is charged 13. Text from
    // a nested include is charged at each level it passes through.
    const size_t cost = l.size() + 3;
    if (x.budget) {
      if (cost > x.budget->bytes) {
        // Setting the rest to zero ends all further includes of this expansion, even ones that
        // would still fit. Lines already added stay.
        x.budget->bytes = 0;
        break;
      }
      x.budget->bytes -= cost;
    }
    // Doubles a leading dot, as SMTP requires for message data.
    if (!l.empty() && l.front() == '.') out += '.';
    out += l;
    out += "\r\n";
  }
  return true;
}

// Takes offsets rather than the parameter's text, because only the working text knows which bytes
// were inserted. The exit code is not looked at: whatever output was captured becomes the value.
std::string RunCommand(const Working& w, size_t from, size_t to) {
  platform::CaptureOptions opt;
  opt.timeoutMs = kTemplateCommandWaitMs;
  opt.maxOutput = kTemplateOutputMax;
  int exitCode = 0;
  std::string output;
  RunCommandPieces(w.Pieces(from, to), true, opt, exitCode, output);
  return output;
}

enum class Param { kBodyHtml, kBody, kHeader, kDelete, kCopy, kFormatDateTime, kInclude,
                   kIncludeBase64, kExec };

struct ParamReference {
  // Most names end in a space, which tells "%%body 100%%" from the simple "%%body%%". Where the
  // name has no space, the separator becomes the first character of the parameter.
  const char* name;  // lower case
  Param kind;
  bool fileOrCommand;
};

// In the order they are processed ("%%AttachmentNames%%" between Header and
// Delete).
const ParamReference kParamReferences[] = {
    {"%%body_html ", Param::kBodyHtml, false}, {"%%body ", Param::kBody, false},
    {"%%header ", Param::kHeader, false},      {"%%delete ", Param::kDelete, false},
    {"%%copy ", Param::kCopy, false},          {"%%formatdatetime", Param::kFormatDateTime, false},
    {"%%include ", Param::kInclude, true},     {"%%include_base64 ", Param::kIncludeBase64, true},
    {"%%exec", Param::kExec, true},
};

std::string Encoded(const Expansion& x, std::string v) {
  return x.options.urlEncode ? URLEncode(v) : v;
}

// Handles every occurrence of one parameterised reference.
void ExpandParam(Expansion& x, Working& w, const ParamReference& ref, Facts& facts) {
  const std::string_view name = ref.name;
  size_t from = 0;
  for (;;) {
    const size_t at = w.FindInput(name, from);
    if (at == std::string::npos) return;
    // Starts behind the leading "%%". No name holds a further "%", so close cannot lie before
    // paramStart.
    const size_t close = w.FindInputChar('%', at + 2);
    // With no input "%" left, no later reference can begin either, so the search ends and the text
    // stays as written.
    if (close == std::string::npos) return;
    const size_t paramStart = at + name.size();
    const std::string param = w.text.substr(paramStart, close - paramStart);
    std::string value;
    switch (ref.kind) {
      case Param::kBodyHtml:
      case Param::kBody: {
        const int32_t n = StrToNum(param);
        value = facts.Body(n > 0 ? static_cast<size_t>(n) : 0,
                           ref.kind == Param::kBodyHtml ? "text/html" : "");
        break;
      }
      case Param::kHeader:
        value = facts.Header(param);
        break;
      case Param::kDelete:
      case Param::kCopy:
        value = EditHeader(facts, param, ref.kind == Param::kDelete);
        break;
      case Param::kFormatDateTime:
        value = FormatDateTime(param, platform::Now());
        break;
      case Param::kInclude: {
        // A file that cannot be included is replaced by its name as written in the parameter.
        if (!IncludeText(x, ResolveInclude(param), value)) value = param;
        break;
      }
      case Param::kIncludeBase64: {
        // The parameter, the closing "%" and one character more go.
        w.Erase(paramStart, std::min(close + 2, w.text.size()) - paramStart);
        if (!x.output) return;  // the bare name stays
        // The text is written here, so the caller must not write it again.
        x.keep = false;
        w.Erase(at, name.size());
        // What remains from both sides of the reference goes out ahead of the encoded file. After
        // a failed write nothing more is attempted, which preserves the first error.
        if (x.written) x.written = x.output->TryWrite(w.text);
        const std::string path = ResolveInclude(param);
        // A file that cannot be opened adds nothing.
        platform::File in;
        if (!path.empty() && x.written && in.Open(path, platform::OpenMode::Read))
          x.written = Base64EncodeFile(in, x.output);
        // The text has already been written, so nothing is left for later references or directives
        // to find.
        w = Working("");
        return;
      }
      case Param::kExec:
        // Must run before the parameter is erased below, since the command is read from w.
        value = RunCommand(w, paramStart, close);
        break;
    }
    // Cutting the tail first keeps `at` valid for the Replace. In "a%%body 5%%b", at is 1,
    // paramStart 8 and close 9, so the 3 bytes "5%%" go first and the 7-byte name is then replaced
    // by the value.
    w.Erase(paramStart, std::min(close + 2, w.text.size()) - paramStart);
    value = Encoded(x, std::move(value));
    w.Replace(at, name.size(), value);
    from = at + value.size();
  }
}

bool Contains(std::string_view lower, std::string_view name) {
  return lower.find(name) != std::string_view::npos;
}

Working Expand(Expansion& x, std::string_view text) {
  Working w(text);
  const bool hasVars = text.find("%%") != std::string_view::npos;
  const bool hasDirectives = text.find("$$") != std::string_view::npos;
  // Plain text is returned at once, with all its bytes marked as input.
  if (!hasVars && !hasDirectives) return w;
  // Made from the original text and not updated later, so a simple variable is processed only if
  // the input itself contains its name.
  const std::string lower = platform::AsciiLowerCase(text);
  Facts facts(x.message, x.options.form);

  if (hasVars) {
    // The order shows when values contain names. A subject holding "%%ip%%" keeps it, unless the
    // text also uses "%%IP%%": that entry comes later, and ReplaceAll then replaces both.
    for (const SimpleVariable& var : kSimpleVariables) {
      if (!Contains(lower, var.name)) continue;
      if (x.options.form && std::find(x.options.form->leftAsWritten.begin(),
                                      x.options.form->leftAsWritten.end(),
                                      var.name) != x.options.form->leftAsWritten.end())
        continue;
      std::string v;
      if (!var.value(x.message, facts, v)) continue;
      w.ReplaceAll(var.name, Encoded(x, std::move(v)));
    }
    // The caller's text has depth 0, so texts at depths 0 to 7 may include files and one at depth
    // 8 may not.
    const bool includesAllowed = !x.options.restricted && x.depth < kMaxIncludeDepth;
    for (const ParamReference& ref : kParamReferences) {
      // Restriction blocks all three file and command references; the nesting limit blocks only
      // the two includes, so "%%Exec" still runs in the deepest text.
      if (ref.fileOrCommand && (x.options.restricted || (!includesAllowed && ref.kind != Param::kExec)))
        continue;
      ExpandParam(x, w, ref, facts);
      if (ref.kind == Param::kHeader && Contains(lower, "%%attachmentnames%%")) {
        const auto& hook = TemplateHooks().attachmentNames;
        w.ReplaceAll("%%attachmentnames%%",
                     Encoded(x, hook ? hook(facts.File()) : std::string()));
      }
    }
    // The escape: "%%\" written in the text stands for "%%".
    const std::string escape = Encoded(x, "%%");
    // Done after all references, so the "%%" it produces cannot start one: "%%\to%%" ends as
    // "%%to%%". Moving p past the inserted text continues with the next escape.
    for (size_t p = w.FindInput("%%\\", 0); p != std::string::npos; p = w.FindInput("%%\\", p)) {
      w.Replace(p, 3, escape);
      p += escape.size();
    }
  }

  if (hasDirectives) {
    const size_t at = w.FindInput("$$set", 0);
    // A "$$set" without a later "$" is ordinary text and is kept. Otherwise the line counts as a
    // directive, and keep tells the caller to drop it.
    if (at != std::string::npos && w.FindInputChar('$', at + 2) != std::string::npos) {
      x.keep = false;
      w.ReplaceAll("$$set", "");
    }
  }
  return w;
}

// ---- Templates ----

struct Directive {
  size_t next = 0;  // where the search for a further occurrence goes on
  std::string raw;  // the value as written
};

// The value of the first occurrence of a directive at or after `from`.
bool FindDirective(std::string_view tmpl, std::string_view lower, std::string_view name,
                   size_t from, Directive& d) {
  // Offsets found in lower are used in tmpl, so lower must be a copy of it with the same length.
  const size_t at = lower.find(name, from);
  if (at == std::string_view::npos) return false;
  // The one character after the name is skipped, whatever it is. In "$$SetSubject Hello$" the name
  // is 12 long, so the value starts at 13, the closing "$" is at 18 and next is 19.
  const size_t start = at + name.size() + 1;
  if (start > tmpl.size()) return false;
  const size_t close = tmpl.find('$', start);
  if (close == std::string_view::npos) return false;
  // Only the value is cut at 255; next still points behind the closing "$", so the cut-off rest is
  // not searched for directives.
  d.raw = std::string(tmpl.substr(start, std::min<size_t>(close - start, 255)));
  d.next = close + 1;
  return true;
}

}  // namespace

std::string ExpandVariablesCore(const TemplateMessage& message, std::string_view text,
                                bool& keep, platform::File* output, ExpandOptions options,
                                platform::FsResult* written) {
  // Created per call, so a file expanded line by line has a fresh allowance for each line.
  IncludeBudget budget;
  Expansion x{message, options, 0, output, &budget};
  Working w = Expand(x, text);
  keep = x.keep;
  // Overwrites the caller's result, with success too, so an earlier failure must be checked before
  // the call.
  if (written) *written = std::move(x.written);
  return std::move(w.text);
}

std::string ExpandVariables(const TemplateMessage& message, std::string_view text,
                            ExpandOptions options) {
  bool keep = true;
  // The text of a directive line is returned like any other, because keep is dropped here.
  return ExpandVariablesCore(message, text, keep, nullptr, options);
}

bool ExpandMessageFileVariables(const TemplateMessage& message, bool administratorFile,
                                const VariableForm* form) {
  const std::string file = message.MessageFile();
  TMessageReader in;
  if (file.empty() || !in.Open(file)) return false;
  platform::File out;
  std::string tmpPath;
  if (!out.CreateTempBeside(file, tmpPath)) return false;
  const ExpandOptions options{!administratorFile, false, form};
  std::string buffer, line;
  platform::FsResult written;
  auto flush = [&] {
    // After a failed write the buffer is only emptied, so the first error is kept.
    if (written) written = out.TryWrite(buffer);
    buffer.clear();
  };
  while (written && in.ReadLine(line)) {
    if (line.find("%%") == std::string::npos && line.find("$$") == std::string::npos) {
      buffer += line;
    } else {
      // The expansion may write directly to out, so buffered earlier lines must go out first to
      // keep their order.
      flush();
      if (!written) break;
      bool keep = true;
      std::string r = ExpandVariablesCore(message, line, keep, &out, options, &written);
      // Such a line adds neither text nor a line end.
      if (!keep) continue;
      buffer += r;
    }
    buffer += "\r\n";
    if (buffer.size() >= 65536) flush();
  }
  flush();
  // A read error counts as failure too; otherwise a shortened copy would replace the message.
  const bool failed = !written || in.Failed();
  in.Close();
  out.Close();
  if (failed) {
    platform::DeleteFile(tmpPath);
    return false;
  }
  if (!platform::MoveFile(tmpPath, file, true)) {
    platform::DeleteFile(tmpPath);
    return false;
  }
  return true;
}

platform::FsResult CreateMessageFromTemplate(TemplateMessage* newMessage, std::string_view templateFile,
                               const TemplateMessage* varMessage, platform::File& output,
                               std::string& from, std::string& to, std::string& subject,
                               SessionSocket* socket, bool administratorFile) {
  std::string headers, actualTo = to, contentType;
  bool hasDirectives = false, messageIdSet = false, contentTypeSet = false;
  std::string tmpl, lower;
  // When no such file can be read, the argument itself is the template text.
  if (!templateFile.empty() && !platform::ReadWholeFile(templateFile, tmpl))
    tmpl = std::string(templateFile);
  const ExpandOptions options{!administratorFile, false};

  // A directive's value, expanded for varMessage when there is one.
  auto expand = [&](const std::string& raw) {
    return varMessage ? ExpandVariables(*varMessage, raw, options) : raw;
  };
  // Sets value only when the directive is found. Values are read from tmpl, so an inserted value
  // cannot add a directive.
  auto first = [&](std::string_view name, std::string& value) {
    Directive d;
    if (!hasDirectives || !FindDirective(tmpl, lower, name, 0, d)) return false;
    value = expand(d.raw);
    return true;
  };

  if (!tmpl.empty()) {
    hasDirectives = tmpl.find("$$") != std::string::npos;
    if (hasDirectives) lower = platform::AsciiLowerCase(tmpl);
    std::string v;
    Directive exec;
    if (administratorFile && hasDirectives && FindDirective(tmpl, lower, "$$exec", 0, exec)) {
      Working w(exec.raw);
      if (varMessage) {
        IncludeBudget budget;
        Expansion x{*varMessage, options, 0, nullptr, &budget};
        // Uses Expand, not ExpandVariables, because a plain string would lose the marks that keep
        // inserted values inside one argument.
        w = Expand(x, exec.raw);
      }
      platform::CaptureOptions opt;
      opt.timeoutMs = kTemplateCommandWaitMs;
      int exitCode = 0;
      std::string ignored;
      // Output and exit code are ignored, so a failing command does not stop the message.
      RunCommandPieces(w.Pieces(0, w.text.size()), false, opt, exitCode, ignored);
    }
    // Changes only the address shown in the generated head; the caller's `to` changes through
    // "$$SetRecipient" alone.
    if (first("$$setactualto", v)) actualTo = v;
    if (first("$$setactualfrom", v)) from = v;
    if (first("$$setsubject", v)) subject = v;
    if (first("$$setreplyto", v)) headers += "Reply-To: " + SafeHeaderText(v) + "\r\n";
    if (hasDirectives) {
      // Every occurrence adds one header line; each value is expanded once.
      std::string joined;
      Directive d;
      for (size_t at = 0; FindDirective(tmpl, lower, "$$setheader", at, d); at = d.next) {
        const std::string line = SafeHeaderText(expand(d.raw)) + "\r\n";
        // The 255 bytes count all these lines with their line ends. After one of 200 bytes, one of
        // 60 does not fit, and it and all later ones are left out.
        if (joined.size() + line.size() > 255) break;
        joined += line;
      }
      headers += joined;
    }
    if (first("$$setmessageid", v)) {
      messageIdSet = true;
      headers += "Message-Id: " + SafeHeaderText(v) + "\r\n";
    }
    if (first("$$setcontenttype", v)) {
      contentTypeSet = true;
      // Held back without its line end, because a part boundary may still have to be attached.
      contentType = "Content-Type: " + SafeHeaderText(v);
    }
    if (first("$$setpartboundary", v)) {
      contentTypeSet = true;
      if (contentType.empty()) contentType = "Content-Type: multipart/mixed";
      else contentType = contentType.substr(0, contentType.find(';'));
      headers += contentType + "; boundary=\"" + SafeHeaderText(v) + "\"\r\n";
      // Cleared so that the line below does not write the header a second time.
      contentType.clear();
    }
    if (!contentType.empty()) headers += contentType + "\r\n";
  }

  if (const auto& hook = TemplateHooks().writeGeneratedHeaders) {
    if (platform::FsResult r = hook(output, from, actualTo, messageIdSet, false, socket, subject);
        !r)
      return r;
  }
  if (!headers.empty()) {
    // The added "\n" lets the search match the very first header line as well as later ones.
    if (contentTypeSet && ("\n" + headers).find("\nMIME-Version: 1.0") == std::string::npos)
      headers += "MIME-Version: 1.0\r\n";
    if (platform::FsResult r = output.TryWrite(headers); !r) return r;
  }
  // Comes after the writes, so a failed write leaves newMessage and `to` unchanged, and the head
  // above was built with the old recipient.
  if (hasDirectives) {
    // Envelope values never hold a line break.
    auto envelope = [](std::string s) {
      std::erase_if(s, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
      return Trim(s);
    };
    std::string v;
    if (newMessage && first("$$setsender", v)) newMessage->SetSender(envelope(v));
    if (first("$$setrecipient", v)) to = envelope(v);
  }
  return {};
}

}  // namespace core
