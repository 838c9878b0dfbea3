// Message headers and MIME parts, on real message files in a temp folder.
#include "core/mime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/tempdir.h"

namespace {

using core::GetHeaderParam;
using core::ReadHeaderBlock;
using core::ReadHeaderValue;
using testsupport::TempDir;

// Joins lines with CR LF after each.
std::string Crlf(std::initializer_list<std::string> lines) {
  // An empty string in the list becomes a bare CR LF, which is how the tests write the end of a
  // header block.
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

// The test framework builds a new fixture for each test, so every test has its own folder and file
// names can be repeated between tests.
class MimeFiles : public ::testing::Test {
 protected:
  // Returns the full path for passing straight to the reader. Writing a name again replaces the
  // earlier contents, which the loops below rely on.
  std::string Put(const std::string& name, const std::string& bytes) {
    dir_.write(name, bytes);
    return dir_.file(name);
  }
  TempDir dir_;
};

// ---- Header values ----

TEST_F(MimeFiles, HeaderValueModes) {
  // The message has two Received headers in different letter case, a folded Subject and a Subject
  // in the body. The last one must not be seen, because the search ends at the empty line.
  std::string f = Put("m.eml", Crlf({"Received: from a", "Subject: Hello", " World",
                                     "received: from b", "\tby c", "X-Empty:", "", "Subject: body"}));
  bool found = false;
  // Mode 0 takes the first match and unfolds it by dropping the line break together with the blank
  // after it, so "Hello" and " World" join without a space.
  EXPECT_EQ(ReadHeaderValue(f, "Subject: ", found, 0), "HelloWorld");
  EXPECT_TRUE(found);
  // Mode 2 returns matches as written, name and folds included, and ends each one with the byte
  // 0xFF so that a caller can split the list.
  EXPECT_EQ(ReadHeaderValue(f, "Subject: ", found, 2),
            std::string("Subject: Hello\r\n World\r\n") + '\xff');
  EXPECT_EQ(ReadHeaderValue(f, "Received: ", found, 0), "from a");
  // Mode 1 takes the last match. It is written "received:", so this also shows that letter case in
  // names does not matter.
  EXPECT_EQ(ReadHeaderValue(f, "Received: ", found, 1), "from bby c");
  EXPECT_EQ(ReadHeaderValue(f, "Received: ", found, 2),
            std::string("Received: from a\r\n") + '\xff' + "received: from b\r\n\tby c\r\n" + '\xff');
  // The line has nothing after its colon, yet the name given with a trailing blank still matches.
  // Only the found flag tells this empty header from a missing one, since both return an empty
  // string.
  EXPECT_EQ(ReadHeaderValue(f, "X-Empty: ", found, 0), "");
  EXPECT_TRUE(found);
  EXPECT_EQ(ReadHeaderValue(f, "X-Missing: ", found, 0), "");
  EXPECT_FALSE(found);
  // An empty name matches nothing rather than every line.
  EXPECT_EQ(ReadHeaderValue(f, "  ", found, 0), "");
  EXPECT_FALSE(found);
  // Missing file, empty name of file with no text.
  EXPECT_EQ(ReadHeaderValue(dir_.file("none.eml"), "Subject: ", found, 0), "");
  EXPECT_FALSE(found);
  EXPECT_EQ(ReadHeaderValue("", "Subject: ", found, 0), "");
}

TEST_F(MimeFiles, HeaderValueStartAfterAndTextSource) {
  std::string text = "Subject: early\nX-Marker: here\nSubject: late  \n\nSubject: body\n";
  bool found;
  // With an empty path the last argument is the source. The search begins after the line that
  // matches the marker, so "early" is passed over, and the blanks after "late" are trimmed.
  EXPECT_EQ(ReadHeaderValue("", "Subject: ", found, 0, "x-marker:", text), "late");
  EXPECT_EQ(ReadHeaderValue("", "Subject: ", found, 0, "", text), "early");
  // A marker that does not occur gives no result; the search does not fall back to the top of the
  // text.
  EXPECT_EQ(ReadHeaderValue("", "Subject: ", found, 0, "X-Absent:", text), "");
  EXPECT_FALSE(found);
  // The text source and a bare-LF file read the same; trailing blanks of
  // such lines go, so mode 2 holds no stray CR.
  std::string f = Put("lf.eml", "Subject: a  \n b\t\nTo: x\n\nbody\n");
  EXPECT_EQ(ReadHeaderValue(f, "Subject: ", found, 0), "ab");
  EXPECT_EQ(ReadHeaderValue(f, "Subject: ", found, 2), std::string("Subject: a\r\n b\r\n") + '\xff');
  // A line of blanks ends a text-source header block.
  EXPECT_EQ(ReadHeaderValue("", "To: ", found, 0, "", "Subject: a\n  \nTo: x\n"), "");
}

TEST_F(MimeFiles, HeaderBlockLimits) {
  // 2,048 lines are read; a header on line 2,049 is not found.
  std::string msg;
  for (int i = 0; i < 2047; ++i) msg += "X-Filler: " + std::to_string(i) + "\r\n";
  std::string at2048 = msg + "Subject: last\r\n\r\nbody\r\n";
  std::string at2049 = msg + "X-Filler: more\r\nSubject: last\r\n\r\nbody\r\n";
  bool found;
  EXPECT_EQ(ReadHeaderValue(Put("a.eml", at2048), "Subject: ", found, 0), "last");
  EXPECT_EQ(ReadHeaderValue(Put("b.eml", at2049), "Subject: ", found, 0), "");
  EXPECT_FALSE(found);
  // More than 65,535 characters of header text end the block as well.
  std::string big = "X-Big: " + std::string(65530, 'a') + "\r\nSubject: s\r\n\r\n";
  // The first line has 7 + 65,530 = 65,537 characters, which is over the limit by itself, so the
  // Subject behind it is out of reach.
  EXPECT_EQ(ReadHeaderValue(Put("c.eml", big), "Subject: ", found, 0), "");
}

TEST_F(MimeFiles, ReadHeaderBlock) {
  std::string h;
  // The block keeps its folds and the line end of its last header but leaves out the empty line.
  // Bare LF ends come back as CR LF.
  EXPECT_TRUE(ReadHeaderBlock(Put("m.eml", "A: 1\r\n b\r\nC: 2\r\n\r\nbody\r\n"), h));
  EXPECT_EQ(h, "A: 1\r\n b\r\nC: 2\r\n");
  EXPECT_TRUE(ReadHeaderBlock(Put("lf.eml", "A: 1\nC: 2\n\nbody\n"), h));
  EXPECT_EQ(h, "A: 1\r\nC: 2\r\n");
  EXPECT_FALSE(ReadHeaderBlock(dir_.file("none"), h));
}

TEST(MimeParams, GetHeaderParam) {
  // With whole set, the parameter name must stand alone: "name" is not found in "filename=x",
  // while without it the tail of "filename" matches and gives "x". A quoted value may contain the
  // terminator, and one whose closing quote is missing runs to the end and is trimmed.
  struct Case {
    const char* name;
    const char* value;
    char term;
    bool whole;
    const char* want;
  } cases[] = {
      {"boundary", "multipart/mixed; boundary=abc; x=1", ';', false, "abc"},
      {"boundary", "multipart/mixed; BOUNDARY=\"a;b c\"; x=1", ';', false, "a;b c"},
      {"boundary", "multipart/mixed; boundary=\" open", ';', false, "open"},
      {"name", "filename=x", ';', true, ""},
      {"name", "filename=x", ';', false, "x"},
      {"name", "filename=x; name=y", ';', true, "y"},
      {"realm", "nonce=\"n\",realm=r1,qop=auth", ',', true, "r1"},
      {"charset", "text/plain", ';', false, ""},
      {"c", "c= v ", ';', false, "v"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetHeaderParam(c.name, c.value, c.term, c.whole), c.want) << c.value;
}

TEST_F(MimeFiles, ReadMimeHeadersParsesTypeAndParameters) {
  // The type, its charset and its name are spread over three folded lines, so the parameters can
  // be found only after the lines have been joined.
  std::string f = Put("p.eml", Crlf({"Content-Type: Text/Plain;", "\tcharset=\"iso-8859-1\";",
                                     " name==?x?Q?r=E9sum=E9_1.txt?=", "Content-ID: <id1> ",
                                     "content-transfer-encoding:  Base64", "X-Other: y", "",
                                     "after"}));
  core::TMessageReader r;
  ASSERT_TRUE(r.Open(f));
  core::TMimePartHeaders p;
  std::string headers;
  core::ReadMimeHeaders(r, p, false, {}, headers);
  EXPECT_EQ(p.MajorType, "Text");
  EXPECT_EQ(p.SubType, "Plain");
  EXPECT_EQ(p.Charset, "iso-8859-1");
  // The encoded word is decoded to raw bytes: =E9 becomes the byte E9 and the underscore a blank.
  // Nothing is converted from the charset "x", which is just a label here.
  EXPECT_EQ(p.FileName, "r\xE9sum\xE9 1.txt");
  EXPECT_EQ(p.ContentID, "<id1>");
  EXPECT_EQ(p.Encoding, "Base64");
  EXPECT_EQ(p.Boundary, "");
  EXPECT_EQ(headers.substr(headers.size() - 14), "X-Other: y\r\n\r\n");
  std::string next;
  // The reader must be left directly behind the empty line, because the caller goes on to read the
  // body from the same reader.
  ASSERT_TRUE(r.ReadLine(next));
  EXPECT_EQ(next, "after");

  // With a first line given; the disposition fills the type only when
  // Content-Type has not; filename= wins over name=.
  std::string g = Put("q.eml", Crlf({"Content-Disposition: attachment; name=a.txt;",
                                     " filename=\"b c.txt\"", "", "x"}));
  ASSERT_TRUE(r.Open(g));
  std::string first;
  ASSERT_TRUE(r.ReadLine(first));
  // The line already taken from the reader is handed in, or the disposition would be lost. p still
  // holds the values of the first message, so the empty MajorType below also shows that the call
  // resets it.
  core::ReadMimeHeaders(r, p, true, first, headers);
  EXPECT_EQ(p.MajorType, "");
  // The disposition word goes into SubType alone, and MajorType stays empty.
  EXPECT_EQ(p.SubType, "attachment");
  EXPECT_EQ(p.FileName, "b c.txt");
  EXPECT_EQ(core::TransferEncodingCode("X-UUEncode"), 1);
  EXPECT_EQ(core::TransferEncodingCode("QUOTED-PRINTABLE"), 3);
  EXPECT_EQ(core::TransferEncodingCode("base64"), 0);
  // An empty encoding has a code of its own, 2, so it is not mistaken for base64, which is 0.
  EXPECT_EQ(core::TransferEncodingCode(""), 2);
}

// ---- Body ----

std::string MultipartMessage() {
  // An alternative with a plain and an HTML version is nested in the outer multipart, followed by
  // a plain part with a file name. That part is an attachment by its name only, so selecting by
  // type alone would wrongly add its text to the body.
  return Crlf({"From: a@b", "Subject: parts", "MIME-Version: 1.0",
               "Content-Type: multipart/mixed; boundary=\"outer\"", "", "preamble", "--outer",
               "Content-Type: multipart/alternative;", " boundary=inner", "", "--inner",
               "Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: quoted-printable",
               "", "caf=C3=A9 soft=", "break", "..dot", "--inner", "Content-Type: text/html",
               "Content-Transfer-Encoding: base64", "", "PGI+aGk8L2I+", "--inner--", "--outer",
               "Content-Type: text/plain; name=att.txt", "", "attachment text", "--outer--",
               "epilogue"});
}

TEST_F(MimeFiles, BodySelectsPartsByType) {
  std::string f = Put("m.eml", MultipartMessage());
  std::string body, charset;
  int idx = 0;
  EXPECT_FALSE(core::ReadMessageBody(f, body, 0, idx, "", &charset));
  // The soft break joins two lines without a line end, and the doubled dot at the start of a line
  // loses one dot.
  EXPECT_EQ(body, "caf\xC3\xA9 softbreak\r\n.dot\r\n");
  EXPECT_EQ(charset, "utf-8");
  // The index counts body lines as they stand in the file: the two lines joined by the soft break
  // count as two, and "..dot" makes three.
  EXPECT_EQ(idx, 3);

  // Text is appended to what the string already holds, so a caller that wants only the new text
  // must clear it first. The wanted type is compared without regard to letter case.
  body = "keep:";
  idx = 0;
  EXPECT_FALSE(core::ReadMessageBody(f, body, 0, idx, "TEXT/HTML"));
  EXPECT_EQ(body, "keep:<b>hi</b>");

  // No Content-Type at all: the whole body; "." ends it.
  std::string g = Put("plain.eml", "Subject: x\r\n\r\nline 1\r\n..two\r\n.\r\nafter\r\n");
  body.clear();
  idx = 0;
  EXPECT_FALSE(core::ReadMessageBody(g, body, 0, idx));
  EXPECT_EQ(body, "line 1\r\n.two\r\n");

  // A missing file also gives false, so the result says only that no more text follows, not that
  // anything was read.
  EXPECT_FALSE(core::ReadMessageBody(dir_.file("none"), body, 0, idx));
}

TEST_F(MimeFiles, BodyInChunksWithMaxLen) {
  std::string f = Put("m.eml", "Subject: x\r\n\r\nAAAAAAAA\r\nBBBBBBBB\r\nCCCCCCCC\r\n");
  std::string body;
  int idx = 0;
  // Each line is 8 characters plus CR LF, so one line fills the limit of 10 exactly. True means
  // that more may follow, and the index holds the line at which the next call resumes.
  EXPECT_TRUE(core::ReadMessageBody(f, body, 10, idx));
  EXPECT_EQ(body, "AAAAAAAA\r\n");
  EXPECT_EQ(idx, 1);
  std::string more;
  EXPECT_TRUE(core::ReadMessageBody(f, more, 10, idx));
  EXPECT_EQ(more, "BBBBBBBB\r\n");
  EXPECT_EQ(idx, 2);
  // The last chunk reaches the end of the file: false, nothing is lost.
  std::string last;
  // Because the final call returns false and still delivers text, a caller must use the text
  // before it tests the result.
  EXPECT_FALSE(core::ReadMessageBody(f, last, 10, idx));
  EXPECT_EQ(last, "CCCCCCCC\r\n");
  EXPECT_EQ(idx, 3);
  // A negative index counts as 0.
  std::string all;
  idx = -5;
  EXPECT_FALSE(core::ReadMessageBody(f, all, 0, idx));
  EXPECT_EQ(all, "AAAAAAAA\r\nBBBBBBBB\r\nCCCCCCCC\r\n");
  EXPECT_EQ(idx, 3);
}

TEST_F(MimeFiles, BodyEnclosedMessageUuencodeAndLongLines) {
  std::string qpLine;  // a quoted-printable line far longer than 255
  // Each piece has 7 characters, so the line is 420 long and decodes to 300.
  for (int i = 0; i < 60; ++i) qpLine += "ab=3Dc ";
  // The enclosed message has headers of its own, and its inner type and encoding apply to its
  // text. In the uuencoded line "#" stands for 3 bytes (35 - 32), and "86)C" gives 24, 22, 9, 35,
  // whose bits are "abc".
  std::string f = Put(
      "m.eml",
      Crlf({"Content-Type: multipart/mixed; boundary=b", "", "--b",
            "Content-Type: message/rfc822", "", "Subject: inner",
            "Content-Type: text/plain", "Content-Transfer-Encoding: quoted-printable", "", qpLine,
            "--b", "Content-Type: text/plain", "Content-Transfer-Encoding: x-uuencode", "",
            "begin 644 a.txt", "#86)C", "`", "end", "--b--"}));
  std::string body, want;
  for (int i = 0; i < 60; ++i) want += "ab=c ";
  int idx = 0;
  core::ReadMessageBody(f, body, 0, idx);
  // The quoted-printable line keeps its last blank and gets a line end; the uuencoded data is
  // added as it is, with no line end after it.
  EXPECT_EQ(body, want + "\r\nabc");
}

TEST_F(MimeFiles, BodyOfDeeplyNestedMessageDoesNotExhaustTheStack) {
  std::string msg;
  // Every level opens a multipart inside the one before and none is closed. A reader that called
  // itself for each level would need 20,000 nested calls to reach the text.
  const int depth = 20000;
  for (int i = 0; i < depth; ++i)
    msg += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
           std::to_string(i) + "\r\n";
  msg += "Content-Type: text/plain\r\n\r\ndeep\r\n";
  std::string body;
  int idx = 0;
  core::ReadMessageBody(Put("deep.eml", msg), body, 0, idx);
  EXPECT_EQ(body, "deep\r\n");
}

// ---- Rewriting ----

TEST_F(MimeFiles, AddHeaderWritesTmpAndLeavesMessage) {
  std::string msg = Crlf({"From: a", "Subject: s", "", "body"});
  std::string f = Put("m.eml", msg);
  std::string out;
  // With no destination named, the result goes to the message's path plus ".tmp", and the path
  // used is returned in out. The value is trimmed, and the header goes to the end of the block.
  ASSERT_TRUE(core::AddMessageHeader(f, "X-Added: ", "  v1 ", "", false, out));
  EXPECT_EQ(out, f + ".tmp");
  EXPECT_EQ(dir_.read("m.eml"), msg);
  EXPECT_EQ(dir_.read("m.eml.tmp"), Crlf({"From: a", "Subject: s", "X-Added: v1", "", "body"}));
  // True puts the header before the first line instead of at the end of the block.
  ASSERT_TRUE(core::AddMessageHeader(f, "X-Top: ", "t", dir_.file("new.eml"), true, out));
  EXPECT_EQ(out, dir_.file("new.eml"));
  EXPECT_EQ(dir_.read("new.eml"), Crlf({"X-Top: t", "From: a", "Subject: s", "", "body"}));
  // Invalid names write nothing.
  EXPECT_FALSE(core::AddMessageHeader(f, "", "v", dir_.file("x.eml"), false, out));
  // A line break in the name would let the text after it stand as a header of its own, so such a
  // name is refused before the destination is created.
  EXPECT_FALSE(core::AddMessageHeader(f, "X-A:\r\nBcc: ", "v", dir_.file("x.eml"), false, out));
  EXPECT_FALSE(dir_.exists("x.eml"));
  EXPECT_FALSE(core::AddMessageHeader(dir_.file("none"), "X: ", "v", "", false, out));
}

TEST_F(MimeFiles, SetAndRemoveHeader) {
  std::string f = Put("m.eml", Crlf({"Subject: old", " folded", "From: a", "subject: second", "",
                                     "Subject: in body"}));
  std::string out;
  // Only the first match goes, together with its folded line, and the new header is added at the
  // end of the block. The second "subject:" and the line in the body stay.
  ASSERT_TRUE(core::SetMessageHeader(f, "Subject: ", "new", false, "", false, out));
  EXPECT_EQ(dir_.read("m.eml.tmp"),
            Crlf({"From: a", "subject: second", "Subject: new", "", "Subject: in body"}));
  // The source is still the untouched message, as the earlier result went to the .tmp file, so
  // each call here starts from the same text.
  ASSERT_TRUE(core::RemoveMessageHeader(f, "Subject: ", "", out));
  EXPECT_EQ(dir_.read("m.eml.tmp"), Crlf({"From: a", "subject: second", "", "Subject: in body"}));
  // The fourth argument decides what happens when the header is absent: false copies the message
  // as it is, true adds the header.
  ASSERT_TRUE(core::SetMessageHeader(f, "X-New: ", "n", false, "", false, out));
  EXPECT_EQ(dir_.read("m.eml.tmp"), dir_.read("m.eml"));  // rewritten unchanged
  ASSERT_TRUE(core::SetMessageHeader(f, "X-New: ", "n", true, "", false, out));
  EXPECT_EQ(dir_.read("m.eml.tmp"), Crlf({"Subject: old", " folded", "From: a", "subject: second",
                                          "X-New: n", "", "Subject: in body"}));
}

TEST_F(MimeFiles, RewriteKeepsMessagesIntact) {
  std::string out;
  // Bare LF line ends: the body starts where it really starts, and new
  // lines take the file's line end.
  std::string f = Put("lf.eml", "From: a\nSubject: s\n\nbody line\n");
  // A search for CR LF CR LF would find no end of the headers here, and a header added with CR LF
  // would leave mixed line ends.
  ASSERT_TRUE(core::AddMessageHeader(f, "X-A: ", "1", "", false, out));
  EXPECT_EQ(dir_.read("lf.eml.tmp"), "From: a\nSubject: s\nX-A: 1\n\nbody line\n");
  ASSERT_TRUE(core::SetMessageHeader(f, "Subject: ", "t", false, "", false, out));
  EXPECT_EQ(dir_.read("lf.eml.tmp"), "From: a\nSubject: t\n\nbody line\n");

  // A header block past the read limits: the lines beyond stay as they
  // were, no empty line is inserted and no byte is lost.
  std::string head;
  for (int i = 0; i < 2100; ++i) head += "X-F: " + std::to_string(i) + "\r\n";
  std::string big = head + "\r\nbody\r\n";
  std::string g = Put("big.eml", big);
  ASSERT_TRUE(core::AddMessageHeader(g, "X-A: ", "1", "", true, out));
  EXPECT_EQ(dir_.read("big.eml.tmp"), "X-A: 1\r\n" + big);

  // At the end of a block past the limits (70,000 characters; 2,100
  // lines; the limit falling inside a folded header; no body; no line end
  // at all) the header goes after the block's last line, whatever its size.
  std::string longHead = "Subject: " + std::string(70000, 'x') + "\r\n";
  // Each header takes 130 bytes over two lines, and 504 of them make 65,520, so the limit of
  // 65,535 falls inside the next one. A header inserted there would separate a line from its
  // continuation.
  std::string folded;
  for (int i = 0; i < 1000; ++i) folded += "X-G: " + std::string(60, 'g') + "\r\n\t" + std::string(60, 'h') + "\r\n";
  struct Case {
    const char* name;
    std::string head;  // the block with its line ends
    std::string rest;  // from the empty line on
  };
  const Case cases[] = {
      {"70,000 characters", "From: a\r\n" + longHead, "\r\nbody\r\n"},
      {"2,100 lines", head, "\r\nbody\r\n"},
      {"limit inside a folded header", folded, "\r\nbody\r\n"},
      {"no body", head, ""},
  };
  // The new header must come exactly between head and rest, so one comparison shows both its place
  // and that no byte was lost.
  for (const Case& c : cases) {
    std::string m = Put("long.eml", c.head + c.rest);
    ASSERT_TRUE(core::AddMessageHeader(m, "X-Envelope-To: ", "<a@b>", "", false, out)) << c.name;
    EXPECT_EQ(dir_.read("long.eml.tmp"), c.head + "X-Envelope-To: <a@b>\r\n" + c.rest) << c.name;
  }
  // The last line has no line end, so one must be written first, or the new header would become
  // part of that line.
  std::string open = Put("open.eml", "From: a\r\n" + std::string(70000, 'y'));
  ASSERT_TRUE(core::AddMessageHeader(open, "X-A: ", "1", "", false, out));
  EXPECT_EQ(dir_.read("open.eml.tmp"), "From: a\r\n" + std::string(70000, 'y') + "\r\nX-A: 1\r\n");

  // A header-only message gets its empty line.
  std::string h = Put("h.eml", "From: a\r\n");
  // The short block also gets the empty line that closes it, whereas the long blocks without a
  // body above end with the new header.
  ASSERT_TRUE(core::AddMessageHeader(h, "X-A: ", "1", "", false, out));
  EXPECT_EQ(dir_.read("h.eml.tmp"), "From: a\r\nX-A: 1\r\n\r\n");
}

TEST_F(MimeFiles, LineBreaksInValueNeverStartAHeader) {
  std::string f = Put("m.eml", Crlf({"From: a", "", "body"}));
  std::string out;
  // A break not followed by a blank gets one, which turns the rest into a continuation line. An
  // existing blank or tab is kept. Pieces that are empty or hold only blanks are dropped, because
  // an empty line would end the header block: "x\r \r\n y" becomes "x", a break and " y".
  struct Case {
    std::string value, want;
  } cases[] = {
      {"x\r\nBcc: victim@example.com", "X-V: x\r\n Bcc: victim@example.com\r\n"},
      {"x\nBcc: y", "X-V: x\r\n Bcc: y\r\n"},
      {"a\r\n\r\n\r\nbody injection", "X-V: a\r\n body injection\r\n"},
      {"folded\r\n\tproperly", "X-V: folded\r\n\tproperly\r\n"},
      {"trail  \r\n  next", "X-V: trail\r\n  next\r\n"},
      {"x\r \r\n y", "X-V: x\r\n y\r\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(core::AddMessageHeader(f, "X-V: ", c.value, "", false, out));
    EXPECT_EQ(dir_.read("m.eml.tmp"), "From: a\r\n" + c.want + "\r\nbody\r\n") << c.value;
  }
}

TEST_F(MimeFiles, RewriteMessageFile) {
  std::string src = Put("s.eml", "0123456789");
  // The head replaces the first 4 bytes of the source: "0123" goes and "456789" is copied behind
  // "HEAD".
  EXPECT_TRUE(core::RewriteMessageFile(src, dir_.file("d.eml"), 4, "HEAD"));
  EXPECT_EQ(dir_.read("d.eml"), "HEAD456789");
  // An offset beyond the end leaves nothing to copy, which counts as success.
  EXPECT_TRUE(core::RewriteMessageFile(src, dir_.file("d.eml"), 99, "H"));
  EXPECT_EQ(dir_.read("d.eml"), "H");
  // Missing source: false, the destination holds the head alone.
  EXPECT_FALSE(core::RewriteMessageFile(dir_.file("none"), dir_.file("d.eml"), 0, "H"));
  EXPECT_EQ(dir_.read("d.eml"), "H");
  EXPECT_FALSE(core::RewriteMessageFile(src, dir_.file("no/such/d.eml"), 0, "H"));
  // Rewriting a message onto itself keeps its body.
  std::string m = Put("m.eml", "A: 1\r\n\r\nbody\r\n");
  std::string out;
  // The destination is the source itself, so the body must be read before the file is opened for
  // writing and emptied.
  ASSERT_TRUE(core::AddMessageHeader(m, "B: ", "2", m, false, out));
  EXPECT_EQ(dir_.read("m.eml"), "A: 1\r\nB: 2\r\n\r\nbody\r\n");
}

// ---- Small helpers ----

TEST(MimeHelpers, ParseUUBeginLine) {
  // The form is strict: one blank, exactly three octal digits, one blank, then the name up to the
  // next blank. Hence "0644" and "648" fail, and "my file.txt" gives only "my".
  struct Case {
    const char* line;
    bool ok;
    const char* name;
  } cases[] = {
      {"begin 644 file.txt", true, "file.txt"},  {"BEGIN 755 my file.txt", true, "my"},
      {"begin 0644 file.txt", false, ""},       {"begin 644", false, ""},
      {"begin 648 file.txt", false, ""},        {"begin  644 file.txt", false, ""},
      {"begin 644  x.txt", false, ""},          {"begun 644 file.txt", false, ""},
  };
  for (const auto& c : cases) {
    std::string name;
    EXPECT_EQ(core::ParseUUBeginLine(c.line, name), c.ok) << c.line;
    // The name is compared only on success; what it holds after a refusal is left open.
    if (c.ok) {
      EXPECT_EQ(name, c.name);
    }
  }
}

TEST_F(MimeFiles, GetMessageCharset) {
  EXPECT_EQ(core::GetMessageCharset(Put("a", "Content-Type: text/plain; charset=\"UTF-8\"\r\n\r\n")),
            "UTF-8");
  // Without a charset parameter, the charset comes from the first encoded word in the Subject. The
  // word's text need not be decodable, as only the part between the first two question marks is
  // used.
  EXPECT_EQ(core::GetMessageCharset(Put("b", "Subject: =?koi8-r?B?x?=\r\n\r\n")), "koi8-r");
  // The question mark of "Why?" does not begin an encoded word; the search needs "=?".
  EXPECT_EQ(core::GetMessageCharset(Put("c", "Subject: Why? =?utf-8?Q?x?=\r\n\r\n")), "utf-8");
  EXPECT_EQ(core::GetMessageCharset(Put("d", "Subject: plain\r\n\r\n")), "");
  EXPECT_EQ(core::GetMessageCharset(dir_.file("none")), "");
}

TEST(MimeHelpers, FoldLongLine) {
  std::string s = std::string(79, 'a') + " " + std::string(20, 'b');  // blank at position 80
  // The only blank lies beyond column 78, so the line is broken there and not within the word. The
  // blank itself is replaced by CR LF and the tab.
  core::FoldLongLine(s, '\t', 78);
  EXPECT_EQ(s, std::string(79, 'a') + "\r\n\t" + std::string(20, 'b'));

  std::string many;
  for (int i = 0; i < 40; ++i) many += "word ";
  std::string folded = many;
  // The fold character equals the blank it replaces, so taking out the line breaks must give back
  // the original text exactly.
  core::FoldLongLine(folded, ' ', 20);
  std::string unfolded = folded;
  for (size_t p; (p = unfolded.find("\r\n")) != std::string::npos;) unfolded.erase(p, 2);
  EXPECT_EQ(unfolded, many);  // nothing but the folds was added
  size_t start = 0;
  // The width is a least length and not a greatest one: a fold is made at a blank only once a line
  // has reached it.
  for (size_t p; (p = folded.find("\r\n", start)) != std::string::npos; start = p + 2)
    EXPECT_GE(p - start + 2, 20u);  // counted from the CR

  std::string shortOne = "short text";
  core::FoldLongLine(shortOne, ' ', 78);
  EXPECT_EQ(shortOne, "short text");
  std::string tiny = "a b c d e";
  // The blank that starts each new line would itself be the next place to fold at this width, so
  // no progress would be made.
  core::FoldLongLine(tiny, ' ', 1);  // would fold forever; left as it is
  EXPECT_EQ(tiny, "a b c d e");
}

// ---- Outside check: messages written by others, read by an independent parser ----

// Python's email package reads the same files; header values (first
// occurrence, unfolded) and the decoded text/plain body text must agree.
const char kReferenceScript[] = R"PY(
import email, email.policy, glob, os, re, sys
try:
    import test.test_email as te
    d = os.path.join(os.path.dirname(te.__file__), 'data')
except Exception:
    d = ''
if not os.path.isdir(d):
    found = sorted(glob.glob('/usr/lib/python3*/test/test_email/data'))
    if not found:
        sys.exit(3)
    d = found[-1]
names = ['subject', 'from', 'to', 'date', 'content-type', 'message-id',
         'mime-version', 'received', 'x-mailer', 'cc', 'content-transfer-encoding']

def norm_body(b):
    b = b.replace(b'\r\n', b'\n')
    b = re.sub(rb'\n+', b'\n', b)
    return b.strip(b'\n')

def raw_type(part):
    v = part.get('content-type')
    if v is None:
        return '/'
    return str(v).replace(';', ' ').split()[0].lower() if str(v).strip() else ''

# The text parts by the reader's own rule (text/plain or untyped, no file
# name), found in Python's part structure and decoded by Python.
def collect(part, out):
    if part.is_multipart():
        t = part.get_content_type()
        if t.startswith('multipart/') or t == 'message/rfc822':
            for sub in part.get_payload():
                collect(sub, out)
        return
    if raw_type(part) not in ('text/plain', '/') or part.get_filename():
        return
    p = part.get_payload(decode=True) or b''
    cte = str(part.get('content-transfer-encoding', '')).strip().lower()
    out.append(p if cte in ('base64', 'uuencode', 'x-uuencode') else p + b'\n')

print('DIR', d)
for fn in sorted(os.listdir(d)):
    if not (fn.startswith('msg_') and fn.endswith('.txt')):
        continue
    with open(os.path.join(d, fn), 'rb') as f:
        msg = email.message_from_binary_file(f, policy=email.policy.compat32)
    print('FILE', fn)
    for h in names:
        v = None
        for (k, val) in msg._headers:
            if k.lower() == h:
                v = val
                break
        if v is None:
            print('H', h, 0, '-')
        else:
            raw = v.encode('ascii', 'surrogateescape') if isinstance(v, str) else str(v).encode()
            raw = re.sub(rb'[ \t\r]*\r?\n[ \t]', b'', raw).strip(b' \t\r\n')
            print('H', h, 1, raw.hex() or '-')
    parts = list(msg.walk())
    if any(p.defects for p in parts):
        print('S malformed')          # Python itself reports the message as broken
        continue
    if any(p.get_content_type() == 'multipart/digest' for p in parts):
        print('S digest')             # Python applies the digest default type
        continue
    if any('*=' in str(p.get('content-type', '')) for p in parts):
        print('S rfc2231')            # parameter continuations are not read
        continue
    out = []
    collect(msg, out)
    print('B', norm_body(b''.join(out)).hex() or '-')
)PY";

// Empty input gives "-", as in the script, because a field with no characters would vanish when
// the line is split at blanks. The unsigned type keeps the index in range: 0xE9 gives d[14] and
// d[9], "e9".
std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out.empty() ? "-" : out;
}

// Line ends as LF, runs of line ends as one, none at either end: part
// joins are written differently by the two readers.
std::string NormBody(std::string b) {
  // A CR is dropped only before an LF; a lone one is kept as data. For example "\r\na\r\n\r\nb\n"
  // becomes "\na\nb\n" and then, with the ends cut, "a\nb".
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] == '\r' && i + 1 < b.size() && b[i + 1] == '\n') continue;
    if (b[i] == '\n' && !out.empty() && out.back() == '\n') continue;
    out += b[i];
  }
  size_t s = out.find_first_not_of('\n');
  // Text with nothing but line ends has no first character to cut from, so it must return before
  // the subtraction below.
  if (s == std::string::npos) return std::string();
  return out.substr(s, out.find_last_not_of('\n') - s + 1);
}

