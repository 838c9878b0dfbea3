// SpamAssassin-format rule evaluation: see saeval.h.
#include "antispam/saeval.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "antispam/domainkeys.h"
#include "antispam/regex.h"
#include "antispam/saresult.h"
#include "antispam/sauri.h"
#include "antispam/spf.h"
#include "core/address.h"
#include "core/codecs.h"
#include "core/dns.h"
#include "core/hosts.h"
#include "core/mime.h"
#include "core/sockets.h"
#include "core/strings.h"
#include "core/xml.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/fs.h"

namespace antispam {

namespace {

// Accepts an IPv4 or IPv6 address, the latter with or without the "IPv6:" tag that mail servers
// write inside brackets; only the two listed spellings of the tag are taken off. The copy into a
// string is needed because inet_pton reads a zero-terminated text.
bool IsValidAddress(std::string_view text) {
  std::string ip(text);
  if (ip.rfind("IPv6:", 0) == 0 || ip.rfind("ipv6:", 0) == 0) ip = ip.substr(5);
  // Sixteen bytes hold the larger of the two results, an IPv6 address; the bytes themselves are
  // not used, only whether the parse succeeded.
  unsigned char buf[16];
  return inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

// The bracketed address of the topmost Received header, when valid.
std::string ReceivedClientIP(const std::string& lowerBlock, const std::string& block) {
  // The position is found in the lower-case copy but applied to the original, so both blocks must
  // have the same length. The LF that LoadSAMessage puts before the first header lets this search
  // find a Received header on the very first line too.
  size_t p = lowerBlock.find("\nreceived:");
  if (p == std::string::npos) return {};
  // the header with its continuation lines
  size_t end = p + 1;
  while (true) {
    end = block.find('\n', end);
    if (end == std::string::npos) { end = block.size(); break; }
    if (end + 1 < block.size() && (block[end + 1] == ' ' || block[end + 1] == '\t')) {
      ++end;
      continue;
    }
    break;
  }
  std::string_view h = std::string_view(block).substr(p, end - p);
  size_t open = h.find('[');
  while (open != std::string_view::npos) {
    size_t close = h.find(']', open);
    if (close == std::string_view::npos) break;
    std::string_view ip = h.substr(open + 1, close - open - 1);
    // Brackets that hold something other than an address, such as "[unknown]", are passed over and
    // the search goes on after their closing bracket, still within this one header.
    if (IsValidAddress(ip)) {
      std::string out(ip);
      if (out.size() > 5 && (out.rfind("IPv6:", 0) == 0 || out.rfind("ipv6:", 0) == 0))
        out = out.substr(5);
      return out;
    }
    open = h.find('[', close);
  }
  return {};
}

// Reads the raw text of the message: header lines, the empty line, and the
// body up to `limit` bytes.
// False after a read error.
bool ReadFullText(const std::string& fileName, size_t limit, std::string& out) {
  core::TMessageReader r;
  // A file that cannot be opened answers true and leaves the output as it was; false is kept for
  // an error during reading.
  if (!r.Open(fileName)) return true;
  std::string line;
  bool inBody = false;
  size_t bodyBytes = 0;
  while (r.ReadLine(line)) {
    if (inBody) {
      // This check comes before the subtraction below, which would wrap around otherwise: the
      // count includes two bytes per line end and can pass the limit. With a limit of 10, a
      // 12-byte line is cut to 10 and counted as 12, and the next round stops here.
      if (bodyBytes >= limit) break;
      if (line.size() > limit - bodyBytes) line.resize(limit - bodyBytes);
      bodyBytes += line.size() + 2;
    } else if (line.empty()) {
      // The empty line is still written out below but does not count against the body limit.
      inBody = true;
    }
    out += line;
    out += "\r\n";
  }
  return !r.Failed();
}

std::string WithoutCR(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

constexpr size_t kBodyLineMax = 2048;

// The HTML renderer's output, built piece by piece: text runs and the
// blanks tags insert. A tag's blank drops one trailing space of the text
// before it; text after a tag's blank drops its leading space.
class HtmlText {
 public:
  void Text(std::string_view raw) {
    // Decoding comes before the blanks are collapsed, so a blank that an entity stands for is
    // treated like one typed in the text.
    std::string t = core::XMLDecode(std::string(raw), true);
    std::string c;
    c.reserve(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
      // The two bytes are the UTF-8 form of the character. Each such pair gives a space of its
      // own, so unlike ordinary blanks a row of them is not collapsed.
      if (static_cast<unsigned char>(t[i]) == 0xc2 && i + 1 < t.size() &&
          static_cast<unsigned char>(t[i + 1]) == 0xa0) {  // a no-break space
        c += ' ';
        ++i;
      } else if (IsHtmlBlank(t[i])) {
        c += ' ';
        while (i + 1 < t.size() && IsHtmlBlank(t[i + 1])) ++i;
      } else {
        c += t[i];
      }
    }
    // Dropping one character is enough, because a run of ordinary blanks has already become a
    // single space.
    if (lastWasBlank_ && !c.empty() && c[0] == ' ') c.erase(0, 1);
    out_ += c;
    // This is cleared even when the text shrank to nothing. In "x</li> <li>" the lone space
    // vanishes, the next tag then takes back the space of the first one and adds its own, and the
    // output holds one space after the x.
    lastWasBlank_ = false;
    hasText_ = true;
  }
  void Blank(std::string_view blank) {
    // Two tags in direct succession both keep their blanks, since the flag is still set and
    // nothing is taken back. Before any text has been added there is nothing to trim either.
    if (hasText_ && !lastWasBlank_ && !out_.empty() && out_.back() == ' ') out_.pop_back();
    out_ += blank;
    lastWasBlank_ = true;
  }
  std::string Take() { return std::move(out_); }

 private:
  static bool IsHtmlBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\x0b';
  }
  std::string out_;
  bool lastWasBlank_ = false;
  bool hasText_ = false;
};

// The blank an element's start or end tag puts into the rendered text: a
// line end (br, div), a space (cells, list and definition items, headings,
// embed) or a blank line (paragraphs, rules, quotes, preformatted text,
// the title); "" for the others.
std::string_view HtmlTagBlank(const std::string& name) {
  // The name must come in lower case and without a slash. The caller asks for start and end tags
  // alike, so a paragraph puts a blank line both before and after its text.
  if (name == "br" || name == "div") return "\n";
  static constexpr std::string_view kSpace[] = {"li", "th", "td", "dt", "dd", "embed",
                                                "h1", "h2", "h3", "h4", "h5", "h6"};
  static constexpr std::string_view kLine[] = {"p", "hr", "blockquote", "pre", "listing",
                                               "plaintext", "xmp", "title"};
  for (auto n : kSpace)
    if (name == n) return " ";
  for (auto n : kLine)
    if (name == n) return "\n\n";
  return {};
}

// HTML as body tests read it: the text of the document, each run of blanks
// one space, with the blanks of HtmlTagBlank; inline elements add nothing
// (so "<b>x</b>y" reads "xy"); scripts, styles, comments, declarations
// and processing instructions are left out; entities decoded.
std::string RenderHtmlForBody(std::string_view html) {
  HtmlText out;
  std::string text;
  // Text is gathered across inline tags and handed over only when a tag with a blank arrives, so
  // blanks on both sides of an inline tag collapse together: "a <b> b" reads "a b". Empty text
  // must not be passed on, because HtmlText would then forget that a tag's blank came last.
  auto flush = [&]() {
    if (!text.empty()) out.Text(text);
    text.clear();
  };
  size_t i = 0;
  while (i < html.size()) {
    if (html[i] != '<') {
      text += html[i++];
      continue;
    }
    if (html.compare(i, 4, "<!--") == 0) {
      size_t end = html.find("-->", i + 4);
      // A comment that is never closed takes the rest of the document with it.
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    size_t end = html.find('>', i);
    // A "<" with no ">" anywhere after it cannot begin a tag, so the remainder is kept as text.
    if (end == std::string_view::npos) {
      text += html.substr(i);
      break;
    }
    if (i + 1 < html.size() && (html[i + 1] == '!' || html[i + 1] == '?')) {
      i = end + 1;
      continue;
    }
    std::string_view tag = html.substr(i + 1, end - i - 1);
    bool closing = !tag.empty() && tag[0] == '/';
    if (closing) tag.remove_prefix(1);
    size_t n = 0;
    while (n < tag.size() && ((tag[n] >= 'a' && tag[n] <= 'z') || (tag[n] >= 'A' && tag[n] <= 'Z') ||
                              (tag[n] >= '0' && tag[n] <= '9')))
      ++n;
    // Only the "<" is taken as text and the scan goes on with the next character, so "a < b" keeps
    // all its characters and a real tag later on is still recognised.
    if (n == 0) {  // not a tag
      text += html[i++];
      continue;
    }
    std::string name = platform::AnsiLowerCase(tag.substr(0, n));
    i = end + 1;
    if (!closing && (name == "script" || name == "style")) {
      // up to the closing tag, any case
      const std::string close = "</" + name;
      size_t k = i;
      // Each "<" is compared with the closing tag in lower case; the slice is shorter near the end
      // of the text and then simply differs. The scan stops at the closing tag, which the main
      // loop reads as an ordinary tag without a blank. A script that is never closed swallows the
      // rest.
      while ((k = html.find('<', k)) != std::string_view::npos &&
             platform::AnsiLowerCase(html.substr(k, close.size())) != close)
        ++k;
      i = k == std::string_view::npos ? html.size() : k;
      continue;
    }
    std::string_view blank = HtmlTagBlank(name);
    if (blank.empty()) continue;
    flush();
    out.Blank(blank);
  }
  flush();
  return out.Take();
}

// The text after the paragraph rule: a run of blanks holding two line
// ends becomes one line end, the blanks before its first and after its
// last line end one space each; any other run of blanks one space.
std::string ParagraphText(const std::string& text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::string flat;
  flat.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!blank(text[i])) {
      flat += text[i++];
      continue;
    }
    size_t j = i;
    // The run spans i up to j. The first and last LF in it are remembered so that the blanks
    // outside them can be told from those between them, which are dropped.
    size_t first = std::string::npos, last = std::string::npos, newlines = 0;
    for (; j < text.size() && blank(text[j]); ++j) {
      if (text[j] != '\n') continue;
      if (first == std::string::npos) first = j;
      last = j;
      ++newlines;
    }
    // For example "a\nb" becomes "a b". In "a \n \n b" the run starts at 1, the line ends are at 2
    // and 4 and the run stops at 6, so a space, one LF and a space are written: "a \n b".
    if (newlines < 2) {
      flat += ' ';
    } else {
      if (first > i) flat += ' ';
      flat += '\n';
      if (last + 1 < j) flat += ' ';
    }
    i = j;
  }
  return flat;
}

// The body as body tests see it: the Subject line, then the text after
// the paragraph rule, split after each LF and cut at kBodyLineMax, at a
// space where there is one.
std::vector<std::string> BodyLines(const std::string& subjectLine, const std::string& text) {
  // The Subject line has to end in LF, or it would run into the first line of the text. It does
  // not go through the paragraph rule, so that LF survives and the Subject begins the list, which
  // the tests that skip the Subject rely on.
  std::string all = subjectLine + ParagraphText(text);
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t eol = all.find('\n', pos);
    size_t end = eol == std::string::npos ? all.size() : eol + 1;
    std::string line = all.substr(pos, end - pos);
    while (line.size() > kBodyLineMax) {
      // The search may find a space at index 2048 itself, so a piece can be 2049 bytes long
      // including that space. The cut is at least 1 in either case, so each round shortens the
      // line and the loop ends.
      size_t sp = line.rfind(' ', kBodyLineMax);
      size_t cut = sp == std::string::npos ? kBodyLineMax : sp + 1;
      out.push_back(line.substr(0, cut));
      line.erase(0, cut);
    }
    out.push_back(std::move(line));
    pos = end;
  }
  return out;
}

// One text part of the message, decoded (transfer encoding only).
struct TextPart {
  bool isText = true;  // false: a part of another type (it holds no text)
  bool html = false;
  std::string text;
};

// A header of an entity's header lines (LF-ended), unfolded; "" when none.
std::string EntityHeader(std::string_view head, std::string_view lowerName) {
  // The name must be passed in lower case and without its colon. The positions come from the
  // lower-case copy and are used on the original text, which keeps the value's own case, as a
  // boundary needs.
  std::string lower = platform::AnsiLowerCase(head);
  std::string key = std::string(lowerName) + ":";
  size_t p = 0;
  // A header on the first line has no LF before it, so it is tested apart from the search for the
  // others. Only the first header of the name is read.
  if (lower.rfind(key, 0) != 0) {
    p = lower.find("\n" + key);
    if (p == std::string::npos) return {};
    ++p;
  }
  size_t start = p + key.size();
  size_t end = head.find('\n', start);
  while (end != std::string_view::npos && end + 1 < head.size() &&
         (head[end + 1] == ' ' || head[end + 1] == '\t'))
    end = head.find('\n', end + 1);
  std::string v(head.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                  : end - start));
  // Only the line end and tabs change; blanks after a fold stay, so "a;\n b" reads "a;" followed
  // by two spaces and "b".
  for (char& c : v)
    if (c == '\n' || c == '\t') c = ' ';
  return core::Trim(v);
}

