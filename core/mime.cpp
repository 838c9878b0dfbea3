// Message headers and MIME parts.
#include "core/mime.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/codecs.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/path.h"

namespace core {

namespace {

constexpr size_t kReadChunk = 16384;
constexpr size_t kCopyBlock = 65535;
constexpr size_t kPartValueMax = 255;

bool IsFoldBlank(char c) { return c == ' ' || c == '\t'; }

std::string Lower(std::string_view s) { return platform::AsciiLowerCase(s); }

// True when s begins with the lower-case prefix, compared without regard to
// case.
bool StartsNoCase(std::string_view s, std::string_view lowerPrefix) {
  if (s.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lowerPrefix[i]) return false;
  }
  return true;
}

std::string Cut(std::string s, size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

// The lines of a header block as they stand in the file, and where the rest
// of the file begins.
struct HeaderBlock {
  std::vector<std::string> lines;  // without line ends
  uint64_t restOffset = 0;         // first byte after the block
  bool endedAtEmptyLine = false;   // restOffset lies after the empty line
  bool endedAtLimit = false;       // the block was cut by the limits
  bool bareLF = false;             // the first line ends with a bare LF
  std::string_view eol() const { return bareLF ? std::string_view("\n") : std::string_view("\r\n"); }
};

// The header block: lines are taken until the empty line or the end of the
// file; a line that would bring the text past 65,535 characters or the
// count past 2,048 lines is left to the rest.
bool ReadBlock(std::string_view fileName, HeaderBlock& b) {
  TMessageReader r;
  if (!r.Open(fileName)) return false;
  size_t total = 0;
  int count = 0;
  std::string line;
  while (true) {
    uint64_t off = r.Offset();
    if (!r.ReadLine(line)) {
      b.restOffset = off;
      break;
    }
    if (count == 0) b.bareLF = r.LastEndBareLF();
    total += line.size();
    ++count;
    if (total > kHeaderMaxChars || count > kHeaderMaxLines) {
      b.restOffset = off;
      b.endedAtLimit = true;
      break;
    }
    if (line.empty()) {
      b.restOffset = r.Offset();
      b.endedAtEmptyLine = true;
      break;
    }
    b.lines.push_back(std::move(line));
  }
  return true;
}

// The head to write before the rest of the file: the block's lines and,
// unless the block was cut by the limits, the empty line.
std::string BuildHead(const HeaderBlock& b, const std::vector<std::string>& lines) {
  std::string head;
  for (const auto& l : lines) {
    head += l;
    head += b.eol();
  }
  if (!b.endedAtLimit) head += b.eol();
  return head;
}

// A header value made safe to write: TrimBlanks-ed, and every line break
// inside it turned into one fold (line end followed by the blank or TAB
// that stood after it, or a blank), so the value never ends the header or
// starts a header line of its own.
std::string FoldValue(std::string_view value, std::string_view eol) {
  std::string v = TrimBlanks(value);
  std::string out;
  out.reserve(v.size());
  size_t i = 0;
  while (i < v.size()) {
    char c = v[i];
    if (c != '\r' && c != '\n') {
      out.push_back(c);
      ++i;
      continue;
    }
    // The run of line breaks and blanks; what follows its last line break
    // is the indentation of the continuation.
    size_t j = i;
    size_t afterBreak = i;
    while (j < v.size() && (v[j] == '\r' || v[j] == '\n' || IsFoldBlank(v[j]))) {
      if (v[j] == '\r' || v[j] == '\n') afterBreak = j + 1;
      ++j;
    }
    // Blanks before the first break would end the previous line; drop them.
    while (!out.empty() && IsFoldBlank(out.back())) out.pop_back();
    out += eol;
    if (afterBreak < j)
      out.append(v, afterBreak, j - afterBreak);
    else
      out.push_back(' ');
    i = j;
  }
  return out;
}

bool ValidHeaderName(std::string_view name) {
  if (Trim(name).empty()) return false;
  return name.find('\r') == std::string_view::npos && name.find('\n') == std::string_view::npos;
}

std::string OutputName(std::string_view fileName, std::string_view newFile) {
  if (!newFile.empty()) return std::string(newFile);
  std::string out(fileName);
  out += ".tmp";
  return out;
}

}  // namespace

std::string SafeHeaderText(std::string_view text) {
  std::string s(text);
  s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
  if (s.find_first_of("\r\n") == std::string::npos) return s;
  return FoldHeaderValue(s, "\r\n");
}

std::string FoldHeaderValue(std::string_view value, std::string_view eol) {
  return FoldValue(value, eol);
}

// ---- TMessageReader ----

bool TMessageReader::Open(std::string_view fileName) {
  Close();
  if (fileName.empty()) return false;
  return file_.Open(fileName, platform::OpenMode::Read);
}

void TMessageReader::Close() {
  file_.Close();
  buf_.clear();
  pos_ = 0;
  base_ = 0;
  atEnd_ = false;
  lastBareLF_ = false;
  lastHadEnd_ = false;
  error_ = {};
}

bool TMessageReader::Fill() {
  if (atEnd_ || !file_.IsOpen()) return false;
  if (pos_ > 0) {
    base_ += pos_;
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  size_t n = 0;
  error_ = file_.TryRead(&buf_[old], kReadChunk, n);
  buf_.resize(old + n);
  if (n == 0 || !error_) atEnd_ = true;
  return n > 0;
}

// The line from pos_ up to the LF at `nl` (npos: the rest of the buffer,
// a last line without LF), its CR LF or LF taken off.
bool TMessageReader::TakeLine(std::string& out, size_t nl) {
  if (nl == std::string::npos) {
    if (pos_ >= buf_.size()) return false;
    out.assign(buf_, pos_, std::string::npos);
    pos_ = buf_.size();
    lastBareLF_ = false;
    lastHadEnd_ = false;
    return true;
  }
  size_t end = nl;
  lastBareLF_ = !(end > pos_ && buf_[end - 1] == '\r');
  if (!lastBareLF_) --end;
  out.assign(buf_, pos_, end - pos_);
  pos_ = nl + 1;
  lastHadEnd_ = true;
  return true;
}

bool TMessageReader::ReadLine(std::string& line) {
  size_t scanned = 0;  // bytes after pos_ known to hold no LF
  size_t nl;
  while (true) {
    nl = buf_.find('\n', pos_ + scanned);
    if (nl != std::string::npos) break;
    scanned = buf_.size() - pos_;
    if (!Fill()) break;
  }
  return TakeLine(line, nl);
}

bool TMessageReader::ReadLinePiece(std::string& piece, size_t maxBytes, bool& more) {
  more = false;
  size_t scanned = 0;  // bytes after pos_ known to hold no LF
  size_t nl = std::string::npos;
  for (;;) {
    const size_t window = std::min(buf_.size() - pos_, maxBytes + 1);
    const void* hit = scanned < window
                          ? std::memchr(buf_.data() + pos_ + scanned, '\n', window - scanned)
                          : nullptr;
    if (hit) {
      nl = static_cast<size_t>(static_cast<const char*>(hit) - buf_.data());
      break;
    }
    scanned = window;
    if (window == maxBytes + 1) {
      // A full piece and no line end in it (nor right after it).
      piece.assign(buf_, pos_, maxBytes);
      pos_ += maxBytes;
      more = true;
      return true;
    }
    if (!Fill()) break;
  }
  return TakeLine(piece, nl);
}

bool TMessageReader::Eof() {
  if (pos_ < buf_.size()) return false;
  return !Fill();
}

// ---- Header values ----

std::string ReadHeaderValue(std::string_view fileName, std::string_view headerName, bool& found,
                            int mode, std::string_view startAfter, std::string_view text) {
  found = false;
  std::string result;
  const std::string name = Lower(Trim(headerName));
  if (name.empty()) return result;
  const std::string after = Lower(Trim(startAfter));

  TMessageReader reader;
  const bool fromText = !text.empty();
  if (!fromText && !reader.Open(fileName)) return result;
  size_t textPos = 0;

  auto takeLine = [&](std::string& line) -> bool {
    if (fromText) {
      if (textPos >= text.size()) return false;
      size_t nl = text.find('\n', textPos);
      size_t end = nl == std::string_view::npos ? text.size() : nl;
      line = TrimBlanksRight(text.substr(textPos, end - textPos));
      textPos = nl == std::string_view::npos ? text.size() : nl + 1;
      return true;
    }
    if (!reader.ReadLine(line)) return false;
    if (reader.LastEndBareLF()) line = TrimBlanksRight(line);
    return true;
  };

  bool started = after.empty();
  bool inMatch = false;
  std::string value, written;
  auto finishMatch = [&]() -> bool {  // true: stop reading
    inMatch = false;
    if (mode == 0) {
      result = std::move(value);
      return true;
    }
    if (mode == 1) {
      result = std::move(value);
    } else {
      result += written;
      result += value;
      result += kHeaderValueSeparator;
    }
    return false;
  };

  size_t total = 0;
  int count = 0;
  std::string line;
  while (takeLine(line)) {
    total += line.size();
    ++count;
    if (total > kHeaderMaxChars || count > kHeaderMaxLines || line.empty()) break;
    if (inMatch) {
      if (IsFoldBlank(line[0])) {
        if (mode == 2) {
          value += line;
          value += "\r\n";
        } else {
          value.append(line, 1, std::string::npos);
        }
        continue;
      }
      if (finishMatch()) return result;
    }
    if (!started) {
      if (StartsNoCase(line, after)) started = true;
      continue;
    }
    if (StartsNoCase(line, name)) {
      found = true;
      inMatch = true;
      written.assign(line, 0, name.size());
      std::string_view rest = std::string_view(line).substr(name.size());
      if (mode == 2) {
        value.assign(rest);
        value += "\r\n";
      } else {
        value = TrimBlanks(rest);
      }
    }
  }
  if (inMatch) finishMatch();
  return result;
}

std::string GetHeaderValue(std::string_view fileName, std::string_view headerName, int mode,
                           std::string_view startAfter, std::string_view text) {
  bool found;
  return ReadHeaderValue(fileName, headerName, found, mode, startAfter, text);
}

std::string GetFileHeader(std::string_view fileName, std::string_view headerName) {
  return GetHeaderValue(fileName, headerName, 0, {}, {});
}

bool ReadHeaderBlock(std::string_view fileName, std::string& headers) {
  headers.clear();
  HeaderBlock b;
  if (!ReadBlock(fileName, b)) return false;
  for (const auto& l : b.lines) {
    headers += l;
    headers += "\r\n";
  }
  return true;
}

std::string GetHeaderParam(std::string_view name, std::string_view value, char terminator,
                           bool wholeParam) {
  std::string needle = platform::AnsiLowerCase(name);
  needle += '=';
  const std::string lv = platform::AnsiLowerCase(value);
  size_t from = 0;
  size_t at;
  while (true) {
    at = lv.find(needle, from);
    if (at == std::string::npos) return std::string();
    if (!wholeParam || at == 0) break;
    char p = lv[at - 1];
    if (p == '\n' || p == ' ' || p == ',' || p == ':' || p == ';') break;
    from = at + 1;
  }
  size_t v = at + needle.size();
  if (v < value.size() && value[v] == '"') {
    size_t close = value.find('"', v + 1);
    if (close == std::string_view::npos) return Trim(value.substr(v + 1));
    return Trim(value.substr(v + 1, close - v - 1));
  }
  size_t t = value.find(terminator, v);
  if (t == std::string_view::npos) return Trim(value.substr(v));
  return Trim(value.substr(v, t - v));
}

int TransferEncodingCode(std::string_view encoding) {
  std::string e = Lower(encoding);
  if (e == "base64") return kEncodingBase64;
  if (e == "x-uuencode" || e == "uuencode") return kEncodingUUEncode;
  if (e == "quoted-printable") return kEncodingQuotedPrintable;
  return kEncodingNone;
}

namespace {

// Media type: the value trimmed, ";" read as a blank, first word split at
// its first "/".
void ParseMediaType(std::string_view value, TMimePartHeaders& p) {
  std::string v = Trim(value);
  for (char& c : v)
    if (c == ';') c = ' ';
  v = Trim(v);
  std::string word = v.substr(0, v.find(' '));
  size_t slash = word.find('/');
  if (slash == std::string::npos) {
    p.MajorType.clear();
    p.SubType = Cut(word, kPartValueMax);
  } else {
    p.MajorType = Cut(word.substr(0, slash), kPartValueMax);
    p.SubType = Cut(word.substr(slash + 1), kPartValueMax);
  }
}

// The parameters of one line of Content-Type or Content-Disposition.
void ReadPartParams(std::string_view line, bool contentType, TMimePartHeaders& p) {
  std::string l = Lower(line);
  if (l.find("name=") != std::string::npos)
    p.FileName = Cut(DecodeMimeWords(GetHeaderParam("name", line, ';'), false), kPartValueMax);
  if (l.find("filename=") != std::string::npos)
    p.FileName = Cut(DecodeMimeWords(GetHeaderParam("filename", line, ';'), false), kPartValueMax);
  if (!contentType) return;
  if (l.find("boundary=") != std::string::npos)
    p.Boundary = Cut(GetHeaderParam("boundary", line, ';'), kPartValueMax);
  if (l.find("charset=") != std::string::npos)
    p.Charset = Cut(GetHeaderParam("charset", line, ';'), kPartValueMax);
}

// Parameter values of a header field in RFC 2231 form: "name*=" (one
// encoded value) or numbered sections "name*0*=", "name*1=", ... joined in
// order up to the first missing number. An encoded value or section ("*"
// before "=") is percent-decoded, and its first one begins with
// charset'language' (dropped; the bytes are kept as they are, as for
// RFC 2047 words). "" when the field has no such parameter.
class ExtendedParams {
 public:
  explicit ExtendedParams(std::string_view field) {
    size_t i = 0;
    while (i < field.size()) {
      const size_t semi = NextSemicolon(field, i);
      Param(field.substr(i, semi - i));
      i = semi + 1;
    }
  }
  std::string Value(std::string_view name) const {
    const std::string key = Lower(name);
    std::string out;
    for (size_t n = 0; n < kMaxSections; ++n) {
      const auto it = std::find_if(params_.begin(), params_.end(), [&](const Item& p) {
        return p.name == key && p.section == static_cast<int>(n);
      });
      if (it == params_.end()) break;
      out += it->encoded ? Unescape(it->value, n == 0) : it->value;
      if (it->single) break;
      if (out.size() > kHeaderMaxChars) break;
    }
    return out;
  }

 private:
  static constexpr size_t kMaxSections = 1000;
  struct Item {
    std::string name;
    int section = 0;
    bool single = false;   // "name*=": one encoded value
    bool encoded = false;
    std::string value;
  };

  // The next ";" outside a quoted text, or the end.
  static size_t NextSemicolon(std::string_view s, size_t from) {
    bool quoted = false;
    for (size_t i = from; i < s.size(); ++i) {
      if (quoted && s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        quoted = !quoted;
      } else if (s[i] == ';' && !quoted) {
        return i;
      }
    }
    return s.size();
  }
  static std::string Unquote(std::string_view v) {
    std::string t = Trim(v);
    if (t.size() < 2 || t.front() != '"') return t;
    std::string out;
    for (size_t i = 1; i < t.size() && t[i] != '"'; ++i) {
      if (t[i] == '\\' && i + 1 < t.size()) ++i;
      out.push_back(t[i]);
    }
    return out;
  }
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  static std::string Unescape(std::string_view v, bool first) {
    if (first) {
      // charset'language'text; a value without both quotes is text alone.
      const size_t q1 = v.find('\'');
      const size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
      if (q2 != std::string_view::npos) v.remove_prefix(q2 + 1);
    }
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '%' && i + 2 < v.size() && Hex(v[i + 1]) >= 0 && Hex(v[i + 2]) >= 0) {
        out.push_back(static_cast<char>(Hex(v[i + 1]) * 16 + Hex(v[i + 2])));
        i += 2;
      } else {
        out.push_back(v[i]);
      }
    }
    return out;
  }
  // "name*=v", "name*N=v" or "name*N*=v"; anything else is left alone.
  void Param(std::string_view p) {
    const size_t eq = p.find('=');
    if (eq == std::string_view::npos) return;
    std::string key = Lower(Trim(p.substr(0, eq)));
    const size_t star = key.find('*');
    if (star == std::string::npos || star == 0) return;
    Item item;
    item.name = key.substr(0, star);
    std::string rest = key.substr(star + 1);
    if (rest.empty()) {
      item.single = item.encoded = true;
    } else {
      item.encoded = rest.back() == '*';
      if (item.encoded) rest.pop_back();
      if (rest.empty() || rest.size() > 3 ||
          !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return;
      if (rest.size() > 1 && rest[0] == '0') return;  // no leading zeros
      item.section = std::stoi(rest);
    }
    item.value = item.encoded ? Trim(p.substr(eq + 1)) : Unquote(p.substr(eq + 1));
    if (item.encoded) item.value = Unquote(item.value);
    params_.push_back(std::move(item));
  }

  std::vector<Item> params_;
};

// The file name a whole Content-Type or Content-Disposition field gives in
// RFC 2231 form (filename* before name*), when it gives one.
void ReadExtendedName(std::string_view field, TMimePartHeaders& p) {
  if (field.find('*') == std::string_view::npos) return;
  const ExtendedParams params(field);
  std::string name = params.Value("filename");
  if (name.empty()) name = params.Value("name");
  if (!name.empty()) p.FileName = Cut(std::move(name), kPartValueMax);
}

}  // namespace

void ReadMimeHeaders(TMessageReader& f, TMimePartHeaders& part, bool haveLine,
                     std::string_view line, std::string& headers) {
  part = TMimePartHeaders();
  headers.clear();
  int count = 0;
  std::string cur;
  // Reads, adds and counts the next line; false when the block ends.
  auto next = [&](std::string& l) -> bool {
    if (!f.ReadLine(l)) return false;
    headers += l;
    headers += "\r\n";
    ++count;
    return !(headers.size() > kHeaderMaxChars || count > kHeaderMaxLines);
  };
  if (haveLine) {
    cur.assign(line);
    headers += cur;
    headers += "\r\n";
  } else if (!next(cur)) {
    return;
  }
  while (!cur.empty()) {
    bool isType = StartsNoCase(cur, "content-type:");
    bool isDisp = !isType && StartsNoCase(cur, "content-disposition:");
    if (StartsNoCase(cur, "content-id:")) {
      part.ContentID = Cut(Trim(std::string_view(cur).substr(11)), kPartValueMax);
    } else if (StartsNoCase(cur, "content-transfer-encoding:")) {
      part.Encoding = Cut(Trim(std::string_view(cur).substr(26)), kPartValueMax);
    } else if (isType || isDisp) {
      std::string_view rest = std::string_view(cur).substr(isType ? 13 : 20);
      if (isType || part.MajorType.empty()) ParseMediaType(rest, part);
      ReadPartParams(cur, isType, part);
      // Continuation lines carry further parameters; the line after them
      // is examined next as a header line. Names in RFC 2231 form may be
      // split over several lines: they are read from the whole field.
      std::string field(rest);
      std::string cont;
      bool more = true;
      while (true) {
        if (!next(cont)) {
          more = false;
          break;
        }
        if (cont.empty() || !IsFoldBlank(cont[0])) break;
        ReadPartParams(std::string_view(cont).substr(1), isType, part);
        field += cont;
      }
      ReadExtendedName(field, part);
      if (!more) return;
      cur = std::move(cont);
      continue;
    }
    if (!next(cur)) return;
  }
}

// ---- Body ----

namespace {

class BodyWalk {
 public:
  BodyWalk(TMessageReader& r, size_t maxLen, int& lineIndex, std::string_view wanted,
           std::string* charset)
      : r_(r), maxLen_(maxLen), lineIndex_(lineIndex), skip_(lineIndex),
        wanted_(Lower(wanted)), charset_(charset) {}

