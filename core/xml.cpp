// The XML layer: escaping, the element scanner, the element tree and the
// HTML helpers.
#include "core/xml.h"

#include <array>
#include <cstring>

#include "core/codecs.h"
#include "core/fileops.h"
#include "core/hosts.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/fs.h"

namespace core {

namespace {

// Limit in bytes for element names and for attribute names and values; SetText does not apply it,
// so element text may be longer.
constexpr size_t kShortText = 255;

bool HasHighByte(std::string_view s) {
  // Read as unsigned char: where char is signed, a byte of the upper half would be negative and
  // never reach 128.
  for (unsigned char c : s)
    if (c >= 128) return true;
  return false;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Case-insensitive (ASCII) test that s holds `word` at offset i.
bool HasAtNoCase(std::string_view s, size_t i, std::string_view word) {
  if (i + word.size() > s.size()) return false;
  // Only s is lowered, so word must be given in lower case, as the entries of kNamed are.
  for (size_t k = 0; k < word.size(); ++k)
    if (Lower(s[i + k]) != word[k]) return false;
  return true;
}

// The byte a numeric reference stands for. body is the text between "&#"
// and ";". False when it is not a well-formed number or is 0: the reference
// is then left as it stands.
bool NumericReferenceByte(std::string_view body, char& out) {
  if (body.empty()) return false;
  bool hex = false;
  size_t i = 0;
  if (body[0] == 'x' || body[0] == 'X') {
    hex = true;
    i = 1;
  }
  // An "x" with no digits after it is no number, so "&#x;" stays as it stands.
  if (i >= body.size()) return false;
  uint32_t v = 0;
  for (; i < body.size(); ++i) {
    int d = HexDigitValue(body[i]);
    if (d < 0 || (!hex && d > 9)) return false;
    v = v * (hex ? 16u : 10u) + static_cast<uint32_t>(d);
    if (v > 0x10FFFF) v = 0x110000;  // stays out of range, no overflow
  }
  if (v == 0) return false;
  // Values up to 255 are taken as code-page bytes directly, without a lookup. Larger ones are
  // looked up as code points: "&#8364;", the euro sign, gives byte 128, the same as "&#128;".
  if (v <= 255) {
    out = static_cast<char>(v);
  } else {
    int b = platform::CodePointToCp1252(static_cast<char32_t>(v));
    out = b < 0 ? '?' : static_cast<char>(b);
  }
  return true;
}

// Replaces the references in one left-to-right pass. With numericOnly the
// named ones are kept.
std::string DecodeReferences(std::string_view s, bool numericOnly) {
  struct Named {
    std::string_view ref;
    char ch;
  };
  static constexpr Named kNamed[] = {
      {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}};
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    i = amp;
    // A numeric reference that fails falls through to the copy of the bare "&" below, and the scan
    // goes on at the next character. A good reference further on is therefore still found: in
    // "&#zz&lt;" the first part stays and "&lt;" becomes "<".
    if (i + 1 < s.size() && s[i + 1] == '#') {
      size_t semi = s.find(';', i + 2);
      char b;
      if (semi != std::string_view::npos &&
          NumericReferenceByte(s.substr(i + 2, semi - i - 2), b)) {
        out.push_back(b);
        i = semi + 1;
        continue;
      }
    } else if (!numericOnly) {
      bool done = false;
      for (const auto& n : kNamed) {
        if (HasAtNoCase(s, i, n.ref)) {
          out.push_back(n.ch);
          i += n.ref.size();
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out.push_back('&');
    ++i;
  }
  return out;
}

// Cuts an escaped text to at most max bytes without splitting a reference
// ("&...;") or a UTF-8 sequence.
std::string CutEscaped(std::string s, size_t max) {
  if (s.size() <= max) return s;
  // The text is longer than max here, so s[cut] exists. max must be at least 1, because the search
  // for "&" starts at cut - 1.
  size_t cut = max;
  // An "&" inside the last few bytes without its ";" before the cut.
  size_t amp = s.rfind('&', cut - 1);
  // With max 255, an "&quot;" starting at 251 has its ";" at 256, so the cut moves back to 251;
  // one starting at 249 ends at 254 and is kept. npos also compares as >= cut, so an "&" with no
  // ";" at all is cut off too.
  if (amp != std::string::npos && s.find(';', amp) >= cut) cut = amp;
  // Back off continuation bytes to the start of a sequence whose bytes do
  // not all fit.
  if (cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) {
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  }
  s.resize(cut);
  return s;
}

// ParseLevel reads element names with this. It skips a tag whose first character fails the test,
// which is how "<?" and "<!" are passed over, so neither "?" nor "!" may be added here.
bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == ':' || c == '_';
}

}  // namespace

// ---- Escaping ----

std::string XMLEncode(std::string_view s, bool noUTF8) {
  // 1: a byte written as a reference; 2: a byte of the upper half.
  static constexpr auto kKind = [] {
    std::array<unsigned char, 256> t{};
    t['&'] = t['"'] = t['\''] = t['<'] = t['>'] = 1;
    for (int c = 128; c < 256; ++c) t[c] = 2;
    return t;
  }();
  // The kinds are separate bits, so one pass tells both whether references are needed and whether
  // the text must be converted.
  unsigned char seen = 0;
  for (const char c : s) seen |= kKind[static_cast<unsigned char>(c)];
  std::string out;
  if (!(seen & 1)) {
    out.assign(s);
  } else {
    out.reserve(s.size() + s.size() / 8);
    size_t run = 0;  // the start of the bytes not yet copied
    // Unchanged bytes are copied in runs. For "a<b" the "<" at 1 appends "a" and "&lt;" and moves
    // run to 2; the tail "b" is appended after the loop.
    for (size_t i = 0; i < s.size(); ++i) {
      std::string_view ref;
      switch (s[i]) {
        case '&': ref = "&amp;"; break;
        case '"': ref = "&quot;"; break;
        case '\'': ref = "&apos;"; break;
        case '<': ref = "&lt;"; break;
        case '>': ref = "&gt;"; break;
        default: continue;
      }
      out.append(s.data() + run, i - run);
      out.append(ref);
      run = i + 1;
    }
    out.append(s.data() + run, s.size() - run);
  }
  // The references are plain ASCII, so seen still describes the text after escaping, and the
  // conversion leaves them as they are.
  if (!noUTF8 && (seen & 2)) out = WideToUTF8(platform::Cp1252ToUtf16(out));
  return out;
}

std::string XMLDecode(std::string_view s, bool noUTF8) {
  // Conversion comes before decoding because numeric references produce code-page bytes, which
  // must not be read as UTF-8 afterwards. Pure ASCII is the same in both encodings and skips the
  // step.
  if (!noUTF8 && HasHighByte(s)) {
    std::string ansi = platform::Utf16ToCp1252(UTF8ToWide(s));
    return DecodeReferences(ansi, false);
  }
  return DecodeReferences(s, false);
}

// ---- Scanner ----

bool XMLLoadFile(TXMLType& x, std::string_view fileName) {
  // Emptied before anything can fail, so a failed load never leaves the previous document to be
  // searched.
  x.Data.clear();
  x.Tag.clear();
  x.Position = 0;
  if (fileName.empty()) return false;
  std::string data;
  if (!platform::ReadWholeFile(fileName, data)) return false;
  x.Data = std::move(data);
  return true;
}

bool XMLInit(TXMLType& x, std::string_view data, std::string_view tag) {
  x.Data.assign(data);
  x.Tag.assign(tag);
  x.Position = 0;
  return true;
}

bool XMLSetTag(TXMLType& x, std::string_view tag) {
  x.Tag.assign(tag);
  // A new tag starts again at the top of the document, so elements can be asked for in any order,
  // whatever was found before.
  x.Position = 0;
  return true;
}

bool XMLFindFirst(TXMLType& x, std::string_view tag, std::string& value, bool wholeElement,
                  bool decode) {
  XMLSetTag(x, tag);
  return XMLFindNext(x, value, wholeElement, decode);
}

bool XMLFindNext(TXMLType& x, std::string& value, bool wholeElement, bool decode) {
  value.clear();
  const std::string& d = x.Data;
  const std::string& tag = x.Tag;
  // Position is the 1-based place of the last hit's ">", which is the same number as the
  // zero-based index of the character after it. The search can therefore start from it unchanged.
  if (tag.empty() || x.Position < 0) return false;
  // Zero-based index of the "<" of the start tag.
  size_t i = static_cast<size_t>(x.Position);
  size_t lt = std::string::npos;
  while (true) {
    i = d.find('<', i);
    // Room for "<", the name, one more character and a closing ">".
    if (i == std::string::npos || i + tag.size() + 3 > d.size()) return false;
    if (d.compare(i + 1, tag.size(), tag) == 0) {
      // The character after the name keeps a search for "item" from stopping at "<items>". The
      // room check above guarantees that it exists.
      char c = d[i + 1 + tag.size()];
      if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>') {
        lt = i;
        break;
      }
    }
    ++i;
  }
  size_t gt = d.find('>', lt);
  if (gt == std::string::npos) return false;
  // Set before the end tag is looked for, so that after a missing end tag the next call goes on
  // behind this start tag instead of meeting it again. In "<a>1</a>" Position becomes 3 here and 8
  // once the end tag is found.
  x.Position = static_cast<int32_t>(gt + 1);
  if (d[gt - 1] == '/') {
    if (wholeElement) value = d.substr(lt, gt - lt + 1);
    return true;
  }
  // The end tag is matched exactly, with no blank allowed before its ">".
  std::string endTag = "</" + tag + ">";
  size_t et = d.find(endTag, gt + 1);
  if (et == std::string::npos) return false;
  x.Position = static_cast<int32_t>(et + endTag.size());
  if (wholeElement)
    value = d.substr(lt, et + endTag.size() - lt);
  else
    value = d.substr(gt + 1, et - gt - 1);
  if (decode && !value.empty()) value = XMLDecode(value, false);
  return true;
}

// With Tag empty XMLFindNext answers false, so the old Position does no harm; XMLInit, XMLSetTag
// and XMLLoadFile all set it back to 0.
bool XMLClear(TXMLType& x) {
  x.Data.clear();
  x.Tag.clear();
  return true;
}

bool XMLParseAttributes(std::string_view tagText, TXMLAttributes& attrs) {
  if (tagText.size() <= 2) return true;
  attrs.clear();
  char quote = 0;
  // npos means that no name is open. A blank opens one and "=" closes it, so the element's own
  // name is never taken for an attribute. In <a b="1"> the blank at 2 sets nameStart to 3 and the
  // "=" at 4 ends the name "b".
  size_t nameStart = std::string_view::npos;
  for (size_t i = 1; i + 1 < tagText.size(); ++i) {
    char c = tagText[i];
    if (quote) {
      if (c == '"' || c == '\'') quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ' ') {
      nameStart = i + 1;
    } else if (c == '=') {
      if (nameStart != std::string_view::npos && i > nameStart) {
        std::string name(tagText.substr(nameStart, i - nameStart));
        TXMLAttribute a;
        // The value is looked up by name, not at this place, so a name that occurs twice gets the
        // first one's value both times.
        XMLGetAttribute(tagText, name, a.Value);
        a.Name = std::move(name);
        attrs.push_back(std::move(a));
      }
      nameStart = std::string_view::npos;
    } else if (c == '>') {
      break;
    }
  }
  return true;
}

bool XMLGetAttribute(std::string_view tagText, std::string_view name, std::string& value) {
  value.clear();
  // The leading blank keeps a search for "id" from matching the end of "uid=".
  std::string needle = " ";
  needle.append(name);
  needle.push_back('=');
  // Confines the search to the start tag, so a caller may pass text that goes on behind it.
  size_t limit = tagText.find('>');
  size_t at = tagText.find(needle);
  if (at == std::string_view::npos || (limit != std::string_view::npos && at > limit))
    return true;
  size_t v = at + needle.size();
  // Quote characters are counted from the character after the "=", so
  // blanks before the opening quote belong to no value.
  size_t q = v;
  while (q < tagText.size() &&
         (tagText[q] == ' ' || tagText[q] == '\t' || tagText[q] == '\r' || tagText[q] == '\n'))
    ++q;
  // Blanks are skipped only when a quote follows them. Otherwise v stays right after the "=", and
  // an unquoted value with a blank in front comes out empty.
  if (q < tagText.size() && (tagText[q] == '"' || tagText[q] == '\'')) v = q;
  std::string_view raw;
  if (v < tagText.size() && (tagText[v] == '"' || tagText[v] == '\'')) {
    size_t close = tagText.find_first_of("\"'", v + 1);
    if (close == std::string_view::npos) {
      // No closing quote: the rest of the tag.
      size_t end = tagText.size();
      // Drops the tag's own ending from an unclosed value: b="x/> gives "x". The comparisons with
      // v + 1 keep the length below from going under zero.
      if (end > v + 1 && tagText[end - 1] == '>') --end;
      if (end > v + 1 && tagText[end - 1] == '/') --end;
      raw = tagText.substr(v + 1, end - v - 1);
    } else {
      raw = tagText.substr(v + 1, close - v - 1);
    }
  } else {
    size_t end = v;
    while (end < tagText.size()) {
      char c = tagText[end];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>') break;
      // A "/" ends the value only right before ">", so an unquoted path such as x/y stays whole.
      if (c == '/' && end + 1 < tagText.size() && tagText[end + 1] == '>') break;
      ++end;
    }
    raw = tagText.substr(v, end - v);
  }
  value = XMLDecode(raw, false);
  return true;
}

// ---- Element tree ----

TXMLObject::~TXMLObject() { Clear(); }

// Destroys the whole subtree, since each child's destructor clears its own children. Pointers got
// from AddChild or FindChild are invalid afterwards.
void TXMLObject::Clear() {
  Attributes.clear();
  Children.clear();
  Text.clear();
  Name.clear();
}

void TXMLObject::AddAttribute(std::string_view name, std::string_view value, bool escape) {
  name = name.substr(0, kShortText);
  // Cut before escaping and, with escape, once more after it, because references make the text
  // longer: 255 "&" grow to 1275 bytes and end as 51 whole "&amp;".
  value = value.substr(0, kShortText);
  if (value.empty()) return;
  TXMLAttribute a;
  a.Name.assign(name);
  if (escape)
    a.Value = CutEscaped(XMLEncode(value, false), kShortText);
  else
    a.Value.assign(value);
  Attributes.push_back(std::move(a));
}

TXMLObject* TXMLObject::AddChild(std::string_view name, std::string_view text, bool escape) {
  auto child = std::make_unique<TXMLObject>();
  child->Name.assign(name.substr(0, kShortText));
  if (!text.empty()) child->SetText(text, escape);
  Children.push_back(std::move(child));
  // Each child has its own allocation, so this pointer stays valid while further children are
  // added and Children reallocates.
  return Children.back().get();
}

// Text given without escape must already be in escaped form: AppendXML writes it as it is and
// GetText decodes it.
void TXMLObject::SetText(std::string_view text, bool escape) {
  if (escape)
    Text = XMLEncode(text, false);
  else
    Text.assign(text);
}

std::string TXMLObject::GetText(bool decode) const {
  return decode ? XMLDecode(Text, false) : Text;
}

TXMLObject* TXMLObject::FindChild(std::string_view name) const {
  for (const auto& c : Children)
    if (c->Name == name) return c.get();
  return nullptr;
}

std::string TXMLObject::GetChildText(std::string_view name) const {
  const TXMLObject* c = FindChild(name);
  return c ? c->GetText(true) : std::string();
}

// Lets a caller pass the result of FindChild straight in without testing it for nullptr.
std::string TXMLObject::GetChildText(const TXMLObject* obj, std::string_view name) {
  return obj ? obj->GetChildText(name) : std::string();
}

void TXMLObject::AppendXML(std::string& out, bool lineBreaks, char quote) const {
  if (Name.empty()) {
    out += Text;
    for (const auto& c : Children) c->AppendXML(out, lineBreaks, quote);
    return;
  }
  out += '<';
  out += Name;
  const std::string_view reference = quote == '\'' ? "&apos;" : "&quot;";
  for (const auto& a : Attributes) {
    out += ' ';
    out += a.Name;
    out += '=';
    out += quote;
    const std::string_view value = a.Value;
    // Matters for values stored without escape; those escaped by AddAttribute hold no raw quote.
    // With '"' as the quote, a"b is written as a&quot;b.
    for (size_t run = 0;;) {
      const size_t q = value.find(quote, run);
      if (q == std::string_view::npos) {
        out.append(value.substr(run));
        break;
      }
      out.append(value.substr(run, q - run));
      out += reference;
      run = q + 1;
    }
    out += quote;
  }
  if (!Children.empty() || !Text.empty()) {
    out += '>';
    // All text goes before the children, whatever their order was in the source: <a>x<b/>y</a> is
    // parsed to the text "xy" and written as <a>xy<b/></a>.
    out += Text;
    for (const auto& c : Children) c->AppendXML(out, lineBreaks, quote);
    out += "</";
    out += Name;
    out += '>';
  } else {
    out += "/>";
  }
  if (lineBreaks) out += "\r\n";
}

namespace {
// About the length GetXML writes (references for quotes in values aside).
size_t XMLSizeHint(const TXMLObject& x, bool lineBreaks) {
  // The 5 counts "<", ">", "</" and ">"; the 4 per attribute below counts the blank, the "=" and
  // two quotes.
  size_t n = x.Text.size() + 2 * x.Name.size() + 5 + (lineBreaks ? 2 : 0);
  for (const auto& a : x.Attributes) n += a.Name.size() + a.Value.size() + 4;
  for (const auto& c : x.Children) n += XMLSizeHint(*c, lineBreaks);
  return n;
}
}  // namespace

std::string TXMLObject::GetXML(bool lineBreaks, bool prolog, char quote) const {
  std::string out;
  // The prolog line with its CR LF is 40 bytes long.
  out.reserve(XMLSizeHint(*this, lineBreaks) + (prolog ? 40 : 0));
  if (prolog) out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
  AppendXML(out, lineBreaks, quote);
  return out;
}

// One level of the parse. pos is zero-based; on return it is on the ">" of
// the end tag that closed this level, or at the end of the text. False when
// the nesting limit stopped the parse.
bool TXMLObject::ParseLevel(std::string_view text, size_t& pos, int depth) {
  bool ok = true;
  // Start of the character data not yet added to Text. It moves past every tag, so skipped
  // declarations leave nothing in the text.
  size_t textStart = pos;
  size_t p = pos;
  while (true) {
    p = text.find('<', p);
    if (p == std::string_view::npos) {
      // Setting pos to the end tells the levels above that no end tag was found, and they stop as
      // well. Characters after the last tag are not added to Text.
      pos = text.size();
      break;
    }
    if (p > textStart) Text.append(text.substr(textStart, p - textStart));
    size_t gt = text.find('>', p);
    if (gt == std::string_view::npos) {
      pos = text.size();
      break;
    }
    textStart = gt + 1;
    // Any end tag closes the current level; its name is not compared with the element's.
    if (p + 1 < text.size() && text[p + 1] == '/') {
      pos = gt;
      break;
    }
    size_t n = p + 1;
    while (n < gt && IsNameChar(text[n])) ++n;
    if (n == p + 1) {  // processing instruction, declaration, comment
      p = gt + 1;
      continue;
    }
    TXMLObject* child = AddChild(text.substr(p + 1, n - p - 1), {}, true);
    std::string_view tag = text.substr(p, gt - p + 1);
    TXMLAttributes attrs;
    XMLParseAttributes(tag, attrs);
    // XMLParseAttributes hands back decoded values, so they are escaped again to keep the stored
    // form. Attributes with an empty value are dropped by AddAttribute.
    for (const auto& a : attrs) child->AddAttribute(a.Name, a.Value, true);
    size_t lastSlash = tag.rfind('/');
    // An empty element has its last "/" directly before the ">". In <a b="x/y"> the slash at 7
    // does not count, as the tag is 11 long.
    if (lastSlash != std::string_view::npos && lastSlash + 2 == tag.size()) {
      p = gt + 1;
      continue;
    }
    // Bounds the recursion and with it the stack. The element that meets the limit is already in
    // the tree with its attributes but gets no content; an empty element at the same depth was
    // handled above and passes.
    if (depth + 1 >= kXMLMaxDepth) {
      ok = false;
      pos = text.size();
      break;
    }
    size_t childPos = gt + 1;
    if (!child->ParseLevel(text, childPos, depth + 1)) {
      ok = false;
      pos = text.size();
      break;
    }
    // A child closed by an end tag returns the index of a ">", which is below the size; only a
    // child that ran out of text gets here.
    if (childPos >= text.size()) {
      pos = text.size();
      break;
    }
    p = childPos + 1;
    textStart = p;
  }
  // Every exit from the loop is a break, so the text is trimmed even when the parse stopped early.
  if (!Text.empty()) Text = Trim(Text);
  return ok;
}

bool TXMLObject::ParseFrom(std::string_view text, int& position) {
  size_t pos = position <= 0 ? 0 : static_cast<size_t>(position - 1);
  if (pos > text.size()) pos = text.size();
  bool ok = ParseLevel(text, pos, 0);
  // Back to 1-based: a ">" at index 5 is reported as 6, and the end of the text as its size + 1.
  position = static_cast<int>(pos + 1);
  return ok;
}

bool TXMLObject::LoadFromString(std::string_view text) {
  int position = 1;
  return ParseFrom(text, position);
}

bool TXMLObject::LoadFromFile(std::string_view fileName) {
  std::string data = LoadFileToString(fileName, false);
  if (data.empty()) return false;
  return LoadFromString(data);
}

// ---- HTML helpers ----

std::string StripHTMLTags(std::string_view html, bool appendLinkHost) {
  std::string src(html);
  // Done before stripping, because a link inside a tag, such as an href, disappears with that tag.
  if (appendLinkHost && platform::AsciiLowerCase(src).find("http://") != std::string::npos) {
    src += ' ';
    src += ExtractURL(src, "", 0, false);
  }
  std::string out;
  out.reserve(src.size());
  size_t i = 0;
  while (i < src.size()) {
    if (src[i] != '<') {
      out.push_back(src[i++]);
      continue;
    }
    // Scan for the ">" closing this tag; a further "<" first restarts there.
    size_t p = i;
    // p ends on the last "<" before the ">", and what stands before it is kept as text. In "a < b
    // <i>c" p moves from 2 to 6, so "< b " is copied and only "<i>" is dropped.
    size_t q = i + 1;
    while (q < src.size() && src[q] != '>') {
      if (src[q] == '<') p = q;
      ++q;
    }
    if (q >= src.size()) {  // no ">" follows: the rest stays as it is
      out.append(src, i, std::string::npos);
      break;
    }
    out.append(src, i, p - i);
    std::string inner = platform::AsciiLowerCase(std::string_view(src).substr(p + 1, q - p - 1));
    if (inner == "br" || inner == "br/") out.push_back(' ');
    i = q + 1;
  }
  // Decoded after the tags are gone, so a "<" written as a number is not taken for a tag.
  return DecodeReferences(out, true);
}

std::string HTMLToText(std::string_view html) {
  if (html.empty()) return std::string();
  std::string s(html);
  // Has to come first: later it would also remove the line breaks that the "<br>" replacements put
  // in.
  ReplaceSubstring(s, "\r\n", "", true, true);
  ReplaceSubstring(s, "<br>", "\r\n", false, true);
  ReplaceSubstring(s, "<br/>", "\r\n", false, true);
  ReplaceSubstring(s, "&nbsp;", " ", false, true);
  // Named references are decoded after stripping, so "&lt;b&gt;" survives as the visible text
  // "<b>".
  s = XMLDecode(StripHTMLTags(s, false), true);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Only blanks are reduced; a CR LF from "<br>" stays, and one blank may follow it.
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace core