TEST(MimeOutsideCheck, AgreesWithPythonEmailOnItsTestMessages) {
  TempDir dir;
  dir.write("ref.py", kReferenceScript);
  // Error text is discarded, so only the tagged lines the loop understands arrive through the
  // pipe.
  std::string cmd = "python3 '" + dir.file("ref.py") + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) GTEST_SKIP() << "python3 cannot be started";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The status is taken after the output has been read to its end, so the script cannot hang on a
  // full pipe. popen may succeed although python3 is missing; the shell then reports that here.
  int rc = pclose(p);
  if (rc != 0 || out.rfind("DIR ", 0) != 0)
    GTEST_SKIP() << "python3 or its email test messages are missing";

  std::istringstream in(out);
  std::string line, folder, file;
  int files = 0, headers = 0, bodies = 0, skipped = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string kind;
    ls >> kind;
    if (kind == "DIR") {
      // The rest of the line is taken whole, since reading with >> would cut a folder name at its
      // first blank.
      folder = line.substr(4);
    } else if (kind == "FILE") {
      // The H and B lines that follow carry no file name and refer to the last FILE line, so the
      // order of the output matters.
      ls >> file;
      file = folder + "/" + file;
      ++files;
    } else if (kind == "H") {
      std::string name, hex;
      int found;
      ls >> name >> found >> hex;
      bool mineFound = false;
      // Mode 0 gives the first occurrence unfolded, the same choice that the script makes in its
      // header loop.
      std::string mine = core::ReadHeaderValue(file, name + ": ", mineFound, 0);
      EXPECT_EQ(mineFound, found == 1) << file << " " << name;
      EXPECT_EQ(Hex(mine), hex) << file << " " << name << ": " << mine;
      ++headers;
    } else if (kind == "S") {
      ++skipped;
    } else if (kind == "B") {
      std::string hex;
      ls >> hex;
      std::string body;
      int idx = 0;
      core::ReadMessageBody(file, body, 0, idx);
      EXPECT_EQ(Hex(NormBody(body)), hex) << file << " body:\n" << body;
      ++bodies;
    }
  }
  // The lower limits keep the test from passing when hardly anything was compared. The script
  // prints exactly one B or S line per file, so the sum shows that no file was lost.
  EXPECT_GE(files, 40);
  EXPECT_EQ(bodies + skipped, files);
  EXPECT_GE(bodies, 25);
  RecordProperty("compared_headers", headers);
}