  // The walk, kept iterative: nested multipart levels are a stack of
  // delimiters, so a deeply nested message cannot exhaust the stack.
  void Run() {
    levels_.push_back(std::string());  // the top level has no delimiter
    StartPart();
    std::string line;
    while (true) {
      if (maxLen_ != 0 && collected_.size() >= maxLen_) return;
      if (!r_.ReadLine(line)) return;
      const std::string& delim = levels_.back();
      if (!delim.empty() && line.compare(0, delim.size(), delim) == 0) {
        selected_ = false;
        if (line.size() == delim.size() + 2 && line.compare(delim.size(), 2, "--") == 0) {
          if (levels_.size() > 1) levels_.pop_back();
          continue;
        }
        StartPart();
        continue;
      }
      if (!selected_) continue;
      if (line == ".") {
        while (r_.ReadLine(line)) {
        }
        return;
      }
      std::string_view l = line;
      if (!l.empty() && l[0] == '.') l.remove_prefix(1);
      std::string decoded;
      if (code_ == kEncodingNone) {
        decoded.assign(l);
        decoded += "\r\n";
      } else {
        // The whole line is decoded: cutting an encoded line (to 255
        // characters, say) would lose the bytes of its tail.
        decoded = DecodeLine(code_, l);
      }
      ++count_;
      if (count_ > skip_) {
        collected_ += decoded;
        ++lineIndex_;
      }
    }
  }

