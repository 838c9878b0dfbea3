// The XML layer: escaping, the scanner, the element tree, the HTML helpers.
#include "core/xml.h"

#include <gtest/gtest.h>

#include <string>

#include "testsupport/tempdir.h"

namespace {

using core::TXMLObject;
using core::XMLDecode;
using core::XMLEncode;

// ---- Escaping ----

TEST(XmlEscape, EncodeAndDecode) {
  EXPECT_EQ(XMLEncode("a<b & c"), "a&lt;b &amp; c");
  EXPECT_EQ(XMLEncode("\"x\" 'y' >"), "&quot;x&quot; &apos;y&apos; &gt;");
  EXPECT_EQ(XMLEncode("caf\xE9 \x80"), "caf\xC3\xA9 \xE2\x82\xAC");  // code page to UTF-8
  // With true as the second argument the text is not converted, so the byte E9 stays one byte
  // instead of becoming C3 A9.
  EXPECT_EQ(XMLEncode("caf\xE9", true), "caf\xE9");

  // Decoded text is in the code page, one byte a character: U+20AC comes out as 80, and U+4E2D,
  // which has no place there, as "?". A malformed reference must not swallow the text up to the
  // next ";", so in "&#a &amp; b;" the inner "&amp;" is still replaced.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a&lt;b &amp; c", "a<b & c"},
      {"&amp;lt;", "&lt;"},                // replaced text is not decoded again
      {"&AMP;&Quot;&apos;&GT;", "&\"'>"},  // any letter case
      {"&#65;&#x42;&#X43;", "ABC"},
      {"&#233;", "\xE9"},
      {"&#8364;", "\x80"},                 // a code point the code page has
      {"&#x4E2D;", "?"},                   // one it lacks
      {"&#99999999999999;", "?"},
      {"&#abc;", "&#abc;"},                // not a number: left as it stands
      {"&#0;", "&#0;"},
      {"&#;", "&#;"},
      {"&#65", "&#65"},                    // no ";"
      {"&#a &amp; b;", "&#a & b;"},
      {"&unknown; & x", "&unknown; & x"},
      {"caf\xC3\xA9", "caf\xE9"},          // UTF-8 to the code page
      {"\xE2\x82\xAC", "\x80"},
      {"\xE4\xB8\xAD", "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(XMLDecode(c.in), c.out) << c.in;
  // The flag turns off only the code page conversion; entities are still replaced.
  EXPECT_EQ(XMLDecode("caf\xC3\xA9 &lt;", true), "caf\xC3\xA9 <");
  // Every byte survives a round trip.
  std::string all;
  // Starts at 1, so the zero byte is not covered. The markup characters must come back from their
  // entities and the upper half from UTF-8, which fails if two bytes share one encoding.
  for (int i = 1; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(XMLDecode(XMLEncode(all)), all);
}

// ---- Element tree ----

TEST(XmlTree, Serialise) {
  TXMLObject root;
  root.Name = "a";
  root.AddChild("b")->AddAttribute("x", "1", false);
  EXPECT_EQ(root.GetXML(false, false), "<a><b x=\"1\"/></a>");
  // The first flag adds line breaks after a child element and after the end tag, but none after a
  // start tag that has children. The second flag writes the declaration, whose own line break does
  // not depend on the first.
  EXPECT_EQ(root.GetXML(true, false), "<a><b x=\"1\"/>\r\n</a>\r\n");
  EXPECT_EQ(root.GetXML(false, true),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<a><b x=\"1\"/></a>");

  TXMLObject empty;
  // An object without name, text and children gives nothing at all, not even the line break asked
  // for.
  EXPECT_EQ(empty.GetXML(true, false), "");
  // A nameless container writes its text raw and its children, no tag.
  TXMLObject box;
  box.SetText("<raw/>", false);
  // Escaping is chosen when text is stored, not when it is written: the last argument true turns
  // "1 < 2" into "1 &lt; 2" here, while the raw text above goes out as it was given.
  box.AddChild("c", "1 < 2", true);
  EXPECT_EQ(box.GetXML(false, false), "<raw/><c>1 &lt; 2</c>");

  TXMLObject e;
  e.Name = "e";
  e.AddAttribute("skip", "", true);  // empty value: nothing added
  e.AddAttribute("q", "say \"hi\"", true);
  EXPECT_EQ(e.Attributes.size(), 1u);
  EXPECT_EQ(e.GetXML(false, false), "<e q=\"say &quot;hi&quot;\"/>");
  // AddChild returns the new child, and GetXML on it writes that subtree alone. Empty text gives
  // the short form of the tag.
  EXPECT_EQ(e.AddChild("n", "")->GetXML(false, false), "<n/>");
}

TEST(XmlTree, EscapedAttributeCutKeepsReferencesWhole) {
  TXMLObject e;
  // 252 plain characters then "&": the encoded value would end in a cut "&amp;".
  e.AddAttribute("v", std::string(252, 'a') + "&&", true);
  ASSERT_EQ(e.Attributes.size(), 1u);
  EXPECT_EQ(e.Attributes[0].Value, std::string(252, 'a'));
  // Values are held to 255 bytes. 254 plus the two bytes of the encoded character makes 256, and a
  // plain cut at 255 would leave half a character, so the whole character goes.
  e.AddAttribute("w", std::string(254, 'a') + "\xE9", true);  // two UTF-8 bytes
  EXPECT_EQ(e.Attributes[1].Value, std::string(254, 'a'));
  // The limit holds for unescaped values too: 300 bytes are cut to 255.
  e.AddAttribute("raw", std::string(300, 'r'), false);
  EXPECT_EQ(e.Attributes[2].Value.size(), 255u);
}

TEST(XmlTree, ParseDocument) {
  TXMLObject doc;
  EXPECT_TRUE(doc.LoadFromString(
      "<?xml version=\"1.0\"?><r><i k=\"v\" e=\"\" amp=\"a&amp;b\">t</i><i/></r>"));
  // The document object is a nameless container: the root element is its child, and the
  // declaration is not kept as one.
  ASSERT_EQ(doc.Children.size(), 1u);
  TXMLObject* r = doc.FindChild("r");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->Children.size(), 2u);
  // A borrowed pointer: the tree owns the element, so it is good only as long as the tree keeps
  // that child.
  TXMLObject* i = r->Children[0].get();
  EXPECT_EQ(i->Name, "i");
  ASSERT_EQ(i->Attributes.size(), 2u);  // the empty one is dropped
  EXPECT_EQ(i->Attributes[0].Name, "k");
  EXPECT_EQ(i->Attributes[0].Value, "v");
  EXPECT_EQ(i->Attributes[1].Value, "a&amp;b");  // held escaped again
  EXPECT_EQ(i->GetText(false), "t");
  EXPECT_TRUE(r->Children[1]->Children.empty());
  EXPECT_EQ(r->Children[1]->Text, "");
  EXPECT_EQ(r->FindChild("I"), nullptr);  // names compare exactly

  TXMLObject t;
  t.LoadFromString("<r> a <i/> b </r>");
  // The text before and after a child is joined and only its outer ends are trimmed: " a " and " b
  // " give "a  b" with both inner blanks.
  EXPECT_EQ(t.Children[0]->Text, "a  b");

  // Entities stay encoded until read with decoding.
  TXMLObject u;
  u.LoadFromString("<r><n>1 &lt; 2 &amp;amp;</n></r>");
  EXPECT_EQ(u.Children[0]->FindChild("n")->Text, "1 &lt; 2 &amp;amp;");
  // Reading decodes exactly one level, so "&amp;amp;" becomes "&amp;" and not "&".
  EXPECT_EQ(u.Children[0]->GetChildText("n"), "1 < 2 &amp;");
  EXPECT_EQ(u.Children[0]->GetChildText("missing"), "");
  // A null parent reads like a missing child. Callers can chain lookups without a test, but cannot
  // tell a missing element from an empty one.
  EXPECT_EQ(TXMLObject::GetChildText(nullptr, "n"), "");

  // Loading appends to what the object holds.
  u.LoadFromString("<s/>");
  ASSERT_EQ(u.Children.size(), 2u);
  EXPECT_EQ(u.Children[1]->Name, "s");
}

TEST(XmlTree, ParseOddInputKeepsWhatItHas) {
  TXMLObject a;
  a.LoadFromString("<r><!-- note --><x:y-z.w_1 a='1'/><a>ok</a><b>cut");
  ASSERT_EQ(a.Children.size(), 1u);
  TXMLObject* r = a.Children[0].get();
  // The comment leaves no child behind, and the elements still open at the end of the input, r and
  // b, are kept.
  ASSERT_EQ(r->Children.size(), 3u);
  EXPECT_EQ(r->Children[0]->Name, "x:y-z.w_1");
  EXPECT_EQ(r->Children[0]->Attributes[0].Value, "1");
  EXPECT_EQ(r->Children[1]->Text, "ok");
  EXPECT_EQ(r->Children[2]->Name, "b");

  TXMLObject b;  // a tag without ">" stops the parse
  b.LoadFromString("<r><a>1</a><b x=\"2\"");
  ASSERT_EQ(b.Children.size(), 1u);
  // Only the finished a is there; the b whose tag never closes is not added.
  EXPECT_EQ(b.Children[0]->Children.size(), 1u);

  TXMLObject c;  // end tags are not compared with the element name
  c.LoadFromString("<r><a>1</b><c/></r>");
  // "</b>" closes a, so c becomes its sibling. Were the names compared, a would stay open and c
  // could land inside it.
  EXPECT_EQ(c.Children[0]->Children.size(), 2u);

  int pos = 0;  // position 0 is taken as 1; it ends on the closing ">"
  TXMLObject d;
  std::string text = "<a/></z>tail";
  d.ParseFrom(text, pos);
  // Positions count from 1: "<a/>" takes 1 to 4 and "</z>" 5 to 8. The unmatched end tag ends the
  // parse, so "tail" is left for the caller.
  EXPECT_EQ(pos, 8);
  EXPECT_EQ(text[pos - 1], '>');
}

TEST(XmlTree, NestingLimit) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  TXMLObject doc;
  EXPECT_FALSE(doc.LoadFromString(deep));
  int depth = 0;
  // Follows the first child down from the document object, which is not counted itself. The load
  // reports failure, yet the levels up to the limit stay in the tree.
  for (const TXMLObject* o = &doc; !o->Children.empty(); o = o->Children[0].get()) ++depth;
  EXPECT_EQ(depth, core::kXMLMaxDepth);

  std::string ok;
  // Ordinary deep nesting must still load, so the limit cannot drop below 200.
  for (int i = 0; i < 200; ++i) ok += "<a>";
  ok += "x";
  for (int i = 0; i < 200; ++i) ok += "</a>";
  TXMLObject fine;
  EXPECT_TRUE(fine.LoadFromString(ok));
}

TEST(XmlTree, RoundTripThroughText) {
  TXMLObject root;
  root.Name = "session";
  TXMLObject* item = root.AddChild("item", "caf\xE9 <&> \"q\"", true);
  item->AddAttribute("user", "o'neil & co", true);
  root.AddChild("empty");
  std::string xml = root.GetXML(true, true);

  TXMLObject back;
  EXPECT_TRUE(back.LoadFromString(xml));
  TXMLObject* s = back.FindChild("session");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetChildText("item"), "caf\xE9 <&> \"q\"");
  std::string v;
  // The tree holds the attribute escaped, so it is put back into a start tag for XMLGetAttribute
  // to decode. The escaping of the apostrophe matters here, since either quote character would end
  // the value.
  core::XMLGetAttribute("<item " + s->FindChild("item")->Attributes[0].Name + "=\"" +
                            s->FindChild("item")->Attributes[0].Value + "\">",
                        "user", v);
  EXPECT_EQ(v, "o'neil & co");
  // Loading drops the declaration, so the comparison starts at the root element. It also shows
  // that the line breaks written between elements do not come back as text.
  EXPECT_EQ(back.GetXML(true, false), xml.substr(xml.find("<session")));
}