// Bounds the recursion of CollectTextParts over nested multiparts and attached messages.
// Containers met at this depth are left out whole, without a placeholder part.
constexpr int kMaxPartDepth = 20;

// Every leaf part of a MIME entity (LF line ends) in order, the text of
// text parts whatever their disposition or file name, attached messages
// included; multipart preambles and epilogues are left out. Each text is cut at `limit` bytes
// (0: whole).
void CollectTextParts(std::string_view entity, size_t limit, int depth,
                      std::vector<TextPart>& out, std::string_view defaultType = "text/plain") {
  std::string_view head, body;
  // An entity that starts with an empty line has no headers at all; its type then comes from the
  // default the caller gave. Otherwise the first empty line divides headers from body, and without
  // one everything is headers.
  if (!entity.empty() && entity[0] == '\n') {
    body = entity.substr(1);
  } else {
    size_t split = entity.find("\n\n");
    head = entity.substr(0, split == std::string_view::npos ? entity.size() : split + 1);
    body = split == std::string_view::npos ? std::string_view() : entity.substr(split + 2);
  }
  const std::string ct = EntityHeader(head, "content-type");
  // Parameters after the semicolon are cut off, so "Text/HTML; charset=x" gives "text/html".
  // Without a semicolon the whole value is taken.
  std::string type = platform::AnsiLowerCase(core::Trim(std::string_view(ct).substr(0, ct.find(';'))));
  // a type without a subtype reads as plain text, and so does a multipart
  // body without a boundary or without any of its delimiter lines
  if (ct.empty()) type = defaultType;  // a digest's parts are messages
  if (type.find('/') == std::string::npos) type = "text/plain";
  std::string boundary;
  if (type.rfind("multipart/", 0) == 0) {
    // The boundary is read from the original header value, not from the lower-case type, because
    // delimiter lines are compared exactly. The delimiter must also stand at the start of a line
    // somewhere in the body.
    boundary = core::GetHeaderParam("boundary", ct, ';', true);
    if (boundary.empty() ||
        !(body.rfind("--" + boundary, 0) == 0 || body.find("\n--" + boundary) != std::string_view::npos))
      type = "text/plain";
  }
  if (type.rfind("multipart/", 0) == 0) {
    if (depth >= kMaxPartDepth) return;
    const std::string delim = "--" + boundary;
    const std::string_view partType =
        type == "multipart/digest" ? "message/rfc822" : "text/plain";
    // While the part start is unset the loop is still in the preamble, which is thereby never
    // collected.
    size_t pos = 0, partStart = std::string_view::npos;
    while (pos <= body.size()) {
      size_t eol = body.find('\n', pos);
      std::string_view line = body.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
      if (line.rfind(delim, 0) == 0) {
        std::string rest = core::Trim(line.substr(delim.size()));
        // What follows the boundary must be blank or "--". With the boundary "x" this keeps a line
        // "--xy", perhaps the delimiter of a nested multipart, from ending the part.
        if (rest.empty() || rest == "--") {
          // The LF before a delimiter belongs to the delimiter and is left off the part, hence the
          // minus one. When a delimiter directly follows another, the position equals the part
          // start; the length is then set to 0, since the subtraction would wrap around.
          if (partStart != std::string_view::npos)
            CollectTextParts(body.substr(partStart, pos > partStart ? pos - 1 - partStart : 0),
                             limit, depth + 1, out, partType);
          // The closing delimiter ends the work here, so the epilogue is not read as a part.
          if (rest == "--") return;
          partStart = eol == std::string_view::npos ? body.size() : eol + 1;
        }
      }
      if (eol == std::string_view::npos) break;
      pos = eol + 1;
    }
    // Reached when the closing delimiter is missing, as in a message cut short: what follows the
    // last delimiter still counts as a part.
    if (partStart != std::string_view::npos && partStart < body.size())
      CollectTextParts(body.substr(partStart), limit, depth + 1, out, partType);
    return;
  }
  if (type == "message/rfc822") {
    if (depth < kMaxPartDepth) CollectTextParts(body, limit, depth + 1, out);
    return;
  }
  if (type.rfind("text/", 0) != 0) {
    // The placeholder keeps the part's place in the order; LoadSAMessage begins a new line of body
    // text for it but takes no text from it.
    out.push_back({false, false, {}});
    return;
  }
  std::string cte = platform::AnsiLowerCase(EntityHeader(head, "content-transfer-encoding"));
  TextPart part;
  part.html = type == "text/html";
  if (cte == "base64") {
    part.text = WithoutCR(core::Base64Decode(body));
  } else if (cte == "quoted-printable") {
    size_t pos = 0;
    while (pos < body.size()) {
      // The decoder is given one line at a time without its LF, and nothing is added here, so the
      // line ends of the result are those the decoder itself returns.
      size_t eol = body.find('\n', pos);
      part.text += core::QuotedPrintableDecodeLines(
          body.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos));
      if (eol == std::string_view::npos) break;
      pos = eol + 1;
    }
    part.text = WithoutCR(part.text);
  } else {
    part.text = std::string(body);
  }
  // The limit applies to the decoded text of each part by itself, not to the encoded size nor to
  // the sum of all parts.
  if (limit && part.text.size() > limit) part.text.resize(limit);
  out.push_back(std::move(part));
}

