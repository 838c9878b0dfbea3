/*
 * Adds header and footer texts to message files, normalises their line ends, scans them for
 * defects, composes and delivers messages from templates, and maps addresses through a routing
 * table. A rewrite streams the old file line by line through a Writer into a TempOutput, and the
 * new file takes over after Keep has reported it written whole. For headers and footers,
 * InsertHeaderFooter runs InsertOnce, whose Inserter chooses a path by the content type; a
 * multipart/mixed message that took no text is run again with the texts as parts of their own.
 * Message files hold dot-stuffed lines closed by a "." line, so inserted lines are stuffed as
 * well.
 */
#include "delivery/rewrite.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "core/address.h"
#include "core/codecs.h"
#include "core/folders.h"
#include "core/mime.h"
#include "core/strings.h"
#include "core/templates.h"
#include "delivery/driver.h"
#include "delivery/headers.h"
#include "delivery/hooks.h"
#include "platform/codepage.h"
#include "platform/path.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/domains.h"

namespace delivery {

namespace {

// A threshold, not a limit: the Writer appends a whole piece before it compares, so the buffer can
// exceed this by the length of the last piece.
constexpr size_t kFlushAt = 65536;

std::string Lower(std::string_view s) { return platform::AsciiLowerCase(s); }

bool ContainsNoCase(std::string_view text, std::string_view what) {
  return Lower(text).find(Lower(what)) != std::string::npos;
}

// Buffered writes into an open file; the first failure sticks.
class Writer {
 public:
  explicit Writer(platform::File& f) : f_(f) {}
  void Raw(std::string_view s) {
    buf_ += s;
    if (buf_.size() >= kFlushAt) Flush();
  }
  void Line(std::string_view s) {
    buf_ += s;
    buf_ += "\r\n";
    if (buf_.size() >= kFlushAt) Flush();
  }
  // A line of inserted text: a leading "." doubled.
  void StuffedLine(std::string_view s) {
    if (!s.empty() && s.front() == '.') buf_ += '.';
    Line(s);
  }
  // The buffer is emptied even after a failure, so it cannot grow without bound, but ok_ stays
  // false and nothing more is written. Destruction does not flush: whoever fills a Writer must
  // finish with Flush or TempOutput::Keep, or the tail is lost.
  bool Flush() {
    if (ok_ && !buf_.empty() && !f_.TryWrite(buf_)) ok_ = false;
    buf_.clear();
    return ok_;
  }