TEST(XmlTree, LoadFromFile) {
  testsupport::TempDir dir;
  dir.write("a.xml", "<r><i>1</i></r>");
  dir.write("empty.xml", "");
  TXMLObject o;
  EXPECT_TRUE(o.LoadFromFile(dir.file("a.xml")));
  EXPECT_EQ(o.FindChild("r")->GetChildText("i"), "1");
  // An empty file counts as a failure, just as a missing one does.
  EXPECT_FALSE(o.LoadFromFile(dir.file("empty.xml")));
  EXPECT_FALSE(o.LoadFromFile(dir.file("missing.xml")));
  o.Clear();
  EXPECT_TRUE(o.Children.empty());
  EXPECT_EQ(o.Name, "");
}

// ---- Scanner ----

TEST(XmlScanner, FindElements) {
  core::TXMLType x;
  std::string v;
  core::XMLInit(x, "<ix/><i>1</i>", "");
  // The whole name must match: "<ix/>" is passed over in the search for "i".
  EXPECT_TRUE(core::XMLFindFirst(x, "i", v, false, false));
  EXPECT_EQ(v, "1");
  EXPECT_EQ(x.Position, 13);  // the ">" of "</i>"
  // A failed search empties the result but leaves Position where it was, 5 + 8 = 13 characters in.
  EXPECT_FALSE(core::XMLFindNext(x, v, false, false));
  EXPECT_EQ(v, "");
  EXPECT_EQ(x.Position, 13);

  core::XMLInit(x, "<i><i>1</i></i>", "i");
  EXPECT_TRUE(core::XMLFindNext(x, v, false, false));
  // The first start tag is paired with the nearest end tag, so elements that contain their own
  // name are cut short.
  EXPECT_EQ(v, "<i>1");  // nesting is not recognised

  core::XMLInit(x, "<a><i k=\"1\"/><i\tk=\"2\">x &amp; y</i><i>caf\xC3\xA9</i></a>", "i");
  // The first flag returns the element with its tags, the second decodes the result. A blank or a
  // tab may follow the name.
  EXPECT_TRUE(core::XMLFindNext(x, v, true, true));
  EXPECT_EQ(v, "<i k=\"1\"/>");
  EXPECT_TRUE(core::XMLFindNext(x, v, true, false));
  EXPECT_EQ(v, "<i\tk=\"2\">x &amp; y</i>");
  EXPECT_TRUE(core::XMLFindNext(x, v, false, true));
  EXPECT_EQ(v, "caf\xE9");
  EXPECT_FALSE(core::XMLFindNext(x, v, false, true));

  core::XMLInit(x, "<i>no end", "i");  // Position stays after the start tag
  EXPECT_FALSE(core::XMLFindNext(x, v, false, false));
  EXPECT_EQ(x.Position, 3);
  core::XMLInit(x, "<i>", "i");  // no room for a complete element
  EXPECT_FALSE(core::XMLFindNext(x, v, false, false));
  EXPECT_EQ(x.Position, 0);

  EXPECT_TRUE(core::XMLSetTag(x, "j"));
  EXPECT_TRUE(core::XMLClear(x));
  EXPECT_EQ(x.Data, "");
  EXPECT_EQ(x.Tag, "");
}

