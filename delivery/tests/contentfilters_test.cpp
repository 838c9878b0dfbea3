/*
 * Writes small XML documents into a temporary directory, loads them with LoadContentFilters and
 * compares the resulting list field by field. One document with two filters covers the
 * conversions: flags and numbers from text, values cut to their width, entities, and defaults for
 * absent elements. The other inputs hold no usable filter and must answer false with an empty
 * list, even when the list had entries before the call.
 */
#include "delivery/contentfilters.h"

#include <gtest/gtest.h>

#include <string>

#include "testsupport/tempdir.h"

namespace {

using delivery::LoadContentFilters;
using delivery::TContentFilters;

class ContentFilterFileTest : public ::testing::Test {
 protected:
  // Uses one fixed file name, so cases run in a loop share it. f goes to the loader as it came,
  // which lets a test pass in a list that already has entries.
  bool Load(const std::string& xml, TContentFilters& f) {
    tmp_.write("filter.xml", xml);
    return LoadContentFilters(tmp_.winPath() + "filter.xml", f);
  }
  testsupport::TempDir tmp_;
};

// The raw string keeps backslashes single, as in c:\out\. The second filter sits in an element
// called ANYNAME, because the children of CONTENTFILTER count as filters whatever their name.
const char kTwoFilters[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<CONTENTFILTER>
  <FILTER>
    <TITLE>0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789</TITLE>
    <ACTIVE>TRUE</ACTIVE>
    <ID>$1F</ID>
    <READONLY>yes</READONLY>
    <CONDITION>
      <EXPRESSION>0</EXPRESSION><HEADERTYPE>2</HEADERTYPE><CONTAINTYPE>4</CONTAINTYPE>
      <CONTAIN>cheap &amp; &lt;fast&gt;</CONTAIN><CASE>5</CASE>
    </CONDITION>
    <ACCEPT>1</ACCEPT>
    <CONDITION>
      <AND>true</AND><LOGICALNOT>1</LOGICALNOT><BRACKETSLEFT>2</BRACKETSLEFT>
      <BRACKETSRIGHT>65537</BRACKETSRIGHT><EXPRESSION>258</EXPRESSION>
      <MESSAGESIZESMALLER>1</MESSAGESIZESMALLER><MESSAGESIZE>0x400</MESSAGESIZE>
      <DUMMYSTRING>zen.example</DUMMYSTRING>
    </CONDITION>
    <STOP>1</STOP>
    <EXECUTE>1</EXECUTE><EXECUTEFILTER>filter.exe</EXECUTEFILTER><EXTERNALFILTERTYPE>2</EXTERNALFILTERTYPE>
    <FORWARD>a@x;b@y</FORWARD><SMTPRESPONSE>1</SMTPRESPONSE><SMTPMESSAGE>No thanks</SMTPMESSAGE>
    <RESPOND><FROM>me@x</FROM><SUBJECT>Re</SUBJECT><TYPE>1</TYPE><MSG>c:\msg.txt</MSG><RESPONDSENDTYPE>2</RESPONDSENDTYPE></RESPOND>
    <HEADER><VAL></VAL><VALUE>X-Flag: on</VALUE></HEADER>
    <APPEND><APPENDTEXT>%Sender%</APPENDTEXT><APPENDFILE>log.txt</APPENDFILE><APPENDREWRITE>TRUE</APPENDREWRITE></APPEND>
    <EXTRACT><EXTRACTTO>c:\out\</EXTRACTTO><EXTRACTPACKAGE>3</EXTRACTPACKAGE></EXTRACT>
  </FILTER>
  <ANYNAME>
    <TITLE>second</TITLE>
    <ACTIVE>no</ACTIVE>
    <REJECT>true</REJECT>
    <ID>abc</ID>
  </ANYNAME>
</CONTENTFILTER>
)";

TEST_F(ContentFilterFileTest, ReadsEveryValueWithItsCuts) {
  TContentFilters f;
  ASSERT_TRUE(Load(kTwoFilters, f));
  // Stops the test here on a wrong count, since f[0] and f[1] are indexed below.
  ASSERT_EQ(2u, f.size());
  const auto& a = f[0];
  EXPECT_EQ(1, a.Active);  // "TRUE"
  EXPECT_EQ(std::string("0123456789012345678901234567890123456789012345678901234567890123456789").substr(0, 63), a.Title);
  // The dollar sign marks hexadecimal: $1F is 1 * 16 + 15 = 31.
  EXPECT_EQ(31, a.ID);
  EXPECT_EQ(0, a.ReadOnly);  // "yes" is false
  ASSERT_EQ(2u, a.Conditions.size());  // ACCEPT between them is no condition
  EXPECT_EQ(2, a.Conditions[0].HeaderType);
  EXPECT_EQ(4, a.Conditions[0].ContainType);
  EXPECT_EQ("cheap & <fast>", a.Conditions[0].Contain);
  EXPECT_EQ(5, a.Conditions[0].Case);
  // The first condition has no AND element; an absent flag reads as 0.
  EXPECT_EQ(0, a.Conditions[0].And);
  const auto& c = a.Conditions[1];
  EXPECT_EQ(1, c.And);
  EXPECT_EQ(1, c.LogicalNot);
  EXPECT_EQ(2, c.BracketsLeft);
  EXPECT_EQ(1, c.BracketsRight);  // 65537 keeps its low 16 bits
  EXPECT_EQ(2, c.Expression);     // 258 keeps its low byte
  EXPECT_EQ(1, c.MessageSizeSmaller);
  // The 0x prefix is read as hexadecimal as well: 4 * 256 = 1024.
  EXPECT_EQ(1024, c.MessageSize);
  EXPECT_EQ("zen.example", c.DummyString);

  const auto& x = a.Actions;
  EXPECT_EQ(1, x.Accept);
  EXPECT_EQ(0, x.Continue);  // STOP set
  EXPECT_EQ(1, x.Execute);
  EXPECT_EQ("filter.exe", x.ExecuteFilter);
  EXPECT_EQ(2, x.ExternalFilterType);
  EXPECT_EQ("a@x;b@y", x.Forward);
  EXPECT_EQ(1, x.SMTPResponse);
  EXPECT_EQ("No thanks", x.SMTPMessage);
  // RESPOND carries no value of its own; the presence of the block sets the flag. HEADER, APPEND
  // and EXTRACT below work the same way.
  EXPECT_EQ(1, x.Respond);
  EXPECT_EQ("me@x", x.RespondFrom);
  EXPECT_EQ("Re", x.RespondSubject);
  EXPECT_EQ(1, x.RespondType);
  EXPECT_EQ("c:\\msg.txt", x.RespondMsg);
  EXPECT_EQ(2, x.RespondSendType);
  // A block absent from the file leaves its flag at 0 and its texts empty.
  EXPECT_EQ(0, x.SendMessage);
  EXPECT_EQ("", x.SendTo);
  EXPECT_EQ(1, x.Header);
  EXPECT_EQ("X-Flag: on", x.HeaderValue);  // VAL empty: VALUE
  EXPECT_EQ(0, x.HeaderFooter);
  EXPECT_EQ(0, x.CopyMessage);
  EXPECT_EQ(1, x.Append);
  EXPECT_EQ("%Sender%", x.AppendText);
  EXPECT_EQ("log.txt", x.AppendFile);
  EXPECT_EQ(1, x.AppendRewrite);
  EXPECT_EQ(1, x.Extract);
  EXPECT_EQ("c:\\out\\", x.ExtractTo);
  EXPECT_EQ(3, x.ExtractPackage);

  const auto& b = f[1];
  EXPECT_EQ("second", b.Title);
  EXPECT_EQ(0, b.Active);
  EXPECT_EQ(0, b.ID);  // not a number
  EXPECT_EQ(1, b.Actions.Reject);
  EXPECT_EQ(1, b.Actions.Continue);  // no STOP: continue
  EXPECT_TRUE(b.Conditions.empty());

  delivery::FreeContentFilters(f);
  EXPECT_TRUE(f.empty());
}

TEST_F(ContentFilterFileTest, FilesWithoutFiltersAnswerFalse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"other top element", "<FILTERS><FILTER><TITLE>x</TITLE></FILTER></FILTERS>"},
      {"name differs in case", "<contentfilter><FILTER><TITLE>x</TITLE></FILTER></contentfilter>"},
      {"no children", "<CONTENTFILTER></CONTENTFILTER>"},
      {"empty file", ""},
  };
  for (const auto& [what, xml] : cases) {
    SCOPED_TRACE(what);
    // Starts with one entry, so the check for an empty list proves that a failed load clears it.
    TContentFilters f(1);
    EXPECT_FALSE(Load(xml, f));
    EXPECT_TRUE(f.empty());
  }
  // The same check for a file that was never written.
  TContentFilters f(2);
  EXPECT_FALSE(LoadContentFilters(tmp_.winPath() + "missing.xml", f));
  EXPECT_TRUE(f.empty());
}

}  // namespace