  std::string& collected() { return collected_; }

 private:
  void StartPart() {
    TMimePartHeaders h;
    std::string headers;
    ReadMimeHeaders(r_, h, false, {}, headers);
    std::string type = Lower(h.MajorType + "/" + h.SubType);
    if (type == "message/rfc822") {
      ReadMimeHeaders(r_, h, false, {}, headers);
      type = Lower(h.MajorType + "/" + h.SubType);
    }
    selected_ = false;
    if (!h.Boundary.empty()) {
      levels_.push_back("--" + h.Boundary);
      return;
    }
    if (!h.FileName.empty()) return;
    bool match = wanted_.empty() ? (type == "text/plain" || type == "/") : type == wanted_;
    if (!match) return;
    selected_ = true;
    if (charset_) *charset_ = h.Charset;
    code_ = TransferEncodingCode(h.Encoding);
  }

  TMessageReader& r_;
  size_t maxLen_;
  int& lineIndex_;
  int skip_;
  std::string wanted_;
  std::string* charset_;
  std::vector<std::string> levels_;
  std::string collected_;
  bool selected_ = false;
  int code_ = kEncodingNone;
  int count_ = 0;
};

}  // namespace

bool ReadMessageBody(std::string_view fileName, std::string& body, size_t maxLen,
                     int& lineIndex, std::string_view contentType, std::string* charset) {
  TMessageReader r;
  if (!r.Open(fileName)) return false;
  if (lineIndex < 0) lineIndex = 0;  // nothing lies before the first line
  BodyWalk walk(r, maxLen, lineIndex, contentType, charset);
  walk.Run();
  bool notAtEnd = !r.Eof();
  r.Close();
  body += walk.collected();
  return notAtEnd;
}

// ---- Rewriting ----

bool RewriteMessageFile(std::string_view source, std::string_view dest, uint64_t offset,
                        std::string_view head) {
  if (platform::NativePath(source) == platform::NativePath(dest)) {
    // Writing over the source while reading it would lose the message:
    // build the new contents first and replace the file whole.
    std::string data;
    if (!platform::ReadWholeFile(source, data)) return false;
    std::string out(head);
    if (offset < data.size()) out.append(data, static_cast<size_t>(offset), std::string::npos);
    return platform::WriteFileAtomic(dest, out);
  }
  platform::File d;
  if (!d.Open(dest, platform::OpenMode::Create)) return false;
  if (!d.TryWrite(head)) return false;
  platform::File s;
  if (!s.Open(source, platform::OpenMode::Read)) return false;
  uint64_t at = 0;
  if (!s.TrySeek(offset, at)) return false;
  std::string buf(kCopyBlock, '\0');
  while (true) {
    size_t n = 0;
    if (!s.TryRead(buf.data(), buf.size(), n)) return false;
    if (n == 0) break;
    if (!d.TryWrite(buf.data(), n)) return false;
  }
  return true;
}

namespace {

// The source with `text` put in at byte `at`, written to dest.
bool InsertIntoMessageFile(std::string_view source, std::string_view dest, uint64_t at,
                           std::string_view text) {
  if (platform::NativePath(source) == platform::NativePath(dest)) {
    std::string data;
    if (!platform::ReadWholeFile(source, data)) return false;
    data.insert(static_cast<size_t>(std::min<uint64_t>(at, data.size())), text);
    return platform::WriteFileAtomic(dest, data);
  }
  platform::File d;
  if (!d.Open(dest, platform::OpenMode::Create)) return false;
  platform::File s;
  if (!s.Open(source, platform::OpenMode::Read)) return false;
  std::string buf(kCopyBlock, '\0');
  uint64_t left = at;
  while (left > 0) {
    size_t n = 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    if (!s.TryRead(buf.data(), want, n)) return false;
    if (n == 0) break;
    if (!d.TryWrite(buf.data(), n)) return false;
    left -= n;
  }
  if (!d.TryWrite(text)) return false;
  while (true) {
    size_t n = 0;
    if (!s.TryRead(buf.data(), buf.size(), n)) return false;
    if (n == 0) break;
    if (!d.TryWrite(buf.data(), n)) return false;
  }
  return true;
}

// Where a header goes at the end of a block longer than the limits: the
// offset of the empty line that ends it, else the end of the file; `open`
// tells that the file's last line has no line end.
bool FindBlockEnd(std::string_view fileName, uint64_t& at, bool& open) {
  TMessageReader r;
  if (!r.Open(fileName)) return false;
  std::string line;
  open = false;
  while (true) {
    const uint64_t off = r.Offset();
    if (!r.ReadLine(line)) {
      if (r.Failed()) return false;
      at = off;
      return true;
    }
    if (line.empty()) {
      at = off;
      return true;
    }
    open = !r.LastHadLineEnd();
  }
}

}  // namespace

bool AddMessageHeader(std::string_view fileName, std::string_view name, std::string_view value,
                      std::string_view newFile, bool atTop, std::string& outFile) {
  outFile = OutputName(fileName, newFile);
  if (!ValidHeaderName(name)) return false;
  HeaderBlock b;
  if (!ReadBlock(fileName, b)) return false;
  std::string line(name);
  line += FoldValue(value, b.eol());
  if (!atTop && b.endedAtLimit) {
    // A block past the limits is not held whole: the header goes after its
    // last line, so it never lands inside the block or a folded header.
    uint64_t at = 0;
    bool open = false;
    if (!FindBlockEnd(fileName, at, open)) return false;
    std::string text = open ? std::string(b.eol()) : std::string();
    text += line;
    text += b.eol();
    return InsertIntoMessageFile(fileName, outFile, at, text);
  }
  std::vector<std::string> lines;
  lines.reserve(b.lines.size() + 1);
  if (atTop) lines.push_back(line);
  lines.insert(lines.end(), b.lines.begin(), b.lines.end());
  if (!atTop) lines.push_back(line);
  return RewriteMessageFile(fileName, outFile, b.restOffset, BuildHead(b, lines));
}

bool SetMessageHeader(std::string_view fileName, std::string_view name, std::string_view value,
                      bool addIfMissing, std::string_view newFile, bool remove,
                      std::string& outFile) {
  outFile = OutputName(fileName, newFile);
  if (!ValidHeaderName(name)) return false;
  HeaderBlock b;
  if (!ReadBlock(fileName, b)) return false;
  const std::string key = Lower(Trim(name));
  std::vector<std::string> lines = b.lines;
  bool found = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!StartsNoCase(lines[i], key)) continue;
    size_t j = i + 1;
    while (j < lines.size() && !lines[j].empty() && IsFoldBlank(lines[j][0])) ++j;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i),
                lines.begin() + static_cast<std::ptrdiff_t>(j));
    found = true;
    break;
  }
  if (found ? !remove : addIfMissing) {
    std::string line(name);
    line += FoldValue(value, b.eol());
    lines.push_back(std::move(line));
  }
  return RewriteMessageFile(fileName, outFile, b.restOffset, BuildHead(b, lines));
}