TEST(XmlScanner, LoadFile) {
  testsupport::TempDir dir;
  dir.write("c.xml", "<item><name>n1</name></item><item><name>n2</name></item>");
  core::TXMLType x;
  // A leftover position, to show that loading starts the scan afresh.
  x.Position = 7;
  ASSERT_TRUE(core::XMLLoadFile(x, dir.file("c.xml")));
  EXPECT_EQ(x.Position, 0);
  EXPECT_EQ(x.Tag, "");
  std::string item, name;
  std::vector<std::string> names;
  // Loading clears the tag, so it has to be set after the load and before the first search.
  core::XMLSetTag(x, "item");
  // The inner scanner works on its own copy of the item, so x keeps its place. The item is fetched
  // undecoded and only the name is decoded; decoding at both levels would replace entities twice.
  while (core::XMLFindNext(x, item, false, false)) {
    core::TXMLType inner;
    core::XMLInit(inner, item, "name");
    if (core::XMLFindNext(inner, name, false, true)) names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_FALSE(core::XMLLoadFile(x, dir.file("missing.xml")));
  EXPECT_FALSE(core::XMLLoadFile(x, ""));
  // A failed load does not keep the earlier text.
  EXPECT_EQ(x.Data, "");
}

TEST(XmlScanner, Attributes) {
  struct Case {
    const char* tag;
    const char* name;
    const char* want;
  } cases[] = {
      {"<i a=\"1\" b='2'>", "b", "2"},
      {"<i a=\"x &amp; y\">", "a", "x & y"},
      {"<i a=\"caf\xC3\xA9\">", "a", "caf\xE9"},
      {"<i a=\"it's\">", "a", "it"},    // either quote closes
      {"<i A=\"1\">", "a", ""},         // case-sensitive
      {"<i> a=\"1\"", "a", ""},         // only inside the start tag
      {"<i xa=\"1\">", "a", ""},
      {"<i a=bare c=\"2\">", "a", "bare"},
      {"<i a=bare/>", "a", "bare"},
      {"<i a=\"open>", "a", "open"},
      {"<i a= \"1\" b=\"2\">", "a", "1"},  // blanks before the opening quote
      {"<i a=\t'x y'>", "a", "x y"},
      {"<i a= b=\"2\">", "a", ""},          // no quote follows the blanks
  };
  for (const auto& c : cases) {
    // The call answers true even when the attribute is absent, so the old value shows that the
    // result is emptied rather than left alone.
    std::string v = "old";
    EXPECT_TRUE(core::XMLGetAttribute(c.tag, c.name, v));
    EXPECT_EQ(v, c.want) << c.tag;
  }
  core::TXMLAttributes attrs{{"stale", "1"}};
  core::XMLParseAttributes("<i a=\"1\" b='x y' c=\"a=b\"/>", attrs);
  // The stale entry is gone: a parse replaces the list instead of adding to it.
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attrs[0].Name, "a");
  EXPECT_EQ(attrs[1].Value, "x y");
  EXPECT_EQ(attrs[2].Name, "c");
  EXPECT_EQ(attrs[2].Value, "a=b");
  core::XMLParseAttributes("<>", attrs);  // too short: left as it is
  EXPECT_EQ(attrs.size(), 3u);
}