// The date of a Received header: the first " [x]D Mon YYYY HH:MM:SS ZONE"
// in it; 0 when there is none.
double ReceivedDate(std::string_view v) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t i = 0; i < v.size(); ++i) {
    if (!(v[i] == ' ' || v[i] == '\t' || v[i] == '\n')) continue;
    // The second try passes over one character before the day, whatever it is; this is the
    // optional character of the pattern.
    for (size_t skip = 0; skip <= 1; ++skip) {
      size_t p = i + 1 + skip;
      size_t s = p;
      while (p < v.size() && digit(v[p])) ++p;
      if (p == s || p >= v.size() || v[p] != ' ') continue;
      // Here p stands on the space after the day, the month takes the next three characters, and p
      // + 4 has to be a space. The length check comes first so that these reads stay inside the
      // text.
      if (p + 5 > v.size() || v[p + 4] != ' ') continue;
      bool mon = true;
      for (size_t k = 1; k <= 3; ++k)
        if (v[p + k] == ' ' || v[p + k] == '\t' || v[p + k] == '\n') mon = false;
      if (!mon) continue;
      size_t q = p + 5, ys = q;
      while (q < v.size() && digit(v[q])) ++q;
      if (q == ys || q >= v.size() || v[q] != ' ') continue;
      size_t ts = ++q;
      int colons = 0;
      while (q < v.size() && (digit(v[q]) || v[q] == ':')) colons += v[q++] == ':';
      // Exactly two colons are asked for, so a time without seconds is passed over here although
      // ParseSADate itself would take it.
      if (colons != 2 || q >= v.size() || v[q] != ' ' || q == ts) continue;
      size_t zs = ++q;
      while (q < v.size() && !(v[q] == ' ' || v[q] == '\t' || v[q] == '\n')) ++q;
      if (q == zs) continue;
      // The piece runs from the day to the end of the zone, such as "5 Jan 2024 10:00:00 +0100".
      // This loop only checks the shape; ParseSADate checks the values, and when it answers 0 the
      // scan goes on to the next blank.
      double d = ParseSADate(v.substr(s, q - s));
      if (d != 0) return d;
    }
  }
  return 0;
}

// Date minus the Received date nearest to it (seconds); the last Received
// header is left out when it equals the Date exactly and others exist.
double DateShift(double dateTime, const std::vector<std::string>& received) {
  if (dateTime == 0) return 0;
  std::vector<double> diffs;
  for (const auto& r : received) {
    double t = ReceivedDate(r);
    // Dates are counted in days, so 86400 turns the difference into seconds. Rounding removes the
    // floating-point remainder, without which the comparison with 0 below could miss two equal
    // times. Received headers without a readable date are left out.
    if (t != 0) diffs.push_back(std::round((dateTime - t) * 86400.0));
  }
  if (diffs.empty()) return 0;
  if (diffs.size() > 1 && diffs.back() == 0) diffs.pop_back();
  double best = diffs[0];
  // The comparison is by distance while the sign is kept: of 7200 and -60 the answer is -60, a
  // Date one minute before that Received time. On a tie the header nearer the top of the message
  // wins.
  for (double d : diffs)
    if (std::fabs(d) < std::fabs(best)) best = d;
  return best;
}

// Every header of the name (lower-case, with the colon) in the block: each
// value from after the colon up to the end of its last continuation line,
// without line ends' CR.
std::vector<std::string> RawHeaderValues(const TSAMessageRecord& msg, const std::string& lowerName) {
  std::vector<std::string> out;
  const std::string key = "\n" + lowerName;
  const std::string& block = msg.headerBlock;
  size_t p = 0;
  while ((p = msg.lowerHeaderBlock.find(key, p)) != std::string::npos) {
    size_t start = p + key.size();
    size_t end = block.find('\n', start);
    while (end != std::string::npos && end + 1 < block.size() &&
           (block[end + 1] == ' ' || block[end + 1] == '\t'))
      end = block.find('\n', end + 1);
    if (end == std::string::npos) end = block.size();
    out.push_back(block.substr(start, end - start));
    // The search goes on from the LF that ends this value, not after it, because that LF is also
    // the start of the key for a header directly below.
    p = end;
  }
  return out;
}

// The display name of the first address of a header value: the text before
// "<" without its quotes, else the comment in parentheses; "" when none.
std::string DisplayName(const std::string& value) {
  std::string name;
  size_t lt = value.find('<');
  if (lt != std::string::npos) {
    name = core::Trim(std::string_view(value).substr(0, lt));
  } else {
    // Taking the first "(" and the last ")" keeps nested parentheses whole: "a@b (Foo (Bar))"
    // gives "Foo (Bar)".
    size_t open = value.find('('), close = value.rfind(')');
    if (open != std::string::npos && close != std::string::npos && close > open)
      name = core::Trim(std::string_view(value).substr(open + 1, close - open - 1));
  }
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
    name = name.substr(1, name.size() - 2);
  return name;
}

// ---- Eval functions ----

struct EvalCall {
  // The record is not const because tests fill its caches (headers, SPF and DomainKeys results,
  // DNS answers). The members are references, so a call must not outlive the message, test and
  // argument list it was built from.
  TSAMessageRecord& msg;
  const TSAFilter& test;
  const std::vector<std::string>& args;
  // An argument that was not given reads as "", so the eval functions need no check of the count
  // before they ask.
  std::string Arg(size_t i) const { return i < args.size() ? args[i] : std::string(); }
};
using EvalFn = bool (*)(EvalCall&);

bool HasHtml(const TSAMessageRecord& m) { return m.check.htmlParts > 0 || !m.htmlBody.empty(); }
bool HasText(const TSAMessageRecord& m) { return m.check.textParts > 0 || !m.textBody.empty(); }

bool MatchesList(TSAMessageRecord& msg, const char* header, uint8_t kind, uint8_t direction) {
  std::string value = GetSAHeader(msg, header);
  if (value.empty()) return false;
  for (const auto& e : msg.rules->settings.addressLists) {
    if (e.removed || e.listKind != kind || e.direction != direction) continue;
    if (core::MatchWildcard(value, e.address)) return true;
  }
  return false;
}