bool RemoveMessageHeader(std::string_view fileName, std::string_view name,
                         std::string_view newFile, std::string& outFile) {
  return SetMessageHeader(fileName, name, {}, false, newFile, true, outFile);
}

// ---- Small helpers ----

bool ParseUUBeginLine(std::string_view line, std::string& fileName) {
  fileName.clear();
  if (line.size() <= 10 || !StartsNoCase(line, "begin ")) return false;
  // Fields are separated by single blanks.
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (fields.size() < 3) {
    size_t sp = line.find(' ', start);
    fields.push_back(line.substr(start, sp == std::string_view::npos ? sp : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (fields.size() < 3) return false;
  std::string_view mode = fields[1];
  if (mode.size() != 3) return false;
  for (char c : mode)
    if (c < '0' || c > '7') return false;
  std::string name = Trim(fields[2]);
  if (name.empty()) return false;
  fileName = std::move(name);
  return true;
}

std::string GetMessageCharset(std::string_view fileName) {
  std::string charset =
      Trim(GetHeaderParam("charset", GetFileHeader(fileName, "Content-Type: "), ';'));
  if (!charset.empty()) return charset;
  std::string subject = GetFileHeader(fileName, "Subject: ");
  size_t word = subject.find("=?");
  if (word == std::string::npos) return std::string();
  // The charset of the first encoded word: between its "=?" and the next "?"
  // (a "?" earlier in the subject is not taken for the start of the word).
  size_t q = subject.find('?', word + 2);
  if (q == std::string::npos) return std::string();
  return Trim(std::string_view(subject).substr(word + 2, q - word - 2));
}

void FoldLongLine(std::string& s, char foldChar, int width) {
  if (width < 3 || static_cast<size_t>(width) >= s.size()) return;
  size_t pos = 0;  // 1-based search position
  while (true) {
    pos += static_cast<size_t>(width);
    if (pos >= s.size()) return;
    size_t blank = s.find(' ', pos - 1);
    if (blank == std::string::npos) return;
    s[blank] = foldChar;
    s.insert(blank, "\r\n");
    pos = blank + 1;
  }
}

}  // namespace core