// ---- HTML ----

TEST(XmlHtml, StripTagsAndRender) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a<br>b<p>c</p>", "a bc"},
      {"x < y", "x < y"},
      {"a <b <i>c</i>", "a <b c"},
      {"1<BR/>2", "1 2"},
      {"&#65;&amp;&#xE9;", "A&amp;\xE9"},  // only numeric references
      {"tail <open", "tail <open"},
  };
  // A br becomes a blank while other tags vanish. A "<" that meets another "<" before any ">" is
  // plain text, so "a <b <i>c</i>" keeps "<b ".
  for (const auto& c : cases) EXPECT_EQ(core::StripHTMLTags(c.in, false), c.out) << c.in;
  // With true the link target is added after the text, cut down to scheme and host; without a link
  // nothing is added.
  EXPECT_EQ(core::StripHTMLTags("<a href=\"http://Host.example/x\">go</a>", true),
            "go http://Host.example");
  EXPECT_EQ(core::StripHTMLTags("<b>no link</b>", true), "no link");

  EXPECT_EQ(core::HTMLToText(""), "");
  // Line breaks in the source are dropped without a blank, hence "Oneline"; only br gives a line
  // break, in any letter case.
  EXPECT_EQ(core::HTMLToText("<p>One\r\nline</p>two<BR>three<br/>&NBSP;&nbsp;x &lt;y&gt; &#65;"),
            "Onelinetwo\r\nthree\r\n x <y> A");
  EXPECT_EQ(core::HTMLToText("caf\xC3\xA9"), "caf\xC3\xA9");  // no UTF-8 conversion
}

}  // namespace