// An answer matches a sub-test: equal ignoring case, or a positive number
// sharing a bit with the answer's last number.
bool AnswerMatches(const std::string& answer, const std::string& sub) {
  if (platform::AnsiLowerCase(answer) == platform::AnsiLowerCase(sub)) return true;
  if (sub.empty() || !std::all_of(sub.begin(), sub.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  int64_t mask = core::StrToNum64(sub);
  if (mask <= 0) return false;
  size_t dot = answer.rfind('.');
  int64_t last = core::StrToNum64(dot == std::string::npos ? answer : answer.substr(dot + 1));
  return (mask & last) != 0;
}

std::string ZoneOf(std::string_view zone) {
  std::string z = core::Trim(zone);
  while (!z.empty() && z.back() == '.') z.pop_back();
  return z;
}

// Looks the names up in turn; the first with answers decides.
bool DnsListTest(TSAMessageRecord& msg, const std::vector<std::string>& names, bool txt,
                 const std::string& set, const std::string& sub) {
  core::TResolver* resolver = msg.check.resolver;
  if (!resolver) return false;
  // A name whose lookup fails or brings no answer is passed over; the first one with answers
  // settles the test, even when none of them fits the sub-test.
  for (const auto& name : names) {
    if (name.empty()) continue;
    std::vector<std::string> answers;
    if (resolver->Resolve(name, txt ? core::kDnsTXT : core::kDnsA, answers) !=
            core::DnsOutcome::kAnswers ||
        answers.empty())
      continue;
    // The answers are stored before the sub-test is looked at, so check_rbl_sub can test them
    // against other values even when this test itself does not hit.
    if (!set.empty())
      for (const auto& a : answers) msg.dnsAnswers.emplace_back(set, a);
    if (sub.empty()) return true;
    for (const auto& a : answers)
      if (AnswerMatches(a, sub)) return true;
    return false;
  }
  return false;
}

bool RblAllowed(const TSAMessageRecord& msg) {
  const auto& s = msg.rules->settings;
  return !msg.clientIP.empty() && s.dnsAvailable && !s.skipRblChecks;
}

bool ClientRbl(EvalCall& c, bool txt) {
  if (!RblAllowed(c.msg)) return false;
  std::string zone = ZoneOf(c.Arg(1));
  if (zone.empty()) return false;
  // The arguments are the set name, the zone and an optional sub-test. ZoneOf has removed the
  // zone's trailing dots, and an empty zone has already answered false, so the query name always
  // has a zone after the address.
  std::string name = core::ReverseAddress(c.msg.clientIP) + "." + zone;
  return DnsListTest(c.msg, {name}, txt, c.Arg(0), c.Arg(2));
}

bool IsIPLiteral(const std::string& host) { return !core::LooksLikeHostName(host); }

std::string HostOf(const std::string& url) {
  std::string host = core::GetURLHost(url);
  // A bracketed host is returned whole, because the colons inside it are part of the address. In
  // other hosts the first colon begins the port: "Example.com:8080" gives "example.com".
  if (!host.empty() && host[0] == '[') return host;
  size_t colon = host.find(':');
  if (colon != std::string::npos) host.erase(colon);
  return platform::AnsiLowerCase(host);
}

// URI form: one query name per URL of the list.
bool UriRbl(TSAMessageRecord& msg, const std::string& zone, bool txt, const std::string& sub,
            bool resolveHosts) {
  if (!msg.rules->settings.useSurbl || msg.clientIP.empty() || !msg.check.resolver) return false;
  // All names are built first and then handed over together, so the first listed URL with answers
  // decides. With resolveHosts set, building the names may itself cost one address lookup per URL;
  // a host that does not resolve is queried under its own name.
  std::vector<std::string> names;
  for (std::string_view line : core::SplitLines(msg.uriList)) {
    std::string url = core::Trim(line);
    if (url.empty()) continue;
    std::string host = HostOf(url);
    if (host.empty()) continue;
    std::string name;
    if (IsIPLiteral(host)) {
      name = core::ReverseAddress(host);
    } else if (resolveHosts) {
      std::vector<std::string> a;
      if (msg.check.resolver->Resolve(host, core::kDnsA, a) == core::DnsOutcome::kAnswers &&
          !a.empty())
        name = core::ReverseAddress(a[0]);
      else
        name = host;
    } else {
      name = core::GetURLDomain(url);
      size_t colon = name.find(':');
      if (colon != std::string::npos) name.erase(colon);
    }
    if (!name.empty()) names.push_back(name + "." + zone);
  }
  return DnsListTest(msg, names, txt, std::string(), sub);
}

int SpfResultOf(TSAMessageRecord& msg) {
  // A negative value means not worked out yet. The result is kept in the record, also when there
  // is no resolver, so the pass, fail and softfail tests share one evaluation per message.
  if (msg.spfResult < 0) {
    if (!msg.check.resolver) {
      msg.spfResult = kSpfTempError;
    } else {
      std::string sender = core::NormalizeAddress(msg.check.sender, true);
      msg.spfResult = CheckSPF(msg.clientIP, sender, msg.check.heloName, *msg.check.resolver);
    }
  }
  return msg.spfResult;
}

bool SpfIs(EvalCall& c, int code) {
  if (!c.msg.rules->settings.useSpf || c.msg.clientIP.empty()) return false;
  return SpfResultOf(c.msg) == code;
}

int DomainKeyResultOf(TSAMessageRecord& msg) {
  // Kept in the record like the SPF result, so the signature is verified at most once per message.
  // The raw form of the header is asked for, which leaves encoded words in it undecoded.
  if (msg.dkResult < 0) {
    bool found = false;
    std::string sig = GetSAHeader(msg, "DomainKey-Signature:raw", found);
    msg.dkResult = found ? static_cast<int>(VerifyDomainKey(msg.fileName, sig, true))
                         : static_cast<int>(kDKNoSignature);
  }
  return msg.dkResult;
}

bool DomainKeyIs(EvalCall& c, int code) {
  if (!c.msg.rules->settings.useDomainKeys) return false;
  return DomainKeyResultOf(c.msg) == code;
}

// Every Subject header of the message, each value ending LF, as the
// Subject eval functions read it.
std::string AllSubjects(TSAMessageRecord& msg) {
  bool found = false;
  return SAHeaderText(msg, "Subject", found);
}

// A Subject of two words or more, ten characters or more after any
// "Re:"-style prefixes, whose letters (there are some) are all capitals;
// never for a Subject encoded in a charset whose letters have no case.
bool SubjectIsAllCaps(TSAMessageRecord& msg) {
  std::string s = core::Trim(AllSubjects(msg));
  static constexpr std::string_view kPrefixes[] = {"re", "fwd", "fw", "aw", "antwort",
                                                   "wg", "sv", "vb", "vs", "vl"};
  // Prefixes are taken off until a round finds none, so "Re: Fwd: HELLO WORLD" is judged as "HELLO
  // WORLD", which has 11 characters and passes the length rule. The size test comes first so that
  // the character after the prefix exists.
  for (bool more = true; more;) {
    more = false;
    for (auto p : kPrefixes) {
      if (s.size() <= p.size() || s[p.size()] != ':' ||
          platform::AsciiLowerCase(s.substr(0, p.size())) != p)
        continue;
      s = core::TrimLeft(s.substr(p.size() + 1));
      more = true;
      break;
    }
  }
  if (s.find_first_of(" \t\n\r\f\v") == std::string::npos || s.size() < 10) return false;
  std::string letters;
  for (char ch : s)
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) letters += ch;
  bool found = false;
  if (RegexMatch("=\\?[-_a-z0-9]*(?:koi|jp|jis|euc|gb|big5|isoir|cp1251|windows-1251|"
                 "georgianps|pt154|tis)[-_a-z0-9]*\\?",
                 SAHeaderText(msg, "Subject:raw", found), kRegexCaseless))
    return false;
  // Only ASCII letters were gathered, so digits, punctuation and bytes above 127 neither help nor
  // prevent a hit, and a Subject without any ASCII letter does not hit.
  return !letters.empty() && letters == platform::AsciiUpperCase(letters);
}

const std::vector<std::pair<std::string_view, EvalFn>>& EvalTable() {
  // Built on first use, which the language makes safe for several threads, and only read
  // afterwards. None of the lambdas captures anything, which is what lets them convert to the
  // plain function pointer type. RunEvalTest and SAEvalKnown both search this list, so a function
  // added here is at once known and runnable.
  static const std::vector<std::pair<std::string_view, EvalFn>> table = {
      {"check_bayes",
       [](EvalCall& c) {
         if (!c.msg.check.bayesAvailable) return false;
         double p = c.msg.check.bayesProbability;
         double lo = core::StrToFloatNeutral(c.Arg(0)), hi = core::StrToFloatNeutral(c.Arg(1));
         // The range excludes its upper end, so neighbouring ranges such as 0.50 to 0.80 and 0.80
         // to 0.95 cannot both hit. An upper end of 1.0 is the exception, or a probability of
         // exactly 1 would fall into no range.
         return (lo <= p && p < hi) || (p == hi && hi == 1.0);
       }},
      {"check_for_shifted_date",
       [](EvalCall& c) {
         // the Date header against the nearest Received date, in hours;
         // "undef" leaves a side open
         auto bound = [](const std::string& a, double& v) {
           if (a.empty() || a == "undef") return false;
           v = core::StrToFloatNeutral(a) * 3600.0;
           return true;
         };
         double lo = 0, hi = 0, d = c.msg.dateShift;
         // The arguments are hours and the shift is in seconds. With "3" and "6" a shift of 14400
         // hits, as it lies from 10800 up to but not including 21600.
         return (!bound(c.Arg(0), lo) || d >= lo) && (!bound(c.Arg(1), hi) || d < hi);
       }},
      {"check_for_mime_html", [](EvalCall& c) { return HasHtml(c.msg); }},
      {"html_message", [](EvalCall& c) { return HasHtml(c.msg); }},
      {"check_for_mime_html_only",
       [](EvalCall& c) { return HasHtml(c.msg) && !HasText(c.msg); }},
      {"html_tag_exists",
       [](EvalCall& c) {
         std::string tag = c.Arg(0);
         if (tag.empty()) return false;
         const std::string& html = c.msg.htmlBody;
         // The tag is looked for as the rule writes it and in capitals. The character after it
         // must end the name, so that "<b" does not hit on "<body>".
         for (const std::string& form : {"<" + tag, "<" + platform::AsciiUpperCase(tag)}) {
           size_t p = html.find(form);
           while (p != std::string::npos) {
             size_t after = p + form.size();
             if (after < html.size() && (html[after] == ' ' || html[after] == '/' ||
                                         html[after] == '>'))
               return true;
             p = html.find(form, p + 1);
           }
         }
         return false;
       }},
      {"check_for_to_in_subject",
       [](EvalCall& c) {
         const std::string form = c.Arg(0);
         if (form == "user" || form == "address") {
           // the address, or its local part standing alone at the start or
           // end of the Subject (after "Re:"/"Fw:" and one word, or before
           // punctuation), case ignored
           std::string full = GetSAHeader(c.msg, "To:addr");
           if (full.empty()) return false;
           // Puts a backslash before everything except letters, digits and the underscore, so that
           // "a.b" becomes "a\.b" and the address is matched literally inside the pattern.
           auto quote = [](const std::string& v) {
             std::string q;
             for (char ch : v) {
               if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                     (ch >= '0' && ch <= '9') || ch == '_'))
                 q += '\\';
               q += ch;
             }
             return q;
           };
           bool found = false;
           std::string subject = SAHeaderText(c.msg, "Subject", found);
           if (form == "address")
             return RegexMatch("\\b" + quote(full) + "\\b", subject, kRegexCaseless);
           std::string to = quote(full.substr(0, full.find('@')));
           // The alternatives all begin at the start of the Subject. The one with punctuation
           // after the name turns caseless matching off: for the local part "bob", "bob, hello"
           // hits and "Bob, hello" does not. The "$" also matches just before the final LF that
           // SAHeaderText adds.
           return RegexMatch("^(?:(?:re|fw):\\s*(?:\\w+\\s+)?" + to + "$|(?-i:" + to +
                                 ")\\s*[,:;!?-](?:$|\\s)|" + to + "$|,\\s*" + to + "[,:;!?-]$)",
                             subject, kRegexCaseless);
         }
         // With any other argument, or none, this is a plain caseless search for the local part
         // anywhere in the Subject, also inside a longer word.
         std::string to = platform::AnsiLowerCase(GetSAHeader(c.msg, "To:addr"));
         size_t at = to.find('@');
         std::string local = at == std::string::npos ? to : to.substr(0, at);
         if (local.empty()) return false;
         return platform::AnsiLowerCase(AllSubjects(c.msg)).find(local) != std::string::npos;
       }},
      {"subject_is_all_caps", [](EvalCall& c) { return SubjectIsAllCaps(c.msg); }},
      {"check_illegal_chars",
       [](EvalCall& c) {
         std::string header = c.Arg(0);
         if (header.find(":raw") == std::string::npos && header != "ALL") header += ":raw";
         std::string v = GetSAHeader(c.msg, header);
         if (v.empty()) return false;
         double ratio = core::StrToFloatNeutral(c.Arg(1));
         double count = core::StrToFloatNeutral(c.Arg(2));
         size_t n = 0;
         for (unsigned char ch : v)
           if (!(ch == 9 || ch == 10 || ch == 13 || (ch >= 32 && ch <= 126))) ++n;
         // Both bounds must be reached: 5 such bytes in a value of 20 give a ratio of 0.25, which
         // passes "0.2" and "5" but not "0.3". The division is sound because an empty value has
         // already returned.
         return n >= count && static_cast<double>(n) / static_cast<double>(v.size()) >= ratio;
       }},
      {"check_for_faraway_charset_in_headers",
       [](EvalCall& c) {
         const auto& accepted = c.msg.rules->settings.acceptedCharsets;
         if (accepted.empty()) return false;
         const std::string& cs = c.msg.check.charset;
         if (std::find(accepted.begin(), accepted.end(), cs) != accepted.end()) return false;
         return !core::IsKnownCharset(cs);
       }},
      {"check_from_in_whitelist",
       [](EvalCall& c) { return MatchesList(c.msg, "From:addr", kSAWhite, kSAFromSender); }},
      {"check_from_in_blacklist",
       [](EvalCall& c) { return MatchesList(c.msg, "From:addr", kSABlack, kSAFromSender); }},
      {"check_to_in_whitelist",
       [](EvalCall& c) { return MatchesList(c.msg, "To:addr", kSAWhite, kSAToRecipient); }},
      {"check_to_in_blacklist",
       [](EvalCall& c) { return MatchesList(c.msg, "To:addr", kSABlack, kSAToRecipient); }},
      {"check_to_in_more_spam",
       [](EvalCall& c) { return MatchesList(c.msg, "To:addr", kSAMoreSpam, kSAToRecipient); }},
      {"check_to_in_all_spam",
       [](EvalCall& c) { return MatchesList(c.msg, "To:addr", kSAAllSpam, kSAToRecipient); }},
      {"check_rbl", [](EvalCall& c) { return ClientRbl(c, false); }},
      {"check_rbl_txt", [](EvalCall& c) { return ClientRbl(c, true); }},
      {"check_rbl_sub",
       [](EvalCall& c) {
         // Makes no lookup of its own; it reads the answers that check_rbl or check_rbl_txt stored
         // under the same set name. That test must therefore stand earlier in the rule order and
         // must have been run for this message.
         std::string set = c.Arg(0), sub = c.Arg(1);
         for (const auto& [s, a] : c.msg.dnsAnswers)
           if (s == set && AnswerMatches(a, sub)) return true;
         return false;
       }},
      {"check_spamcop_uri_rbl",
       [](EvalCall& c) { return UriRbl(c.msg, ZoneOf(c.Arg(0)), false, c.Arg(1), false); }},
      {"check_uridnsbl",
       [](EvalCall& c) {
         // The argument names another rule, whose definition gives the zone, then the record type,
         // then an optional sub-test, separated by spaces. Any type other than TXT means an
         // address lookup. That rule's lookup kind decides whether hosts are resolved first.
         int named = c.msg.rules->Find(c.Arg(0));
         if (named < 0) return false;
         const TSAFilter& t = c.msg.rules->tests[static_cast<size_t>(named)];
         std::vector<std::string> words;
         core::SplitToArray(t.zoneDefinition, ' ', words, true);
         if (words.empty()) return false;
         bool txt = words.size() > 1 && platform::AsciiUpperCase(words[1]) == "TXT";
         return UriRbl(c.msg, ZoneOf(words[0]), txt, words.size() > 2 ? words[2] : std::string(),
                       t.lookupKind == kSAUriDnsbl);
       }},
      {"check_for_spf_pass", [](EvalCall& c) { return SpfIs(c, kSpfPass); }},
      {"check_for_spf_fail", [](EvalCall& c) { return SpfIs(c, kSpfFail); }},
      {"check_for_spf_softfail", [](EvalCall& c) { return SpfIs(c, kSpfSoftFail); }},
      {"check_domainkeys_signed", [](EvalCall& c) { return DomainKeyIs(c, kDKBadSignature); }},
      {"check_domainkeys_verified", [](EvalCall& c) { return DomainKeyIs(c, kDKVerified); }},
      {"check_domainkeys_signsome", [](EvalCall&) { return false; }},
      {"check_domainkeys_signall", [](EvalCall&) { return false; }},
      {"check_domainkeys_testing", [](EvalCall&) { return false; }},
  };
  return table;
}

