// The small XML layer (XMLUnit): escaping, a forward-only scanner that finds
// elements by name without building a tree, the element tree TXMLObject, and
// two HTML helpers that share the entity decoding.
//
// The layer is deliberately simple: no namespaces, comments, CDATA or DTD,
// and the scanner does not recognise nesting of same-named elements. Values
// are held in their escaped form and decoded when read. Positions are
// 1-based. Text is bytes in the 8-bit code page; documents are UTF-8 unless
// the caller asks for no conversion.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// ---- Escaping ----

// "&", '"', "'", "<" and ">" become "&amp;", "&quot;", "&apos;", "&lt;" and
// "&gt;"; then, unless noUTF8, a text holding a byte of 128 or more is
// converted from the code page to UTF-8.
std::string XMLEncode(std::string_view s, bool noUTF8 = false);

// Unless noUTF8, a text holding a byte of 128 or more is converted from UTF-8
// to the code page (characters it lacks become '?'). Then, in one pass, the
// named references amp, quot, apos, lt, gt (any letter case) and the numeric
// references "&#N;" / "&#xH;" are replaced; replaced text is never decoded
// again ("&amp;lt;" gives "&lt;").
// Numeric references: 1..255 give that byte; a larger code point gives its
// code-page byte, or '?' when the code page lacks it. A reference whose
// number is 0 or not a well-formed decimal/hexadecimal number is left as it
// stands, as is "&#" without a following ";".
std::string XMLDecode(std::string_view s, bool noUTF8 = false);

// ---- Scanner ----

struct TXMLType {
  std::string Data;      // the whole document
  std::string Tag;       // the element name searched for
  int32_t Position = 0;  // 0 before the first search; after a hit, the ">" ending it
};

// Empties the state and reads the whole file into Data (Tag empty,
// Position 0). False for an empty name or a file that cannot be opened.
bool XMLLoadFile(TXMLType& x, std::string_view fileName);
bool XMLInit(TXMLType& x, std::string_view data, std::string_view tag);
bool XMLSetTag(TXMLType& x, std::string_view tag);
// XMLSetTag, then XMLFindNext.
bool XMLFindFirst(TXMLType& x, std::string_view tag, std::string& value, bool wholeElement,
                  bool decode);
// Finds the next element named Tag after Position (Tag compared
// case-sensitively, followed by TAB, LF, CR, space, "/" or ">"). For an empty
// element the value is "" (or, with wholeElement, the tag itself, never
// decoded). For an element with content the value is the text up to the first
// following end tag (or, with wholeElement, from "<" through the end tag's
// ">"), XMLDecode-d when decode is set and it is not empty. False when
// nothing was found; the state is then unchanged, except that Position
// stays on a start tag whose end tag is missing.
bool XMLFindNext(TXMLType& x, std::string& value, bool wholeElement, bool decode);
// Data and Tag emptied; Position is left as it is.
bool XMLClear(TXMLType& x);

struct TXMLAttribute {
  std::string Name;
  std::string Value;
};
using TXMLAttributes = std::vector<TXMLAttribute>;

// Fills attrs from a start tag ("<" through ">"); each value is
// XMLGetAttribute's. A tag text of two characters or less leaves attrs as it
// is. Always true.
bool XMLParseAttributes(std::string_view tagText, TXMLAttributes& attrs);
// The decoded value of one attribute of a start tag: the text between the
// quotes that follow ' name=' (searched case-sensitively before the first
// ">"); "" when absent. An unquoted value runs up to the first blank, ">" or
// "/>"; a quoted value without its closing quote runs to the end of the tag.
// Always true.
bool XMLGetAttribute(std::string_view tagText, std::string_view name, std::string& value);

// ---- Element tree ----

// Elements nested deeper than this are not parsed: the parse stops there,
// keeps what it has built and reports failure.
constexpr int kXMLMaxDepth = 256;

class TXMLObject;
using TXMLChildren = std::vector<std::unique_ptr<TXMLObject>>;

// One element, or, with an empty Name, a nameless container whose text and
// children are written without a tag. Text and attribute values are held in
// escaped form.
class TXMLObject {
 public:
  TXMLChildren Children;     // owned, in insertion or document order
  TXMLAttributes Attributes; // in insertion or document order, duplicates allowed
  std::string Text;
  std::string Name;  // at most 255 characters

  TXMLObject() = default;
  ~TXMLObject();
  TXMLObject(const TXMLObject&) = delete;
  TXMLObject& operator=(const TXMLObject&) = delete;

  // Every attribute and child removed, Text and Name emptied.
  void Clear();
  // Appends an attribute (name and value cut to 255 characters); nothing is
  // added for an empty value. With escape the value is stored XMLEncode-d
  // and cut to 255 characters without splitting a reference or a UTF-8
  // sequence.
  void AddAttribute(std::string_view name, std::string_view value, bool escape);
  // A new last child with that name (cut to 255); a non-empty text is set
  // with SetText(text, escape). The parent owns the child.
  TXMLObject* AddChild(std::string_view name, std::string_view text = {}, bool escape = true);
  // Text replaced: XMLEncode-d with escape, as given without it.
  void SetText(std::string_view text, bool escape);
  std::string GetText(bool decode) const;
  // First direct child whose Name equals name exactly, or nullptr.
  TXMLObject* FindChild(std::string_view name) const;
  // The child's decoded text, "" without such a child.
  std::string GetChildText(std::string_view name) const;
  // The same, also "" when obj itself is absent.
  static std::string GetChildText(const TXMLObject* obj, std::string_view name);
  // The element serialised. Attribute values stand between `quote`
  // characters ('"', or "'" in the earlier build's writer); a value's own
  // quote characters of that kind are written as their reference ("&quot;",
  // "&apos;"), so a value never ends early. Nothing else is escaped while
  // writing.
  std::string GetXML(bool lineBreaks, bool prolog, char quote = '"') const;
  // Parses elements from text at position (1-based; 0 is taken as 1) into
  // this object. On return position is on the ">" of the end tag that closed
  // this level, or past the end of the text. False when the nesting limit
  // was reached (what was parsed before is kept).
  bool ParseFrom(std::string_view text, int& position);
  // ParseFrom position 1; what the object holds is kept and parsed elements
  // are appended. False only when the nesting limit was reached.
  bool LoadFromString(std::string_view text);
  // False when the file is missing or empty, or the nesting limit was reached.
  bool LoadFromFile(std::string_view fileName);

 private:
  bool ParseLevel(std::string_view text, size_t& pos, int depth);
  void AppendXML(std::string& out, bool lineBreaks, char quote) const;
};

// ---- HTML helpers ----

// The text without tags ("<br>" and "<br/>" leave a blank), then numeric
// references replaced as in XMLDecode. With appendLinkHost, when the text
// holds "http://", a blank and the first link's scheme and host are appended
// first.
std::string StripHTMLTags(std::string_view html, bool appendLinkHost);
// A plain-text rendering: CR LF removed, <br> to CR LF, &nbsp; to a blank,
// tags stripped, entities decoded (no UTF-8 conversion), blank runs reduced.
std::string HTMLToText(std::string_view html);

}  // namespace core