 private:
  platform::File& f_;
  std::string buf_;
  bool ok_ = true;
};

// A new temp file, open for writing, removed when it goes away unless kept.
class TempOutput {
 public:
  // An empty name_ stands for failure, whether no name was obtained or the file did not open, so
  // ok() has to be asked before file() is used.
  TempOutput() : name_(NewTempFile()) {
    if (!name_.empty() && !file_.Open(name_, platform::OpenMode::Create)) {
      platform::DeleteFile(name_);
      name_.clear();
    }
  }
  ~TempOutput() {
    file_.Close();
    if (!kept_ && !name_.empty()) platform::DeleteFile(name_);
  }
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;
  bool ok() const { return !name_.empty(); }
  platform::File& file() { return file_; }
  // Closes the file; true (and the file kept) when it was written whole.
  bool Keep(Writer& w) {
    // On false the file stays unkept and the destructor deletes it. After true its deletion is up
    // to the caller.
    if (!w.Flush() || !file_.TrySync()) return false;
    file_.Close();
    kept_ = true;
    return true;
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  platform::File file_;
  bool kept_ = false;
};

// Gives the ending the last line really had, so line + LineEnd copies the source unchanged,
// including a last line without any ending. It depends on the reader's position and must be called
// before the next ReadLine.
std::string LineEnd(core::TMessageReader& r) {
  if (!r.LastHadLineEnd()) return std::string();
  return r.LastEndBareLF() ? "\n" : "\r\n";
}

// Undoes StuffedLine: "..x" becomes ".x". A line with a single leading "." is returned as it is.
std::string Unstuffed(const std::string& line) {
  return line.size() >= 2 && line[0] == '.' && line[1] == '.' ? line.substr(1) : line;
}

// The text of a file: each line + CR LF, variables expanded for the context.
bool ReadTextLines(const std::string& fileName, TSMTPConnection* context, std::string& text) {
  text.clear();
  core::TMessageReader r;
  if (!r.Open(fileName)) return false;
  std::string line;
  while (r.ReadLine(line)) {
    // Expansion needs a context, an installed hook and "%%" in the line; otherwise the line is
    // taken literally.
    if (context && Hooks().expandVariables && line.find("%%") != std::string::npos)
      line = Hooks().expandVariables(*context, line);
    text += line;
    text += "\r\n";
  }
  // A read that broke off yields no text at all, so half a footer is not inserted.
  if (r.Failed()) {
    text.clear();
    return false;
  }
  return true;
}

void WriteEncoded(Writer& w, const std::string& text, int encoding) {
  for (const std::string& line : core::EncodeBodyLines(encoding, text)) w.StuffedLine(line);
}

// 0 text/plain, 1 text/html, 2 anything else.
enum PartKind { kPlain = 0, kHtml = 1, kOther = 2 };

// Any other encoding, such as 7bit, 8bit or an unknown name, counts as none: inserted text then
// goes in as unencoded lines.
int EncodingOf(std::string_view cte) {
  const int code = core::TransferEncodingCode(core::Trim(cte));
  return code == core::kEncodingBase64 || code == core::kEncodingQuotedPrintable
             ? code
             : core::kEncodingNone;
}

// The boundary line kinds: 0 none, 1 a part's start, 2 the closing line.
int BoundaryKind(const std::string& line, const std::string& boundary) {
  // With the boundary "--abc", the line "--abc" gives 1 and "--abc--" gives 2. "--abcd" gives 0,
  // since after the boundary and an optional "--" only blanks and tabs may follow; this keeps a
  // longer boundary that starts with the same characters, as nested parts may use, from being
  // taken for this one.
  if (boundary.empty() || line.compare(0, boundary.size(), boundary) != 0) return 0;
  size_t i = boundary.size();
  int kind = 1;
  if (line.compare(i, 2, "--") == 0) {
    kind = 2;
    i += 2;
  }
  for (; i < line.size(); ++i)
    if (line[i] != ' ' && line[i] != '\t') return 0;
  return kind;
}

// The texts one pair gives each part kind, read once.
class PairTexts {
 public:
  PairTexts(const TextPair& pair, TSMTPConnection* context) : pair_(pair), context_(context) {}
  const std::string& For(int kind) {
    // kOther must leave here: the arrays below have entries for kPlain and kHtml alone.
    if (kind == kOther) return none_;
    if (!read_[kind]) {
      // Set before the read, so a missing or unreadable file is tried once and then counts as an
      // empty text.
      read_[kind] = true;
      std::string& t = text_[kind];
      if (kind == kHtml) {
        if (!pair_.html.empty()) {
          ReadTextLines(pair_.html, context_, t);
        } else if (!pair_.plain.empty() && ReadTextLines(pair_.plain, context_, t) && !t.empty()) {
          // Without an HTML file the plain text also serves HTML bodies, with PRE preserving its
          // line breaks. The reverse does not hold: a pair with only an HTML file gives plain text
          // bodies nothing.
          t = "<HTML><BODY><PRE>\r\n" + t + "</PRE></BODY></HTML>\r\n";
        }
      } else if (!pair_.plain.empty()) {
        ReadTextLines(pair_.plain, context_, t);
      }
    }
    return text_[kind];
  }
  // The file a new part of its own takes, and whether it is HTML.
  bool HtmlPart() const { return !pair_.html.empty(); }

 private:
  TextPair pair_;
  TSMTPConnection* context_;
  std::array<std::string, 2> text_;
  std::array<bool, 2> read_{false, false};
  std::string none_;
};

struct InsertResult {
  bool written = false;  // the new file is complete
  bool inserted = false; // some text part took the insertions
  bool mixed = false;    // taken as multipart/mixed
};

// Serves one pass over one message. haveHeader_ and haveFooter_ say that a pair names a file, not
// that there is text: the file may be missing or empty, so the methods below test the text as well
// before they report an insertion.
class Inserter {
 public:
  Inserter(const TextPair& header, const TextPair& footer, TSMTPConnection* context)
      : header_(header, context), footer_(footer, context), haveHeader_(!header.empty()),
        haveFooter_(!footer.empty()) {}