bool RunEvalTest(TSAMessageRecord& msg, const TSAFilter& t) {
  for (const auto& [name, fn] : EvalTable()) {
    if (name != t.target) continue;
    // The argument list has to be a local that outlives the call, since EvalCall only refers to
    // it.
    std::vector<std::string> args = SAEvalArguments(t.argument);
    EvalCall call{msg, t, args};
    return fn(call);
  }
  return false;
}

}  // namespace

std::vector<std::string> SAEvalArguments(std::string_view text) {
  std::vector<std::string> out;
  // Blank text means no arguments at all, whereas a trailing comma, as in "a,", gives a second
  // argument that is empty.
  if (core::Trim(text).empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string part = core::Trim(text.substr(start, comma == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : comma - start));
    // A part with a quote in it loses its first and last character, so "'bl', '3'" gives bl and 3.
    // Commas divide even inside quotes, so an argument cannot contain one.
    if (part.find('\'') != std::string::npos || part.find('"') != std::string::npos)
      part = part.size() >= 2 ? part.substr(1, part.size() - 2) : std::string();
    out.push_back(std::move(part));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool SAEvalKnown(std::string_view function) {
  for (const auto& [name, fn] : EvalTable())
    if (name == function) return true;
  return false;
}

// Answers the time in days, moved to UTC, and 0 for whatever it cannot read; callers take 0 as "no
// date". "Tue, 2 Jan 2024 10:30:00 +0100" gives 2 January 2024, 09:30.
double ParseSADate(std::string_view value) {
  std::vector<std::string> w;
  core::SplitToArray(value, ' ', w, true);
  // The weekday is optional.
  size_t i = 0;
  if (!w.empty() && !(w[0][0] >= '0' && w[0][0] <= '9')) i = 1;
  if (w.size() < i + 5) return 0;
  auto isNum = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!isNum(w[i]) || !isNum(w[i + 2])) return 0;
  int day = core::StrToNum(w[i]);
  std::string month = w[i + 1].substr(0, 3);
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
  int mon = 0;
  for (int m = 0; m < 12; ++m)
    if (platform::AnsiLowerCase(month) == kMonths[m]) mon = m + 1;
  if (mon == 0) return 0;
  int year = core::StrToNum(w[i + 2]);
  // A year of one or two digits is put between 1950 and 2049: 49 becomes 2049 and 50 becomes 1950.
  if (w[i + 2].size() <= 2) year += year < 50 ? 2000 : 1900;
  std::vector<std::string> t;
  core::SplitToArray(w[i + 3], ':', t, false);
  if (t.size() < 2 || t.size() > 3) return 0;
  for (const auto& part : t)
    if (!isNum(part)) return 0;
  const std::string& zone = w[i + 4];
  int zoneMinutes = 0;
  if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 5 && isNum(zone.substr(1))) {
    int hhmm = core::StrToNum(zone.substr(1));
    // The four digits are hours and minutes, not a plain number: "0530" gives 5 * 60 + 30 = 330
    // minutes. A zone east of UTC is positive and is subtracted at the end.
    zoneMinutes = (hhmm / 100) * 60 + hhmm % 100;
    if (zone[0] == '-') zoneMinutes = -zoneMinutes;
  } else if (platform::AnsiLowerCase(zone) != "gmt" && platform::AnsiLowerCase(zone) != "ut" && platform::AnsiLowerCase(zone) != "utc" && zone != "Z") {
    // Other zone names, such as "EST", make the whole date unreadable rather than being taken as
    // UTC.
    return 0;
  }
  platform::DateTime d, tm;
  if (!platform::TryEncodeDate(year, mon, day, d)) return 0;
  if (!platform::TryEncodeTime(core::StrToNum(t[0]), core::StrToNum(t[1]),
                               t.size() > 2 ? core::StrToNum(t[2]) : 0, 0, tm))
    return 0;
  return d + tm - zoneMinutes / 1440.0;
}