// File names in RFC 2231 form, as mail programs write every non-ASCII
// name: one encoded value, numbered sections (encoded or not, folded over
// lines), in either header; the charset's bytes are kept as they come.
TEST_F(MimeFiles, ReadMimeHeadersReadsRfc2231Names) {
  struct Case {
    std::vector<std::string> lines;
    std::string name;
  };
  // The charset prefix stands in the first section only, and percent codes are decoded only in
  // sections marked with a final star: "pay%20", "sl%69p" and ".exe" make "pay slip.exe". Sections
  // are joined by number, not in the order written, so name*1 before name*0 still gives "a b.exe".
  const std::vector<Case> cases = {
      {{"Content-Disposition: attachment; filename*=utf-8''pay%20slip.exe"}, "pay slip.exe"},
      {{"Content-Type: application/octet-stream; name*=UTF-8'en'r%C3%A9sum%C3%A9.exe"},
       "r\xC3\xA9sum\xC3\xA9.exe"},
      {{"Content-Disposition: attachment;", " filename*0*=utf-8''pay%20;",
        " filename*1*=sl%69p;", " filename*2=\".exe\""},
       "pay slip.exe"},
      {{"Content-Type: application/octet-stream;", "\tname*1=\"b.exe\";", "\tname*0=\"a \""},
       "a b.exe"},
      // A missing section ends the name; a plain name= stays when there is
      // no extended one.
      {{"Content-Disposition: attachment; filename*0=a; filename*2=c"}, "a"},
      {{"Content-Type: text/plain; name=\"plain.txt\"; x*=y"}, "plain.txt"},
      // The extended form in the disposition beside a plain name in the type.
      {{"Content-Type: application/x-msdownload; name=\"note.txt\"",
        "Content-Disposition: attachment; filename*=''evil%2Eexe"},
       "evil.exe"},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const std::string& l : c.lines) text += l + "\r\n";
    const std::string f = Put("x.eml", text + "\r\nbody\r\n");
    core::TMessageReader r;
    ASSERT_TRUE(r.Open(f));
    core::TMimePartHeaders p;
    std::string headers;
    core::ReadMimeHeaders(r, p, false, {}, headers);
    // In the last case both headers carry a name, and the extended one in the disposition must win
    // over the plain "note.txt".
    EXPECT_EQ(p.FileName, c.name) << c.lines[0];
    std::string next;
    // Collecting sections over several folded lines must not take a line too many, so the body has
    // to be next.
    ASSERT_TRUE(r.ReadLine(next));
    EXPECT_EQ(next, "body");
  }
}

}  // namespace