  // Copies the header block unchanged while collecting the two fields that decide the path, then
  // hands the reader, now at the first body line, to Multipart, NewParts or SinglePart.
  // result.written stays false on any read or write failure, and the caller then discards the
  // output.
  InsertResult Run(const std::string& messageFile, bool noMixed, TempOutput& out) {
    InsertResult result;
    core::TMessageReader r;
    if (!r.Open(messageFile)) return result;
    Writer w(out.file());
    {
      // The header block.
      std::string line, contentType, encodingText;
      bool inContentType = false, inEncoding = false, haveBody = false;
      while (r.ReadLine(line)) {
        w.Raw(line + LineEnd(r));
        if (line.empty()) {
          haveBody = true;
          break;
        }
        // A line starting with a blank or tab continues the field before it, so a boundary
        // parameter on a folded second line is still found.
        const bool continuation = line[0] == ' ' || line[0] == '\t';
        if (!continuation) {
          const std::string lower = Lower(line);
          inContentType = lower.rfind("content-type:", 0) == 0;
          inEncoding = lower.rfind("content-transfer-encoding:", 0) == 0;
          // 13 is the length of "content-type:"; the 26 below is that of
          // "content-transfer-encoding:".
          if (inContentType) contentType += line.substr(13);
          if (inEncoding) encodingText += line.substr(26);
        } else if (inContentType) {
          contentType += " " + core::Trim(line);
        } else if (inEncoding) {
          encodingText += " " + core::Trim(line);
        }
      }
      const std::string type = Lower(contentType);
      // With noMixed set, a mixed message counts as neither mixed nor alternative and so falls to
      // NewParts. That is how the second attempt gets separate parts.
      const bool mixed = !noMixed && type.find("multipart/mixed") != std::string::npos;
      result.mixed = mixed;
      const bool multipart = mixed || type.find("multipart/alternative") != std::string::npos;
      // Only a multipart type has parts: a boundary on another type is ignored.
      std::string boundary;
      // Read from contentType, not from the lower-case copy: boundary values are case-sensitive
      // and are compared with the body lines as written.
      if (core::Trim(type).rfind("multipart/", 0) == 0)
        boundary = core::GetHeaderParam("boundary", contentType, ';', true);
      if (!boundary.empty()) boundary = "--" + boundary;
      // A message that ends within its headers has no place for a text and is only copied.
      if (haveBody) {
        if (multipart && !boundary.empty())
          result.inserted = Multipart(r, w, boundary, mixed);
        else if (!boundary.empty())
          result.inserted = NewParts(r, w, boundary);
        else
          result.inserted = SinglePart(r, w, type, EncodingOf(encodingText));
      }
      // A read error ends the message early: the copy is not kept.
      result.written = !r.Failed() && out.Keep(w);
    }
    return result;
  }

 private:
  // Copies the rest of the message as it stands.
  static void CopyRest(core::TMessageReader& r, Writer& w) {
    std::string line;
    while (r.ReadLine(line)) w.Raw(line + LineEnd(r));
  }

  // The type written here follows HtmlPart(), and NewParts picks the text by the same test, so
  // label and content agree.
  void WritePart(Writer& w, PairTexts& texts, const std::string& text) {
    w.Line(texts.HtmlPart() ? "Content-Type: text/html" : "Content-Type: text/plain");
    w.Line("Content-Transfer-Encoding: 7bit");
    w.Line("");
    WriteEncoded(w, text, core::kEncodingNone);
    // In MIME the line break before a boundary belongs to the boundary, so this blank line keeps
    // the text's own last line break inside the part.
    w.Line("");
  }

  // A multipart message of another type: the header and the footer become
  // parts of their own, first and last.
  bool NewParts(core::TMessageReader& r, Writer& w, const std::string& boundary) {
    bool inserted = false;
    std::string line;
    // Without a header the first boundary line gets no special treatment and is copied like the
    // others.
    bool headerDone = !haveHeader_;
    while (r.ReadLine(line)) {
      const int kind = BoundaryKind(line, boundary);
      if (!headerDone && kind == 1) {
        headerDone = true;
        const std::string& text = header_.For(header_.HtmlPart() ? kHtml : kPlain);
        w.Raw(line + LineEnd(r));
        if (!text.empty()) {
          WritePart(w, header_, text);
          // The first boundary line, already written, now opens the inserted part. A second one is
          // needed to open the part that was first before.
          w.Line(boundary);
          inserted = true;
        }
        continue;
      }
      if (haveFooter_ && (kind == 2 || line == ".")) {
        const std::string& text = footer_.For(footer_.HtmlPart() ? kHtml : kPlain);
        if (kind == 2 && !text.empty()) {
          // The closing line just read is replaced: a boundary, the footer part, then a new
          // closing line and the final ".". Returning here means that what followed the closing
          // line in the source is not copied. If no closing line is ever met, the footer is not
          // inserted.
          w.Line(boundary);
          WritePart(w, footer_, text);
          w.Line(boundary + "--");
          w.Line(".");
          return true;
        }
      }
      w.Raw(line + LineEnd(r));
    }
    return inserted;
  }