int SAScoreSet(const TSARuleSet& rules, const TSACheckData& check) {
  // The two conditions act as bits, so the answer is 0 to 3: 1 for DNS alone, 2 for Bayes alone, 3
  // for both. Test scores are looked up by this number.
  int set = rules.settings.dnsAvailable ? 1 : 0;
  if (check.bayesAvailable && rules.settings.useBayes) set += 2;
  return set;
}

std::string GetSAHeader(TSAMessageRecord& msg, const std::string& name) {
  bool found = false;
  return GetSAHeader(msg, name, found);
}

std::string GetSAHeader(TSAMessageRecord& msg, const std::string& name, bool& found) {
  if (name == "ALL") {
    found = true;
    // Drops the LF that LoadSAMessage puts in front of the block. The block must not be empty
    // here, as substr throws when its start lies past the end.
    return msg.headerBlock.substr(1);
  }
  if (name == "MESSAGEID") {
    found = !core::Trim(msg.messageIds).empty();
    return msg.messageIds;
  }
  if (name == "ToCc") {
    bool toFound = false, ccFound = false;
    std::string to = GetSAHeader(msg, "To", toFound);
    std::string cc = GetSAHeader(msg, "Cc", ccFound);
    found = toFound || ccFound;
    if (!found) return {};
    return to + "\n" + cc;
  }
  // Entries are kept under the full name with its suffix, so "From" and "From:addr" are separate.
  // The pseudo-headers above are not stored; ToCc is put together each time from its two cached
  // halves.
  auto cached = msg.headerCache.find(name);
  if (cached != msg.headerCache.end()) {
    found = cached->second.found;
    return cached->second.value;
  }
  bool wantAddr = false, wantRaw = false, wantName = false;
  std::string base = name;
  size_t colon = base.find(':');
  if (colon != std::string::npos) {
    std::string_view suffix = std::string_view(base).substr(colon);
    wantAddr = suffix.find(":addr") != std::string_view::npos;
    wantRaw = suffix.find(":raw") != std::string_view::npos;
    wantName = suffix.find(":name") != std::string_view::npos;
    base.erase(colon);
  }
  // The LF in front ties the name to the start of a line, so "To" is not found inside "Reply-To".
  // Only the first header of the name is read, unlike in SAHeaderText.
  std::string key = "\n" + platform::AnsiLowerCase(base) + ":";
  std::string value;
  found = false;
  size_t p = msg.lowerHeaderBlock.find(key);
  if (p != std::string::npos && !base.empty()) {
    found = true;
    const std::string& block = msg.headerBlock;
    size_t start = p + key.size();
    size_t eol = block.find('\n', start);
    if (eol == std::string::npos) eol = block.size();
    value = core::Trim(std::string_view(block).substr(start, eol - start));
    while (eol + 1 < block.size() && (block[eol + 1] == ' ' || block[eol + 1] == '\t')) {
      size_t next = block.find('\n', eol + 1);
      if (next == std::string::npos) next = block.size();
      std::string cont = core::Trim(std::string_view(block).substr(eol + 1, next - eol - 1));
      // Each continuation line is trimmed and joined with one space, and empty ones add nothing.
      // Encoded words are decoded only after this, so a word after a fold is read in the joined
      // value, and the address or display name is taken from the decoded text.
      if (!cont.empty()) value += (value.empty() ? "" : " ") + cont;
      eol = next;
    }
    if (!wantRaw && value.find("=?") != std::string::npos)
      value = core::DecodeMimeWords(value, false);
    if (wantAddr) value = core::NormalizeAddress(value, true, true);
    else if (wantName) value = DisplayName(value);
  }
  // A missing header is stored as well, so asking for it again costs no second search of the
  // block.
  msg.headerCache[name] = {value, found};
  return value;
}

std::string SAHeaderText(TSAMessageRecord& msg, const std::string& name, bool& found) {
  if (name == "ALL") {
    found = true;
    return msg.headerBlock.substr(1);
  }
  if (name == "ToCc" || name == "MESSAGEID") {
    bool a = false, b = false;
    std::string text = name == "ToCc" ? SAHeaderText(msg, "To", a) + SAHeaderText(msg, "Cc", b)
                                      : SAHeaderText(msg, "Message-Id", a) +
                                            SAHeaderText(msg, "Resent-Message-Id", b);
    found = a || b;
    return text;
  }
  // The same header name yields different text here (every occurrence, each ending in LF), so
  // without the extra leading byte the two functions would return each other's cached values.
  const std::string key = std::string(1, '\x01') + name;  // beside GetSAHeader's entries
  auto cached = msg.headerCache.find(key);
  if (cached != msg.headerCache.end()) {
    found = cached->second.found;
    return cached->second.value;
  }
  std::string base = name, text;
  size_t colon = base.find(':');
  std::string suffix = colon == std::string::npos ? std::string() : base.substr(colon);
  if (colon != std::string::npos) base.erase(colon);
  if (suffix.find(":addr") != std::string::npos || suffix.find(":name") != std::string::npos) {
    // The address and display name forms come from GetSAHeader and so cover the first header only,
    // without a final LF.
    text = GetSAHeader(msg, name, found);
  } else {
    bool raw = suffix.find(":raw") != std::string::npos;
    auto values = base.empty() ? std::vector<std::string>()
                               : RawHeaderValues(msg, platform::AnsiLowerCase(base) + ":");
    found = !values.empty();
    for (std::string v : values) {
      size_t first = v.find_first_not_of(" \t\n");
      v = first == std::string::npos ? std::string() : v.substr(first);
      if (!raw) {
        // unfolded: a line end with the blanks after it becomes one space
        std::string u;
        // For example "a\n\tb" becomes "a b". The raw form skips this step and keeps its line ends
        // and encoded words.
        for (size_t i = 0; i < v.size(); ++i) {
          if (v[i] == '\n') {
            while (i + 1 < v.size() && (v[i + 1] == ' ' || v[i + 1] == '\t')) ++i;
            u += ' ';
          } else {
            u += v[i];
          }
        }
        v = u.find("=?") != std::string::npos ? core::DecodeMimeWords(u, false) : u;
      }
      text += v + "\n";
    }
  }
  msg.headerCache[key] = {text, found};
  return text;
}

bool LoadSAMessage(TSAMessageRecord& msg, const std::string& fileName, const TSACheckData& check,
                   std::shared_ptr<const TSARuleSet> rules) {
  // Starting from a fresh record matters when the caller passes one that was used before: old
  // header cache entries and SPF or DomainKeys results would otherwise be taken for this
  // message's.
  msg = TSAMessageRecord();
  msg.fileName = fileName;
  msg.check = check;
  // The record holds its own share of the rule set, so the set stays alive and the same for this
  // message even if the current rules are replaced meanwhile.
  msg.rules = rules ? std::move(rules) : CurrentSARules();
  // The counters run parallel to the rule list: counter i belongs to test i. Meta references and
  // SAHitNames index by this.
  msg.hits.assign(msg.rules->tests.size(), 0);
  msg.scoreSet = SAScoreSet(*msg.rules, check);

  core::TMimePartHeaders part;
  std::string headers;
  {
    core::TMessageReader r;
    if (!r.Open(fileName)) return false;
    core::ReadMimeHeaders(r, part, false, {}, headers);
    if (r.Failed()) return false;
  }
  // the header lines without the empty line that ends them
  while (headers.size() >= 2 && headers.compare(headers.size() - 2, 2, "\r\n") == 0 &&
         (headers.size() == 2 || headers.compare(headers.size() - 4, 2, "\r\n") == 0))
    headers.erase(headers.size() - 2);
  // Every header search looks for an LF followed by the name, so the added LF makes the first
  // header findable, and removing CR leaves LF as the only line end to handle.
  msg.headerBlock = "\n" + WithoutCR(headers);
  msg.lowerHeaderBlock = platform::AnsiLowerCase(msg.headerBlock);

  if (msg.headerBlock.find("\nX-Spam-") != std::string::npos) {
    // Earlier results never reach the tests nor the written result: every
    // X-Spam- header is removed from the message file.
    std::string current = fileName;
    size_t p = 0;
    std::vector<std::string> names;
    while ((p = msg.headerBlock.find("\nX-Spam-", p)) != std::string::npos) {
      size_t colon = msg.headerBlock.find(':', p);
      if (colon == std::string::npos) break;
      std::string n = msg.headerBlock.substr(p + 1, colon - p - 1);
      // Each name is listed once, since the loop below keeps removing a header until it is no
      // longer found.
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
      p = colon;
    }
    for (const auto& n : names) {
      // RemoveMessageHeader takes one header a call
      for (int guard = 0; guard < 64; ++guard) {
        // The rounds end when the header is gone, when removal or replacing the file fails, or
        // after 64 of them, so a header that cannot be removed does not hold up the load forever.
        bool found = false;
        core::ReadHeaderValue(fileName, n + ":", found);
        if (!found) break;
        std::string out;
        if (!core::RemoveMessageHeader(fileName, n + ":", "", out) ||
            !platform::MoveFile(out, fileName, true))
          break;
      }
    }
  }

  msg.clientIP = check.clientIP.empty() ? ReceivedClientIP(msg.lowerHeaderBlock, msg.headerBlock)
                                        : check.clientIP;
  // A limit of zero or less means the whole text; the later calls take 0 in that sense.
  size_t limit = check.textLimit > 0 ? static_cast<size_t>(check.textLimit) : 0;
  std::string subtype = platform::AnsiLowerCase(part.SubType);
  std::string major = platform::AnsiLowerCase(part.MajorType);
  if (subtype != "html") {
    int li = 0;
    core::ReadMessageBody(fileName, msg.textBody, limit, li);
  }
  if (major == "multipart" || subtype == "html") {
    int li = 0;
    core::ReadMessageBody(fileName, msg.htmlBody, limit, li, "text/html");
  }
  if (limit) {
    if (msg.textBody.size() > limit) msg.textBody.resize(limit);
    if (msg.htmlBody.size() > limit) msg.htmlBody.resize(limit);
  }
  msg.textBody = WithoutCR(msg.textBody);
  msg.htmlBody = WithoutCR(msg.htmlBody);
  std::string htmlText = WithoutCR(RenderHtmlForBody(msg.htmlBody));
  msg.body = GetSAHeader(msg, "Subject") + "\n" + msg.textBody + "\n" + htmlText;
  {
    // body and raw body tests read every text part, as the rule files expect
    std::string whole;
    if (!platform::TryReadWholeFile(fileName, whole)) return false;
    std::vector<TextPart> parts;
    CollectTextParts(WithoutCR(whole), limit, 0, parts);
    // each part after the first begins a new line, also one without text
    std::string text;
    for (const auto& p : parts) {
      if (!text.empty()) text += '\n';
      if (!p.isText) continue;
      text += p.html ? RenderHtmlForBody(p.text) : p.text;
      if (!msg.rawBody.empty()) msg.rawBody += '\n';
      msg.rawBody += p.text;
    }
    // the last Subject header, as a mail reader shows one
    bool found = false;
    std::string subjectLine = SAHeaderText(msg, "Subject", found);
    // The search starts at the second last character to pass over the final LF. For "A\nB\n" it
    // finds the LF at index 1, and erasing up to it leaves "B\n".
    size_t lastStart = subjectLine.size() < 2 ? std::string::npos
                                              : subjectLine.rfind('\n', subjectLine.size() - 2);
    if (lastStart != std::string::npos) subjectLine.erase(0, lastStart + 1);
    // A message without a Subject still gets an empty first line. EvaluateSAMessage skips the
    // first entry for tests that leave out the Subject, and would lose a line of real text
    // otherwise.
    if (subjectLine.empty()) subjectLine = "\n";
    msg.bodyLines = BodyLines(subjectLine, text);
  }
  // ReadFullText knows no special meaning for 0 and would keep no body at all, so "no limit" is
  // passed as the largest size.
  if (!ReadFullText(fileName, limit ? limit : SIZE_MAX, msg.fullText)) return false;
  msg.fullText = WithoutCR(msg.fullText);
  msg.uriList = ExtractSAUris(msg.rawBody);
  msg.messageIds = core::Trim(GetSAHeader(msg, "Message-Id") + "\n" +
                              GetSAHeader(msg, "Resent-Message-Id"));
  msg.dateTime = ParseSADate(GetSAHeader(msg, "Date"));
  {
    std::vector<std::string> received = RawHeaderValues(msg, "received:");
    msg.dateShift = DateShift(msg.dateTime, received);
  }
  msg.now = platform::NowUtc();
  return true;
}