  // One body: the texts in the body's own encoding. A Base64 body is
  // encoded again as a whole, so its padding stays at the very end.
  bool SinglePart(core::TMessageReader& r, Writer& w, const std::string& type, int encoding) {
    // A message without a content type is text/plain by the MIME default, hence the empty case
    // below.
    const std::string bare = core::Trim(type);
    const bool isText = bare.empty() || bare.rfind("text/", 0) == 0 ||
                        bare.rfind("text;", 0) == 0 || bare == "text";
    if (!isText) {
      // An image or other data keeps its bytes.
      CopyRest(r, w);
      return false;
    }
    // Text types other than HTML, text/calendar for example, take the plain text.
    const int kind = bare.find("text/html") != std::string::npos ? kHtml : kPlain;
    // One branch is a reference and the other a temporary, so the expression yields a copy;
    // binding it to a const reference keeps it alive to the end of the scope.
    const std::string& head = haveHeader_ ? header_.For(kind) : std::string();
    std::string line, body;
    bool ended = false;
    if (encoding == core::kEncodingBase64) {
      std::string encoded;
      while (r.ReadLine(line)) {
        if (line == ".") {
          ended = true;
          break;
        }
        // The lines are joined without breaks and decoded in one go, since a Base64 group of four
        // characters may be split across two lines.
        encoded += Unstuffed(line);
      }
      // The footer is added only if the closing "." was found; a body that just stops gets the
      // header alone.
      const std::string& foot = haveFooter_ && ended ? footer_.For(kind) : std::string();
      if (head.empty() && foot.empty()) {
        // Nothing to add: the lines as they were.
        WriteEncoded(w, core::Base64Decode(encoded), core::kEncodingBase64);
      } else {
        WriteEncoded(w, head + core::Base64Decode(encoded) + foot, core::kEncodingBase64);
      }
      if (ended) {
        // line still holds the "." here, and its ending must be fetched before CopyRest moves the
        // reader on.
        w.Raw(line + LineEnd(r));
        CopyRest(r, w);
      }
      return !head.empty() || !foot.empty();
    }
    // Outside Base64 the body is not decoded: the header is written in the body's encoding first,
    // and the body lines then pass through as they are.
    WriteEncoded(w, head, encoding);
    bool inserted = !head.empty();
    while (r.ReadLine(line)) {
      // The footer goes directly before the closing ".". Without a footer that line is copied by
      // the statement below, and the loop runs on to the end of the file.
      if (line == "." && haveFooter_) {
        const std::string& foot = footer_.For(kind);
        WriteEncoded(w, foot, encoding);
        inserted = inserted || !foot.empty();
        w.Raw(line + LineEnd(r));
        CopyRest(r, w);
        break;
      }
      w.Raw(line + LineEnd(r));
    }
    return inserted;
  }

  // multipart/alternative (and multipart/mixed): the text parts take the
  // texts; in a mixed message only the first part that took one.
  bool Multipart(core::TMessageReader& r, Writer& w, const std::string& boundary, bool mixed) {
    bool insertedAny = false;
    // The part being copied.
    int kind = kOther;
    int encoding = core::kEncodingNone;
    bool takes = false;
    std::string encoded;  // a Base64 part's body lines, joined
    // Completes the part being copied, and must run before the next boundary line is written so
    // that the footer lands inside the part. A Base64 part is written here as a whole; for other
    // encodings the header went out at the part's start and only the footer is due. Clearing takes
    // makes a repeated call harmless.
    auto finish = [&] {
      if (!takes) return;
      const std::string& foot = haveFooter_ ? footer_.For(kind) : std::string();
      if (encoding == core::kEncodingBase64) {
        const std::string& head = haveHeader_ ? header_.For(kind) : std::string();
        WriteEncoded(w, head + core::Base64Decode(encoded) + foot, core::kEncodingBase64);
      } else {
        WriteEncoded(w, foot, encoding);
      }
      encoded.clear();
      takes = false;
    };
    std::string line;
    while (r.ReadLine(line)) {
      const int bk = BoundaryKind(line, boundary);
      if (bk == 0 && line != ".") {
        // Held back until finish, because the header and footer have to be joined to the decoded
        // bytes.
        if (takes && encoding == core::kEncodingBase64) encoded += Unstuffed(line);
        else w.Raw(line + LineEnd(r));
        continue;
      }
      finish();
      w.Raw(line + LineEnd(r));
      if (bk != 1) {
        // The closing boundary or the end of the message.
        kind = kOther;
        continue;
      }
      core::TMimePartHeaders part;
      std::string headers;
      core::ReadMimeHeaders(r, part, false, "", headers);
      w.Raw(headers);
      const std::string major = Lower(part.MajorType), sub = Lower(part.SubType);
      kind = kOther;
      // A part with a file name is an attachment and stays untouched. A nested multipart stays
      // kOther too, and its lines pass through because only the outer boundary is compared. So a
      // mixed message whose text sits in a nested multipart/alternative takes nothing here and is
      // tried again with separate parts.
      if (part.FileName.empty() && !(mixed && insertedAny)) {
        if (major.empty() || (major == "text" && sub == "plain")) kind = kPlain;
        else if (major == "text" && sub == "html") kind = kHtml;
      }
      encoding = EncodingOf(part.Encoding);
      const std::string& head = haveHeader_ ? header_.For(kind) : std::string();
      const std::string& foot = haveFooter_ ? footer_.For(kind) : std::string();
      // A part counts as taking the texts only if one is non-empty. In a mixed message with an
      // HTML-only pair, a first text/plain part is therefore passed over and a following text/html
      // part can still take them.
      takes = kind != kOther && (!head.empty() || !foot.empty());
      if (!takes) continue;
      insertedAny = true;
      if (encoding != core::kEncodingBase64) WriteEncoded(w, head, encoding);
    }
    // For a message that stops without a boundary or "." after its last part.
    finish();
    return insertedAny;
  }