double EvaluateSAMessage(TSAMessageRecord& msg) {
  const TSARuleSet& rules = *msg.rules;
  const int set = msg.scoreSet;
  // Pass 1: every test but the meta tests.
  for (size_t i = 0; i < rules.tests.size(); ++i) {
    const TSAFilter& t = rules.tests[i];
    // A test that scores 0 in this score set is not run, which saves its matching and lookups. Its
    // counter stays 0, so a meta test that names it sees no hit.
    if (t.kind == kSAMeta || t.Score(set) == 0) continue;
    uint32_t count = 0;
    if (t.form == kSARegex) {
      const RegexPattern& p = *t.pattern;
      const uint32_t most = t.multiple ? t.maxHits : 1;
      auto run = [&](const std::string& text) -> uint32_t {
        // Empty text counts as no match even for a pattern that could match nothing; a negated
        // test then hits.
        if (text.empty()) return 0;
        if (!t.multiple) return RegexFinds(p, text) ? 1 : 0;
        return RegexCountMatches(p, text, most);
      };
      if (t.kind == kSABody) {
        bool first = true;
        for (const auto& line : msg.bodyLines) {
          if (std::exchange(first, false) && t.noSubject) continue;
          // With at most 5 hits allowed and 3 counted, 2 are left for this line. The break below
          // leaves the loop once the maximum is reached, so the rest never becomes 0 here, which
          // RegexCountMatches would read as no bound.
          uint32_t left = most == 0 ? 0 : most - count;
          if (t.multiple) {
            if (!line.empty()) count += RegexCountMatches(p, line, left);
          } else if (RegexFinds(p, line)) {
            count = 1;
          }
          if (most != 0 && count >= most) break;
        }
      } else if (t.kind == kSAHeader) {
        bool found = false;
        // a missing header reads as its [if-unset:] text, else as ""
        // (which a pattern such as /^\s*$/ matches)
        std::string text = SAHeaderText(msg, t.target, found);
        if (!found) text = t.argument;
        count = t.multiple ? RegexCountMatches(p, text, most) : (RegexFinds(p, text) ? 1 : 0);
      } else {
        count = run(t.kind == kSAUri       ? msg.uriList
                    : t.kind == kSARawBody ? msg.rawBody
                                           : msg.fullText);
      }
      // A negated test counts 1 at most, however many matches its pattern would have allowed.
      if (t.negate) count = count ? 0 : 1;
    } else if (t.form == kSAExists) {
      // at the start of a header line (or a pseudo-header such as ToCc)
      bool hit = false;
      GetSAHeader(msg, t.target, hit);
      count = hit ? 1 : 0;
    } else if (t.form == kSAEval) {
      count = RunEvalTest(msg, t) ? 1 : 0;
    }
    msg.hits[i] = count;
  }
  // Pass 2: meta tests, each after the meta tests it names; a name stands
  // for the times its test hit (a meta test's hit counts 1).
  for (int i : rules.metaOrder) {
    const TSAFilter& t = rules.tests[static_cast<size_t>(i)];
    if (t.Score(set) == 0 || !t.meta) continue;
    // Names are answered with the counts of the referenced tests, so a test that hit three times
    // enters as 3. A reference below zero and an unlisted name both read as 0 and are not errors.
    core::ExprResolver resolve = [&](std::string_view name, core::ExprValue& value) {
      for (size_t k = 0; k < t.metaNames.size(); ++k) {
        if (t.metaNames[k] != name) continue;
        int ref = t.metaRefs[k];
        value = core::ExprValue::OfInteger(
            ref >= 0 ? static_cast<int64_t>(msg.hits[static_cast<size_t>(ref)]) : 0);
        return true;
      }
      value = core::ExprValue::OfInteger(0);
      return true;
    };
    core::ExprValue result;
    core::ExprError error;
    // An expression that cannot be evaluated counts as no hit.
    bool hit = t.meta->Evaluate(resolve, result, error) && core::ExprValueHolds(result);
    msg.hits[static_cast<size_t>(i)] = hit ? 1 : 0;
  }
  // Pass 3: the total.
  double total = 0;
  msg.hitsList.clear();
  msg.hitScores.clear();
  for (size_t i = 0; i < rules.tests.size(); ++i) {
    const TSAFilter& t = rules.tests[i];
    // Unnamed tests and those whose name starts with "_" add nothing to the total or the lists;
    // their counts have already served the meta tests.
    if (!msg.hits[i] || t.name.empty() || t.name[0] == '_') continue;
    double s = t.Score(set);
    // The score is added once however often the test hit: 1.5 with three hits adds 1.5, not 4.5.
    total += s;
    if (s != 0) {
      msg.hitsList += t.name + "=" + core::FloatToStrDecimals(2, s) + "\r\n";
      msg.hitScores.emplace_back(t.name, s);
    }
  }
  if (total > 1000) total = 1000;
  const auto& trusted = rules.settings.trustedNetworks;
  // The trusted networks matter only once the message would reach the threshold together with the
  // score from elsewhere. With 5 required, a total of 4 and another 2, a trusted client brings the
  // total to 0; with another 0.5 it stays 4. The list of hits is left as it is.
  if (!trusted.empty() && total + msg.check.otherScore >= rules.settings.requiredHits &&
      !msg.clientIP.empty()) {
    for (const auto& pattern : trusted)
      if (core::MatchIPPattern(msg.clientIP, pattern)) {
        total = 0;
        break;
      }
  }
  msg.total = total;
  return total;
}

double RunSpamAssassin(std::shared_ptr<const TSARuleSet> rules, const std::string& fileName,
                       const TSACheckData& check, bool writeResult, TSAMessageRecord* keep) {
  TSAMessageRecord local;
  // When the caller passes a record, it is filled in place and can be read afterwards for the hits
  // and scores; otherwise the record ends with this call.
  TSAMessageRecord& msg = keep ? *keep : local;
  // a message that cannot be read scores 0
  if (!LoadSAMessage(msg, fileName, check, std::move(rules))) return 0;
  double total = EvaluateSAMessage(msg);
  // a failed rewrite leaves the message as it was: each replaces it only when done
  if (writeResult) ApplySpamAssassinResult(msg, total);
  return total;
}

double RunSpamAssassin(const std::string& fileName, const TSACheckData& check, bool writeResult) {
  return RunSpamAssassin(CurrentSARules(), fileName, check, writeResult);
}

std::vector<std::string> SAHitNames(const TSAMessageRecord& msg) {
  std::vector<std::string> out;
  // Unlike the hits list of the record, this includes tests whose names start with "_", since it
  // goes by the counters alone.
  for (size_t i = 0; i < msg.hits.size(); ++i)
    if (msg.hits[i]) out.push_back(msg.rules->tests[i].name);
  return out;
}

}  // namespace antispam