  PairTexts header_, footer_;
  bool haveHeader_, haveFooter_;
};

// One attempt; the new file's name, "" when nothing was made.
std::string InsertOnce(const std::string& messageFile, const TextPair& header,
                       const TextPair& footer, bool noMixed, TSMTPConnection* context,
                       bool& inserted, bool& mixed) {
  TempOutput out;
  if (!out.ok()) return std::string();
  Inserter ins(header, footer, context);
  const InsertResult res = ins.Run(messageFile, noMixed, out);
  inserted = res.inserted;
  // The output was not kept in this case, so its destructor removes the file.
  if (!res.written) return std::string();
  // A mixed message that took nothing still returns its file name: together with inserted == false
  // this tells InsertHeaderFooter to try again.
  mixed = res.mixed;
  // Nothing taken: the message stays as it is (unless it is tried again).
  if (!inserted && !mixed) {
    // Run has already kept the file, so the destructor would leave it behind.
    platform::DeleteFile(out.name());
    return std::string();
  }
  return out.name();
}

}  // namespace

// "a.txt;a.htm" fills both slots. The first name of each kind wins: in "a.txt;b.txt" the second is
// ignored. A name counts as HTML if ".htm" occurs anywhere in it, in any case.
TextPair ParseTextPair(const std::string& pair) {
  TextPair p;
  core::TStringList items;
  core::SplitString(pair, ';', items, true);
  for (const std::string& item : items) {
    if (item.empty()) continue;
    const bool html = ContainsNoCase(item, ".htm");
    std::string& slot = html ? p.html : p.plain;
    if (!slot.empty()) continue;
    // The folder and the name are joined as they are, so ConfigFolder() has to end in a separator.
    slot = core::IsAbsolutePath(item) ? item : store::ConfigFolder() + item;
  }
  return p;
}

// Appends to out without clearing it, and leaves it unchanged when the file cannot be read. The
// lines come out dot-stuffed, ready for a message body.
bool CopyTextFile(const std::string& fileName, std::string& out, TSMTPConnection* context,
                  int encoding) {
  std::string text;
  if (!ReadTextLines(fileName, context, text)) return false;
  for (const std::string& line : core::EncodeBodyLines(encoding, text)) {
    if (!line.empty() && line.front() == '.') out += '.';
    out += line;
    out += "\r\n";
  }
  return true;
}

void InsertHeaderFooter(const std::string& messageFile, const std::string& headerPair,
                        const std::string& footerPair, std::string& newFile, bool noMixed,
                        bool deleteOld, TSMTPConnection* context) {
  // newFile names a usable message on every return: the original unless a complete new copy was
  // made. A caller that passes deleteOld as false has to compare the two names to know whether
  // there is a second file to remove.
  newFile = messageFile;
  const TextPair header = ParseTextPair(headerPair), footer = ParseTextPair(footerPair);
  if (header.empty() && footer.empty()) return;
  bool inserted = false, mixed = false;
  std::string made = InsertOnce(messageFile, header, footer, noMixed, context, inserted, mixed);
  if (!made.empty() && mixed && !inserted) {
    // No text part of the mixed message took the texts: parts of their own.
    bool again = false, unused = false;
    const std::string second = InsertOnce(messageFile, header, footer, true, context, again, unused);
    // The first copy holds no insertion and is dropped whether or not the second attempt
    // succeeded. If that one made nothing, the original message stays.
    platform::DeleteFile(made);
    made = second;
  }
  if (made.empty()) return;
  // Done last, when the replacement is known to be complete.
  if (deleteOld) platform::DeleteFile(messageFile);
  newFile = made;
}

void ApplyMessageTags(const std::string& recipient, const std::string& sender,
                      const std::string& messageFile, TSMTPConnection* context,
                      std::string& newFile) {
  newFile = messageFile;
  const std::string config = store::ConfigFolder();
  std::string domain = core::GetAddressDomain(recipient);
  // A recipient without a domain is treated as belonging to the first domain of the configuration.
  if (domain.empty()) domain = Lower(store::GetDomainNameByIndex(0));
  std::string file = config + domain + "\\tags.dat";
  // The domain comes from an address and becomes a folder name, so one with a path separator, a
  // colon or a parent reference is refused. That case, like a domain without its own file, uses
  // the general tags.dat.
  if (domain.empty() || platform::HasParentReference(domain) ||
      domain.find_first_of("\\/:") != std::string::npos || !platform::IsFile(file))
    file = config + "tags.dat";
  std::string text;
  if (!platform::TryReadWholeFile(file, text)) return;
  std::array<std::string, 5> lines;
  size_t n = 0, start = 0;
  while (n < lines.size() && start <= text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    std::string line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines[n++] = core::Trim(core::StripComments(line));
    start = lf + 1;
  }
  const int flags = core::IsNumberString(lines[4]) ? core::StrToNum(lines[4]) : 0;
  std::string header, footer;
  if (flags == 0) {
    header = lines[2];
    footer = lines[3];
  } else {
    std::string senderDomain = core::GetAddressDomain(sender);
    if (senderDomain.empty()) senderDomain = store::GetDomainNameByIndex(0);
    const bool local = store::IsLocalDomain(senderDomain);
    // Bit 1 selects local senders and bit 4 the others. Flags 5 thus tags both, while flags 1
    // leaves a message from a sender outside the local domains unchanged.
    if ((local && (flags & 1)) || (!local && (flags & 4))) {
      header = lines[0];
      footer = lines[1];
    }
  }
  if (header.empty() && footer.empty()) return;
  InsertHeaderFooter(messageFile, header, footer, newFile, false, false, context);
}

// Writes each line with CR LF and makes sure a single "." line ends the file. On failure the
// message file and c.MessageFile are left as they were.
bool FixLineEnds(TSMTPConnection& c) {
  TempOutput out;
  if (!out.ok()) return false;
  core::TMessageReader r;
  if (!r.Open(c.MessageFile)) return false;
  Writer w(out.file());
  std::string line, pending;
  bool havePending = false;
  while (r.ReadLine(line)) {
    std::erase(line, '\r');
    // Lines are written one step late, because only the next read shows whether a "." was the last
    // line. The lines "a", ".", "b" become "a", "..", "b", "."; with "a", "." the final one is
    // kept and none is added. An empty file becomes a single ".".
    if (havePending) w.Line(pending == "." ? ".." : pending);
    pending = std::move(line);
    havePending = true;
  }
  if (r.Failed()) return false;
  if (havePending) w.Line(pending);
  if (!havePending || pending != ".") w.Line(".");
  if (!out.Keep(w)) return false;
  // The old name is needed for the deletion, so it goes before c.MessageFile is overwritten.
  platform::DeleteFile(c.MessageFile);
  c.MessageFile = out.name();
  return true;
}

// True means a defect selected by flags was found. False also covers a file that could not be
// opened or read.
bool CheckMessageFileDefects(const std::string& messageFile, uint32_t flags) {
  if (flags == 0) return false;
  platform::File f;
  if (!f.TryOpen(messageFile, platform::OpenMode::Read)) return false;
  constexpr size_t kBlock = 2048;
  char buf[kBlock];
  // Running totals over the whole file: line ends are judged by comparing the two counts, not by
  // pairing each CR with its LF.
  uint64_t cr = 0, lf = 0;
  // The last five bytes read, the latest in the low byte.
  uint64_t window = 0;
  constexpr uint64_t kEndBytes = 0x0D0A2E0D0AULL;  // CR LF "." CR LF
  constexpr uint64_t kMask = 0xFFFFFFFFFFULL;
  uint64_t total = 0;
  bool endSeen = false;  // the sequence ended at the last byte read
  for (;;) {
    size_t got = 0;
    if (!f.TryRead(buf, sizeof buf, got)) return false;
    if (got == 0) break;
    for (size_t i = 0; i < got; ++i) {
      const unsigned char ch = static_cast<unsigned char>(buf[i]);
      // Tested before the current byte enters the window: an end sequence at the very end of the
      // file is normal, and one more byte after it makes it early.
      if ((flags & kDefectEarlyEnd) && endSeen) return true;  // something followed it
      if (ch == '\r') ++cr;
      else if (ch == '\n') ++lf;
      else if (ch == 26 && (flags & kDefectEofMark)) return true;
      else if (ch == 0 && (flags & kDefectZeroByte)) return true;
      window = ((window << 8) | ch) & kMask;
      ++total;
      endSeen = total >= 5 && window == kEndBytes;
    }
    if ((flags & kDefectLineEnds) && cr != lf) {
      // A block may end between CR and LF, leaving cr one ahead although nothing is wrong. Any
      // other difference is a defect at once.
      const bool crAtEnd = buf[got - 1] == '\r';
      if (!crAtEnd) return true;
      // A CR at the block's end: judged with the next block (or at the end).
      char probe;
      size_t more = 0;
      uint64_t at = 0;
      if (!f.TryPosition(at) || !f.TryReadAt(at, &probe, 1, more)) return false;
      // The CR is the last byte of the file, so no LF can follow.
      if (more == 0) return true;
    }
  }
  return false;
}

// Builds a new message from a template and a body, delivers it and deletes its file. deliveryMode
// 0 sends mail, 1 stores an instant message, 2 does both. With a context, the subject, addresses
// and body are expanded from the calling message; without one, the body is expanded from the new
// message. Returns false if writing or any requested delivery failed.
bool SendTemplateMessage(TSMTPConnection* context, std::string from, std::string to,
                         bool nullSender, int deliveryMode, bool textIsFile,
                         const std::string& text, std::string subject) {
  // Values expanded from the message never carry a line break into the
  // envelope (the header lines fold theirs when written).
  auto envelope = [](std::string s) {
    std::erase_if(s, [](char ch) { return ch == '\r' || ch == '\n' || ch == '\0'; });
    return core::Trim(s);
  };
  std::unique_ptr<TemplateContext> calling;
  if (context) {
    calling = std::make_unique<TemplateContext>(*context);
    subject = core::ExpandVariables(*calling, subject);
    from = core::ExpandVariables(*calling, from);
    to = core::ExpandVariables(*calling, to);
  }
  from = envelope(from);
  to = envelope(to);

  TSMTPConnection n;
  n.Depth = context ? context->Depth : 0;
  SetMessageId(n, context && !context->MessageId.empty() ? context->MessageId : MakeMessageId());
  n.Sender = nullSender ? "<>" : from;
  TempOutput out;
  if (!out.ok()) {
    LogDelivery("Template message to " + to + " not sent: no temp file");
    return false;
  }
  n.MessageFile = out.name();
  TemplateContext created(n);
  // The cast gives both branches the same base type, so vars refers to the object itself and not
  // to a sliced copy.
  const core::TemplateMessage& vars = calling ? static_cast<const core::TemplateMessage&>(*calling)
                                              : created;
  Writer w(out.file());
  auto notWritten = [&] {
    LogDelivery("Template message to " + to + " not sent: the message could not be written");
    return false;
  };
  {
    // Copies, because the template may change them; a recipient it leaves in headTo replaces the
    // envelope recipient below.
    std::string headFrom = from, headTo = to, headSubject = subject;
    // The filter files that name these texts are the administrator's own.
    if (!core::CreateMessageFromTemplate(&created, text, &vars, out.file(), headFrom, headTo,
                                         headSubject, nullptr, true))
      return notWritten();
    if (!headTo.empty()) to = envelope(headTo);
    // Ends the header block. It is buffered only now, after the template code has written directly
    // into the file.
    w.Line("");
    std::string body;
    if (textIsFile) {
      // A text file that cannot be opened gives an empty body.
      platform::File f;
      if (f.Open(text, platform::OpenMode::Read) && !f.TryReadRest(body)) return notWritten();
    } else {
      body = text;
    }
    for (std::string_view raw : core::SplitLines(body)) {
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      // Lines of a text file keep their indentation; those of a text passed in are trimmed.
      const std::string line = textIsFile ? std::string(raw) : core::Trim(raw);
      bool keep = true;
      // an included Base64 file is written straight into the file
      if (!w.Flush()) return notWritten();
      platform::FsResult written;
      const std::string expanded =
          core::ExpandVariablesCore(vars, line, keep, &out.file(), {}, &written);
      if (!written) return notWritten();
      if (!keep) continue;
      // Every line is stuffed as written, also the lines of an inserted
      // value, so no value ends the message early.
      for (std::string_view l : core::SplitLines(expanded)) {
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        w.StuffedLine(l);
      }
    }
    w.Line("");
    // Written with Line on purpose: StuffedLine would double it and the message would have no end.
    w.Line(".");
  }
  if (!out.Keep(w)) return notWritten();
  n.MessageSize = std::max<int64_t>(0, platform::FileSize(n.MessageFile));
  bool ok = true;
  if (deliveryMode == 1 || deliveryMode == 2) {
    if (Hooks().storeAsInstantMessage) {
      ok = Hooks().storeAsInstantMessage(n, to, "", false);
    } else {
      LogDelivery("Instant message to " + to + " not stored (no instant-message handler)");
      ok = false;
    }
  }
  // The delivery call stands before "&& ok" so that mode 2 still sends the mail when storing the
  // instant message failed.
  if (deliveryMode == 0 || deliveryMode == 2) ok = DeliverMessageToRecipients(n, to, true) && ok;
  // Keep has disabled the automatic removal, so the file is deleted here once both deliveries are
  // done with it.
  platform::DeleteFile(n.MessageFile);
  ClearMessageContext(n, true);
  return ok;
}

// The first matching line wins. Lines read "pattern=target;flags;host". For "@old=new;0;relay:26"
// and the address Info@old, the pattern becomes "old" and is compared with the domain, the target
// becomes "info@new", and the result is "@relay#26:info@new". With no match, address is unchanged
// and false is returned.
bool ApplyRoutingTable(std::string& address, const std::string& tableFile, bool& marked) {
  if (core::Trim(address).empty()) return false;
  std::string table;
  if (!platform::TryReadWholeFile(tableFile, table)) return false;
  const std::string bare = core::NormalizeAddress(address, true);
  const std::string alias = core::GetAddressLocalPart(bare);
  const std::string domain = core::GetAddressDomain(bare);
  int accountKnown = -1;  // looked up once, when a line asks
  for (std::string_view raw : core::SplitLines(table)) {
    const std::string line = core::Trim(core::StripComments(raw));
    if (line.find('=') == std::string::npos) continue;
    const std::string rule = core::Trim(core::ExtractField(line, 0, ';'));
    const int flags = [&] {
      const std::string f = core::Trim(core::ExtractField(line, 1, ';'));
      return core::IsNumberString(f) ? core::StrToNum(f) : 0;
    }();
    const std::string host = core::Trim(core::ExtractField(line, 2, ';'));
    const size_t eq = rule.find('=');
    std::string pattern = core::Trim(rule.substr(0, eq));
    const std::string target = core::Trim(rule.substr(eq + 1));
    std::string candidate = bare;
    if (!pattern.empty() && pattern[0] == '@') pattern.erase(0, 1);
    // A pattern without "@" is compared with the domain alone, one with "@" inside with the whole
    // address.
    if (pattern.find('@') == std::string::npos && candidate.find('@') != std::string::npos)
      candidate = domain;
    if (!core::MatchWildcard(Lower(candidate), Lower(pattern))) continue;
    // Bit 1 limits the line to addresses that have an account; otherwise the search goes on with
    // the next line.
    if (flags & 1) {
      if (accountKnown < 0) accountKnown = store::AccountExists(bare) ? 1 : 0;
      if (accountKnown == 0) continue;
    }
    // marked is only ever set here, never cleared, so the caller has to initialise it.
    if (flags & 2) marked = true;
    std::string result = target;
    if (!result.empty() && result[0] == '@' && result.find("%%") == std::string::npos)
      result.erase(0, 1);
    // A target without "@" is a domain, and the account part of the address is put before it in
    // lower case.
    if (result.find('@') == std::string::npos) result = Lower(alias) + "@" + result;
    core::ReplaceSubstring(result, "%%alias%%", alias, false, true);
    core::ReplaceSubstring(result, "%%domain%%", domain, false, true);
    if (!host.empty()) {
      std::string h = host;
      // In the route form the ":" separates host and address, so the one before a port is written
      // as "#".
      std::replace(h.begin(), h.end(), ':', '#');
      result = "@" + h + ":" + result;
    }
    address = result;
    return true;
  }
  return false;
}

}  // namespace delivery
