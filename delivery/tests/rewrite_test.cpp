// Body rewriting: header and footer texts, tags.dat, line-end repair and the
// defect test of message files.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/codecs.h"
#include "core/strings.h"
#include "core/templates.h"
#include "delivery/headers.h"
#include "delivery/rewrite.h"
#include "delivery/tests/fixture.h"
#include "platform/fs.h"
#include "store/config.h"

namespace {

using namespace deliverytest;
using delivery::TSMTPConnection;

// Shared setup for the rewriting, tags.dat, line-end, defect and routing tests. Each test starts
// with one head and one foot text in both .txt and .htm form, so a test chooses what applies just
// by the names it passes.
class RewriteTest : public ::testing::Test, public DeliveryFixture {
 protected:
  void SetUp() override {
    // A fatal assertion inside a helper only returns from that helper. The wrapper stops SetUp as
    // well, so nothing is written into a half-built installation.
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(false));
    dir.write("config/head.txt", "HEAD line\r\n");
    dir.write("config/head.htm", "<p>HEAD</p>\r\n");
    dir.write("config/foot.txt", "FOOT line\r\n");
    dir.write("config/foot.htm", "<p>FOOT</p>\r\n");
  }
  void TearDown() override { TearDownInstallation(); }

  // Inserts and answers the new file's bytes ("" when nothing was inserted
  // and no new file made).
  std::string Insert(const std::string& message, const std::string& header,
                     const std::string& footer, TSMTPConnection* context = nullptr) {
    const std::string file = Spool(message);
    std::string out;
    // The result comes back through out: the entry path itself when nothing was inserted,
    // otherwise the path of a new file that the caller owns.
    delivery::InsertHeaderFooter(file, header, footer, out, false, false, context);
    if (out == file) return std::string();
    EXPECT_EQ(dir.read("spool/msg.tmp"), message) << "the file of entry changed";
    // A path that names no file yields "<missing>", which matches neither an expected message nor
    // the "" that stands for no insertion.
    const std::string bytes = platform::IsFile(out) ? Read(out) : std::string("<missing>");
    // The new file belongs to this helper. Removing it here lets a later TempFiles() count show
    // only what the code under test left behind.
    platform::DeleteFile(out);
    return bytes;
  }
  static std::string Read(const std::string& file) {
    std::string s;
    EXPECT_TRUE(platform::ReadWholeFile(file, s));
    return s;
  }
  // Counts regular files directly in the temp folder, without descending into subfolders. The bool
  // adds 0 or 1 for each entry.
  size_t TempFiles() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir.file("temp"))) n += e.is_regular_file();
    return n;
  }
};

// ---- header and footer insertion ----

TEST_F(RewriteTest, SinglePartTextGetsTheTextsOfItsType) {
  // An expected value of "" means the entry file stayed in use. The first row names the footer
  // pair in reverse order, html before text, to show that the choice goes by type and not by
  // position.
  struct Case {
    const char* name;
    std::string message, header, footer, expected;
  } cases[] = {
      {"plain, both pairs", "Subject: x\r\n\r\nbody\r\n.\r\n", "head.txt;head.htm",
       "foot.htm;foot.txt", "Subject: x\r\n\r\nHEAD line\r\nbody\r\nFOOT line\r\n.\r\n"},
      {"untyped message counts as plain", "A: 1\r\n\r\nb\r\n.\r\n", "head.txt", "",
       "A: 1\r\n\r\nHEAD line\r\nb\r\n.\r\n"},
      {"html message takes the html file",
       "Content-Type: text/html\r\n\r\n<b>x</b>\r\n.\r\n", "head.txt;head.htm", "foot.txt;foot.htm",
       "Content-Type: text/html\r\n\r\n<p>HEAD</p>\r\n<b>x</b>\r\n<p>FOOT</p>\r\n.\r\n"},
      {"html message without an html file: the plain text in PRE",
       "Content-Type: text/html\r\n\r\n<b>x</b>\r\n.\r\n", "head.txt", "",
       "Content-Type: text/html\r\n\r\n<HTML><BODY><PRE>\r\nHEAD line\r\n</PRE></BODY></HTML>\r\n"
       "<b>x</b>\r\n.\r\n"},
      {"plain message, html-only pair gives nothing", "A: 1\r\n\r\nb\r\n.\r\n", "head.htm", "", ""},
      {"no end line: no footer", "A: 1\r\n\r\nb\r\n", "", "foot.txt", ""},
      {"quoted-printable body gets encoded lines",
       "Content-Transfer-Encoding: quoted-printable\r\n\r\nb=3D1\r\n.\r\n", "", "foot.txt",
       "Content-Transfer-Encoding: quoted-printable\r\n\r\nb=3D1\r\nFOOT line\r\n.\r\n"},
      {"image keeps its bytes",
       "Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0K\r\n.\r\n",
       "head.txt", "foot.txt", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Insert(c.message, c.header, c.footer), c.expected) << c.name;
  }
  EXPECT_EQ(TempFiles(), 0u);
}

// The header is 11 bytes, two more than a multiple of three, so encoding it separately would put
// "=" in front of the body. Header, 26 body bytes and footer together make 48 bytes, which encode
// with no padding at all.
TEST_F(RewriteTest, Base64BodyIsEncodedAgainWhole) {
  // "body" is four bytes: a header encoded on its own would end in "=".
  const std::string original = "body text of five\r\nlines\r\n";
  const std::string message = "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                              core::Base64Encode(original) + "\r\n.\r\n";
  const std::string out = Insert(message, "head.txt", "foot.txt");
  // The body lies between the first blank line and the last end line. rfind is used so that only
  // the closing "." line can mark the end.
  const size_t start = out.find("\r\n\r\n") + 4, end = out.rfind("\r\n.\r\n");
  ASSERT_NE(end, std::string::npos);
  std::string encoded = out.substr(start, end - start);
  // From the first "=" on, only further "=" may follow. Any other character after it would mean
  // that separately encoded pieces were joined.
  const size_t pad = encoded.find('=');
  EXPECT_TRUE(pad == std::string::npos || encoded.find_first_not_of("=", pad) == std::string::npos)
      << "padding inside the body: " << encoded;
  EXPECT_EQ(core::Base64Decode(encoded), "HEAD line\r\n" + original + "FOOT line\r\n");
}

TEST_F(RewriteTest, AlternativePartsEachGetTheirOwnText) {
  // The two parts differ in type and in encoding, and the html part already holds an "=3D" that
  // has to come through without a second encoding.
  const std::string message =
      "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain\r\n\r\nplain body\r\n"
      "--b1\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "<i>html=3D</i>\r\n--b1--\r\n.\r\n";
  // Each footer goes in before the delimiter that closes its part. For the html part that is the
  // final "--b1--", ahead of the message's own end line.
  EXPECT_EQ(Insert(message, "head.txt;head.htm", "foot.txt;foot.htm"),
            "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n"
            "--b1\r\nContent-Type: text/plain\r\n\r\nHEAD line\r\nplain body\r\nFOOT line\r\n"
            "--b1\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
            "<p>HEAD</p>\r\n<i>html=3D</i>\r\n<p>FOOT</p>\r\n--b1--\r\n.\r\n");
  // Without an .htm file the html part gets the plain text wrapped.
  const std::string out = Insert(message, "head.txt", "");
  // The search text begins with the blank line of the part's header, so it matches only if the
  // wrapped text comes directly before the original html.
  EXPECT_NE(out.find("\r\n\r\n<HTML><BODY><PRE>\r\nHEAD line\r\n</PRE></BODY></HTML>\r\n<i>html"),
            std::string::npos)
      << out;
}

TEST_F(RewriteTest, MixedMessageTagsOnlyTheFirstTextPart) {
  // The boundary is unquoted and sits on a folded header line, and a preamble precedes the first
  // delimiter. The third part is plain text with no name, so it shows that being unnamed is not
  // enough to be tagged twice in one message.
  const std::string message =
      "Content-Type: multipart/mixed;\r\n\tboundary=XY\r\n\r\npreamble\r\n"
      "--XY\r\nContent-Type: text/plain\r\n\r\nmain\r\n"
      "--XY\r\nContent-Type: text/plain; name=\"a.txt\"\r\n\r\nattached\r\n"
      "--XY\r\nContent-Type: text/plain\r\n\r\nsecond\r\n--XY--\r\n.\r\n";
  EXPECT_EQ(Insert(message, "head.txt", "foot.txt"),
            "Content-Type: multipart/mixed;\r\n\tboundary=XY\r\n\r\npreamble\r\n"
            "--XY\r\nContent-Type: text/plain\r\n\r\nHEAD line\r\nmain\r\nFOOT line\r\n"
            "--XY\r\nContent-Type: text/plain; name=\"a.txt\"\r\n\r\nattached\r\n"
            "--XY\r\nContent-Type: text/plain\r\n\r\nsecond\r\n--XY--\r\n.\r\n");
}

TEST_F(RewriteTest, OtherMultipartGetsPartsOfItsOwn) {
  // A mixed message whose text sits in a nested part: no top-level text part
  // takes the texts, so the step runs again with parts of their own.
  const std::string inner =
      "Content-Type: multipart/alternative; boundary=in\r\n\r\n"
      "--in\r\nContent-Type: text/plain\r\n\r\ntext\r\n--in--\r\n";
  // Both container types must give the same layout; only the type name in the first header line
  // differs.
  for (const std::string type : {"multipart/mixed", "multipart/related"}) {
    const std::string message = "Content-Type: " + type + "; boundary=\"out\"\r\n\r\n"
                                "--out\r\n" + inner + "--out--\r\nepilogue\r\n.\r\n";
    // The header list offers an .htm file, so the new first part is text/html. The footer list has
    // only a .txt file, so the last part is text/plain. The nested part stays byte for byte, and
    // the epilogue after the closing delimiter is gone from the result.
    EXPECT_EQ(Insert(message, "head.txt;head.htm", "foot.txt"),
              "Content-Type: " + type + "; boundary=\"out\"\r\n\r\n"
              "--out\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
              "<p>HEAD</p>\r\n\r\n--out\r\n" + inner +
              "--out\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
              "FOOT line\r\n\r\n--out--\r\n.\r\n")
        << type;
  }
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(RewriteTest, InsertedLinesAreStuffedAfterExpansion) {
  // A variable whose value holds a "." line must not end the message.
  delivery::Hooks().expandVariables = [](TSMTPConnection&, const std::string& text) {
    std::string s = text;
    core::ReplaceSubstring(s, "%%value%%", "a\r\n.\r\nb", true, true);
    return s;
  };
  // One dot line comes from the variable's value and the other stands in the file itself, so
  // stuffing is checked for both sources.
  dir.write("config/var.txt", "%%value%%\r\n.starts with dot\r\n");
  // The expansion hook takes a connection by reference, so this insertion passes a real one where
  // the other tests leave the context null.
  TSMTPConnection c;
  // The value's "." line comes out as ".." and ".starts" as "..starts". Stuffing before the
  // expansion would have left the first one bare, and a reader would take it for the end of the
  // message.
  EXPECT_EQ(Insert("A: 1\r\n\r\nbody\r\n.\r\n", "", "var.txt", &c),
            "A: 1\r\n\r\nbody\r\na\r\n..\r\nb\r\n..starts with dot\r\n.\r\n");
}

TEST_F(RewriteTest, QuotedPrintableTextIsSoftBroken) {
  // 200 characters cannot fit in one quoted-printable line, so soft breaks are forced. The "=" at
  // the end of the text needs escaping too, which puts an escape next to the true line end.
  const std::string line(200, 'x');
  dir.write("config/long.txt", line + " =\r\n");
  std::string out;
  ASSERT_TRUE(delivery::CopyTextFile(store::ConfigFolder() + "long.txt", out, nullptr,
                                     core::kEncodingQuotedPrintable));
  size_t pos = 0;
  std::string joined;
  // Walks the output line by line. It relies on the output ending in CR LF, because e has to be a
  // real position for pos to move forward.
  while (pos < out.size()) {
    const size_t e = out.find("\r\n", pos);
    const std::string l = out.substr(pos, e - pos);
    // 76 characters is the quoted-printable limit for a line without its CR LF; the "=" of a soft
    // break counts towards it.
    EXPECT_LE(l.size(), 76u) << l;
    joined += core::QuotedPrintableDecodeLines(l);
    pos = e + 2;
  }
  // The joined text may hold just one line end, the file's own. Soft breaks therefore have to
  // vanish in decoding, while the escaped "=" has to return as itself.
  EXPECT_EQ(joined, line + " =\r\n");
  EXPECT_FALSE(delivery::CopyTextFile(store::ConfigFolder() + "missing.txt", out, nullptr, 2));
}

// A write that fails half-way (file size limit) leaves the file of entry in
// charge and no temp file behind.
TEST_F(RewriteTest, OutputThatCannotBeWrittenWholeIsDropped) {
  // The body alone is 300000 bytes against a limit of 65536, so a full copy of this message cannot
  // be written.
  const std::string message = "A: 1\r\n\r\n" + std::string(300000, 'y') + "\r\n.\r\n";
  // The message is spooled before the limit applies, since it is itself larger than the limit.
  const std::string file = Spool(message);
  EXPECT_TRUE(RunWithFileSizeLimit(65536, [&] {
    // Starting from a value that is no path proves that the failing call sets out back to the
    // entry file, rather than leaving it as it was.
    std::string out = "unset";
    delivery::InsertHeaderFooter(file, "head.txt", "foot.txt", out, false, true, nullptr);
    TSMTPConnection c;
    c.MessageFile = file;
    // The line-end repair also writes a whole copy and hits the same limit. It must report false
    // and leave the connection pointing at the entry file.
    const bool fixed = delivery::FixLineEnds(c);
    return out == file && !fixed && c.MessageFile == file;
  }));
  EXPECT_EQ(dir.read("spool/msg.tmp"), message);
  EXPECT_EQ(TempFiles(), 0u);
}

// ---- tags.dat ----

TEST_F(RewriteTest, TagsFollowTheFlagsAndTheSenderDomain) {
  // The message has no Content-Type and so counts as plain text, which is why text files are
  // enough for the tags here.
  const std::string message = "A: 1\r\n\r\nb\r\n.\r\n";
  dir.write("config/a.txt", "A\r\n");
  dir.write("config/b.txt", "B\r\n");
  struct Case {
    std::string flags, sender;
    const char* tag;  // "" none
  } cases[] = {
      {"5", "<x@one.test>", "A"}, {"5", "<x@remote.test>", "A"}, {"2", "<x@one.test>", ""},
      {"2", "<x@remote.test>", ""}, {"1", "<x@one.test>", "A"},  {"1", "<x@remote.test>", ""},
      {"4", "<x@remote.test>", "A"}, {"0", "<x@remote.test>", "B"}, {"junk", "<x@one.test>", "B"},
      {"1", "<>", "A"},  // no sender domain: the primary domain, local
  };
  for (const Case& c : cases) {
    // The file is rewritten for each row, so a row sees only its own flags. The words after the
    // semicolon on the first line must not keep a.txt from being found.
    dir.write("config/tags.dat",
              "a.txt ; header A\r\n\r\nb.txt\r\n\r\n" + c.flags + "\r\n");
    const std::string file = Spool(message);
    std::string out;
    delivery::ApplyMessageTags("<to@two.test>", c.sender, file, nullptr, out);
    const std::string expected = *c.tag ? "A: 1\r\n\r\n" + std::string(c.tag) + "\r\nb\r\n.\r\n" : message;
    EXPECT_EQ(Read(out), expected) << c.flags << " " << c.sender;
    // When no tag applies, out is the spool file itself, so only a different path is a copy to
    // remove.
    if (out != file) platform::DeleteFile(out);
  }
  // The recipient domain's own file comes first.
  fs::create_directories(dir.file("config/two.test"));
  // The installation-wide file still holds the last row's flags "1", which would put A at the top
  // for this local sender. Getting B as a footer instead proves that the domain's file was used.
  // The fourth line names the footer, the fifth the flags.
  dir.write("config/two.test/tags.dat", "\r\n\r\n\r\nb.txt\r\n0\r\n");
  const std::string file = Spool(message);
  std::string out;
  delivery::ApplyMessageTags("<to@two.test>", "<x@one.test>", file, nullptr, out);
  EXPECT_EQ(Read(out), "A: 1\r\n\r\nb\r\nB\r\n.\r\n");
  platform::DeleteFile(out);
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(RewriteTest, DeliveryStoresTheTaggedMessageAndRemovesTheCopy) {
  store::SetConfigInt(60, 1);
  // The delivery code asks this hook for the path of the message to store. The hook passes the
  // arguments on in the order ApplyMessageTags wants and answers either the entry file or a tagged
  // copy.
  delivery::Hooks().applyMessageTags = [](TSMTPConnection& c, const std::string& r,
                                          const std::string& s, const std::string& f) {
    std::string out;
    delivery::ApplyMessageTags(r, s, f, &c, out);
    return out;
  };
  dir.write("config/b.txt", "TAG\r\n");
  dir.write("config/tags.dat", "\r\n\r\n\r\nb.txt\r\n0\r\n");
  AddUser("one.test", "pop", Layout::kPop3);
  ASSERT_TRUE(Deliver("pop@one.test", "A: 1\r\n\r\nb\r\n.\r\n"));
  EXPECT_EQ(Stored("one.test/pop", ".tmp"), std::vector<std::string>{"A: 1\r\n\r\nb\r\nTAG\r\n.\r\n"});
  // Nothing in the test deletes the tagged copy, so an empty temp folder shows that the delivery
  // removed the file the hook gave it.
  EXPECT_EQ(TempFiles(), 0u);
}

// A failure after the tag step (here the mailbox rules throw for the first
// recipient) leaves no trace: the next recipient gets the footer once, the
// tagged copies go, and with delete-after the spool file goes too.
TEST_F(RewriteTest, FailureAfterTheTagStepSpoilsNoOtherRecipient) {
  store::SetConfigInt(60, 1);
  delivery::Hooks().applyMessageTags = [](TSMTPConnection& c, const std::string& r,
                                          const std::string& s, const std::string& f) {
    std::string out;
    delivery::ApplyMessageTags(r, s, f, &c, out);
    return out;
  };
  delivery::Hooks().applyMailboxRules = [](TSMTPConnection&, const platform::RecordView& a,
                                           const std::string&) {
    // Only the mailbox "bad" throws. The others get a default RuleFolder, so their delivery goes
    // on as if no rule had matched.
    if (a.Text(store::useroff::kAliasList, 255) == "bad") throw std::runtime_error("rules failed");
    return delivery::DeliveryHooks::RuleFolder();
  };
  dir.write("config/b.txt", "TAG\r\n");
  dir.write("config/tags.dat", "\r\n\r\n\r\nb.txt\r\n0\r\n");
  AddUser("one.test", "bad", Layout::kImap, {{60, "", 1}});  // with X-Envelope-To
  AddUser("one.test", "good", Layout::kImap, {{60, "", 1}});
  AddUser("one.test", "pop", Layout::kPop3);
  for (const bool deleteAfter : {false, true}) {
    SCOPED_TRACE(deleteAfter ? "delete after" : "keep");
    // Mail stored in the first round would otherwise be counted again in the second.
    fs::remove_all(dir.file("mail/one.test"));
    const std::string message = "A: 1\r\n\r\nb\r\n.\r\n";
    TSMTPConnection c = Context(Spool(message));
    // The failing recipient comes first, so both good ones are handled after the exception and
    // would show any state it left behind.
    delivery::SetContextRecipients(c, "bad@one.test;good@one.test;pop@one.test");
    // One failed recipient makes the whole call answer false, although the other two mailboxes do
    // receive the message.
    EXPECT_FALSE(delivery::DeliverMessage(c, deleteAfter));
    EXPECT_TRUE(Stored("one.test/bad/inbox", ".imap").empty());
    // The IMAP copy is stored without the end line and the line end before it, and it carries its
    // own X-Envelope-To line. A single TAG shows that the footer was not added again to an already
    // tagged copy.
    EXPECT_EQ(Stored("one.test/good/inbox", ".imap"),
              std::vector<std::string>{"A: 1\r\nX-Envelope-To: <good@one.test>\r\n\r\nb\r\nTAG"});
    // This recipient comes after the IMAP one, yet its copy has no X-Envelope-To line, so the
    // header added for one mailbox does not reach the next.
    EXPECT_EQ(Stored("one.test/pop", ".tmp"), std::vector<std::string>{"A: 1\r\n\r\nb\r\nTAG\r\n.\r\n"});
    EXPECT_EQ(TempFiles(), 0u);
    EXPECT_EQ(fs::exists(dir.file("spool/msg.tmp")), !deleteAfter);
    if (!deleteAfter) {
      EXPECT_EQ(dir.read("spool/msg.tmp"), message);
    }
  }
}

// ---- template messages ----

class TemplateMessageTest : public RewriteTest {
 protected:
  void SetUp() override {
    // This override hides the base version, so it has to call it. The installation must exist
    // before an account can be added below.
    RewriteTest::SetUp();
    // Connects the template code in core to the header writer in delivery. The session socket is
    // not passed on; the writer gets null in its place, so the headers are made without a session.
    core::TemplateHooks().writeGeneratedHeaders =
        [](platform::File& out, std::string_view from, std::string_view to, bool noId,
           bool noSubject, core::SessionSocket*, std::string_view subject) {
          return delivery::WriteGeneratedHeaders(out, from, to, noId, noSubject, nullptr, subject);
        };
    AddUser("one.test", "pop", Layout::kPop3);
  }
  // Builds the connection a template answers to. The body's ".." is the stuffed form of a "."
  // line, and the depth of 3 is a marker that a later test looks for in the generated message.
  TSMTPConnection Calling(const std::string& subjectHeader) {
    TSMTPConnection c = Context(Spool("From: x@remote.test\r\nSubject: " + subjectHeader +
                                      "\r\n\r\nline1\r\n..\r\nline3\r\n.\r\n"));
    c.Sender = "<x@remote.test>";
    c.Depth = 3;
    return c;
  }
  // Keeps the CR LF of the last header line, so that a search for "\r\nName: value\r\n" can also
  // match the last header.
  static std::string Head(const std::string& m) { return m.substr(0, m.find("\r\n\r\n") + 2); }
  static std::string Body(const std::string& m) { return m.substr(m.find("\r\n\r\n") + 4); }
};

TEST_F(TemplateMessageTest, MailIsExpandedStuffedAndDeliveredWhole) {
  TSMTPConnection c = Calling("Offer");
  c.Sender = "<pop@remote.test>";
  // Text lines are trimmed; the body value holds a "." line of its own.
  ASSERT_TRUE(delivery::SendTemplateMessage(&c, "filter@one.test", "%%Sender_alias%%@one.test",
                                            true, 0, false,
                                            "  Your %%Subject%%:  \n%%Body%%\n.dot first",
                                            "Re: %%Subject%%"));
  const auto stored = Stored("one.test/pop", ".tmp");
  ASSERT_EQ(stored.size(), 1u);
  const std::string head = Head(stored[0]);
  EXPECT_NE(head.find("\r\nFrom: filter@one.test\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nTo: pop@one.test\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nSubject: Re: Offer\r\n"), std::string::npos) << head;
  const std::string body = Body(stored[0]);
  // "Your Offer:" and its CR LF are 13 bytes. The match at offset 0 shows that the spaces around
  // the template line were trimmed.
  EXPECT_EQ(body.substr(0, 13), "Your Offer:\r\n") << body;
  // The dot line quoted from the calling message has exactly two dots: a bare one would end the
  // mail early, and a third would mean it was stuffed twice.
  EXPECT_NE(body.find("\r\nline1\r\n..\r\nline3\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\r\n..dot first\r\n\r\n.\r\n"), std::string::npos) << body;
  // The end line with the CR LF before it is 5 bytes, so its first match must begin 5 bytes before
  // the end.
  EXPECT_EQ(body.find("\r\n.\r\n"), body.size() - 5) << "ends only at its last line";
  EXPECT_EQ(TempFiles(), 0u);
  EXPECT_EQ(dir.read("spool/msg.tmp").substr(0, 19), "From: x@remote.test") << "calling file kept";
}

TEST_F(TemplateMessageTest, HeaderValuesFromTheMessageCannotAddHeaderLines) {
  // The encoded word holds =0D=0A, which decodes to CR LF, and "_" stands for a space. Decoded as
  // it is, the subject would start a new Bcc line.
  TSMTPConnection c = Calling("=?utf-8?Q?Offer=0D=0ABcc:_evil@remote.test?=");
  // A second route is tried in the same call: the sender argument carries a raw CR LF followed by
  // a Bcc line.
  ASSERT_TRUE(delivery::SendTemplateMessage(&c, "filter@one.test\r\nBcc: x@y.test",
                                            "pop@one.test", false, 0, false, "text",
                                            "Re: %%Subject%%"));
  const auto stored = Stored("one.test/pop", ".tmp");
  ASSERT_EQ(stored.size(), 1u);
  const std::string head = Head(stored[0]);
  // The search includes the line feed because the word Bcc may remain as text inside another
  // header; it just must not begin a line.
  EXPECT_EQ(head.find("\nBcc:"), std::string::npos) << head;
  EXPECT_NE(head.find("Subject: Re: Offer"), std::string::npos) << head;
}

TEST_F(TemplateMessageTest, TemplateFileDirectivesAndDeliveryModes) {
  // The directive on the first line sets the subject and must not show up in the body. It also has
  // to win over the "ignored" subject passed in the call.
  dir.write("config/answer.tpl", "$$SetSubject Auto: %%Subject%%$\r\nThanks for %%Subject%%\r\n");
  const std::string tpl = dir.winPath() + "config\\answer.tpl";
  std::vector<std::string> instant;
  // Mode 0 stores mail, 1 hands the message to the instant-message handler and 2 does both. The
  // last two columns are the counts expected in the mailbox and at the handler.
  struct Case {
    int mode;
    bool hook;
    bool ok;
    size_t stored;
    size_t instants;
  } cases[] = {
      {0, true, true, 1, 0},
      {1, true, true, 0, 1},
      {2, true, true, 1, 1},
      {1, false, false, 0, 0},  // no instant-message handler
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    fs::remove_all(dir.file("mail/one.test/pop"));
    instant.clear();
    // The hook outlives a loop pass, so it is cleared first. Otherwise the row without a handler
    // would still use the one set by the row before.
    delivery::Hooks().storeAsInstantMessage = nullptr;
    if (k.hook)
      delivery::Hooks().storeAsInstantMessage = [&](TSMTPConnection& n, const std::string& to,
                                                    const std::string& from, bool deleteFile) {
        // The handler is told not to delete the file: the template code keeps ownership, and the
        // temp count at the end of the pass checks that it cleans up.
        EXPECT_FALSE(deleteFile);
        EXPECT_EQ(from, "");
        EXPECT_EQ(n.Depth, 3);
        // The content is read while the handler runs, because the generated file is gone once the
        // send returns.
        instant.push_back(to + "|" + Read(n.MessageFile));
        return true;
      };
    TSMTPConnection c = Calling("Offer");
    // The sixth argument is true here and the text is a path to a template file; the earlier tests
    // pass false and give the text itself.
    EXPECT_EQ(k.ok, delivery::SendTemplateMessage(&c, "filter@one.test", "pop@one.test", false,
                                                  k.mode, true, tpl, "ignored"));
    const auto stored = Stored("one.test/pop", ".tmp");
    ASSERT_EQ(stored.size(), k.stored);
    ASSERT_EQ(instant.size(), k.instants);
    for (const std::string& m : stored) {
      EXPECT_NE(Head(m).find("\r\nSubject: Auto: Offer\r\n"), std::string::npos) << m;
      EXPECT_EQ(Body(m), "Thanks for Offer\r\n\r\n.\r\n");
    }
    for (const std::string& m : instant) {
      EXPECT_EQ(m.substr(0, 13), "pop@one.test|");
      EXPECT_EQ(Body(m), "Thanks for Offer\r\n\r\n.\r\n");
    }
    EXPECT_EQ(TempFiles(), 0u);
  }
}

// ---- line ends ----

TEST_F(RewriteTest, FixLineEndsRepairsEveryForm) {
  // A lone LF gains its CR, a CR within a line is dropped, and a "." line that is not the last
  // gets a second dot. A missing end line is added, even to an empty file.
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"bare LF", "A: 1\n\nb\n.\n", "A: 1\r\n\r\nb\r\n.\r\n"},
      {"CR inside a line", "A: 1\r\n\r\nb\rc\r\n.\r\n", "A: 1\r\n\r\nbc\r\n.\r\n"},
      {"early dot line", "A: 1\r\n\r\n.\r\nmore\r\n.\r\n", "A: 1\r\n\r\n..\r\nmore\r\n.\r\n"},
      {"no end line", "A: 1\r\n\r\nb", "A: 1\r\n\r\nb\r\n.\r\n"},
      {"empty file", "", ".\r\n"},
      {"sound file unchanged", "A: 1\r\n\r\nb\r\n.\r\n", "A: 1\r\n\r\nb\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    TSMTPConnection ctx;
    ctx.MessageFile = Spool(c.in);
    ASSERT_TRUE(delivery::FixLineEnds(ctx)) << c.name;
    // The repair writes a new file, points the connection at it and removes the old one. This
    // holds for the sound message too, so callers must take the path from MessageFile afterwards.
    EXPECT_FALSE(dir.exists("spool/msg.tmp")) << c.name;
    EXPECT_EQ(Read(ctx.MessageFile), c.out) << c.name;
    platform::DeleteFile(ctx.MessageFile);
  }
  TSMTPConnection missing;
  missing.MessageFile = dir.winPath() + "spool\\none.tmp";
  EXPECT_FALSE(delivery::FixLineEnds(missing));
  // On failure the path must stay as it was, so that the caller still knows which file was meant.
  EXPECT_EQ(missing.MessageFile, dir.winPath() + "spool\\none.tmp");
  EXPECT_EQ(TempFiles(), 0u);
}

// ---- defects ----

TEST_F(RewriteTest, DefectFlagsIncludingBlockBoundaries) {
  // The long rows put the critical bytes around offset 2048. After 2045 x's, "\r\n." fills the
  // bytes up to 2048 and the closing CR LF follows; after 2043 x's the whole five-byte end line
  // finishes exactly there.
  const std::string pad(2046, 'x');
  // The flags are bits that can be combined: 1 for a CR or LF without its partner, 2 for an end
  // line before the end, 4 for byte 26, 8 for a zero byte. Strings with a zero byte give their
  // length, since the literal would otherwise stop at it.
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t flags;
    bool expected;
  } cases[] = {
      {"sound", "A\r\n\r\nb\r\n.\r\n", 15, false},
      {"flags 0", std::string("a\0\x1a\n", 4), 0, false},
      {"bare LF", "A\r\nb\n.\r\n", 1, true},
      {"bare LF not asked", "A\r\nb\n.\r\n", 14, false},
      {"CR ends a block, LF starts the next", pad + "\r\n" + "b\r\n", 1, false},
      {"CR LF split across blocks (1)", std::string(2047, 'x') + "\r\nb\r\n", 1, false},
      {"CR at the very end", pad + "\r\n" + "b\r", 1, true},
      {"end line before the end", "A\r\n\r\nb\r\n.\r\nmore\r\n.\r\n", 2, true},
      {"end line only at the end", "A\r\n\r\nb\r\n.\r\n", 2, false},
      {"end line split across blocks", std::string(2045, 'x') + "\r\n.\r\nmore", 2, true},
      {"end line ends the first block", std::string(2043, 'x') + "\r\n.\r\nz", 2, true},
      {"end line exactly a block", std::string(2043, 'x') + "\r\n.\r\n", 2, false},
      {"byte 26 anywhere", pad + pad + "\x1a", 4, true},
      {"zero byte", std::string("A\r\n\0\r\n", 6), 8, true},
      {"zero byte not asked", std::string("A\r\n\0\r\n", 6), 7, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(delivery::CheckMessageFileDefects(Spool(c.bytes), c.flags), c.expected) << c.name;
  }
  // A file that cannot be opened counts as having no defect, even with all four checks asked for.
  EXPECT_FALSE(delivery::CheckMessageFileDefects(dir.winPath() + "spool\\none.tmp", 15));
}

}  // namespace

namespace {

// ---- routing table ----

TEST_F(RewriteTest, RoutingTableRows) {
  AddUser("one.test", "joe", Layout::kPop3);
  dir.write("config/route.rt",
            "; comment line\r\n"
            "*@old=%%alias%%@new;0;relay:2525 ; to the relay\r\n"
            "@legacy.test=one.test;2\r\n"
            "*@check.test=@one.test;1\r\n"
            "bob@any.test=@%%domain%%.moved;0\r\n"
            "*@WILD?.test=x@y.test\r\n"
            "no equals sign here\r\n");
  const std::string table = store::ConfigFolder() + "route.rt";
  // For joe@old the relay goes in front as "@relay#2525:", with "#" in place of the port's colon.
  // Matching ignores case and drops angle brackets but keeps "Joe" as written, "?" stands for
  // exactly one character, and the value 2 sets marked.
  struct Case {
    std::string in;
    bool applies, marked;
    std::string out;
  } cases[] = {
      {"joe@old", true, false, "@relay#2525:joe@new"},
      {"<Joe@OLD>", true, false, "@relay#2525:Joe@new"},
      {"Ann@legacy.test", true, true, "ann@one.test"},
      {"joe@check.test", false, false, "joe@check.test"},  // no such account
      {"bob@any.test", true, false, "@any.test.moved"},     // "%%" keeps the "@"
      {"x@wild1.test", true, false, "x@y.test"},
      {"x@wild12.test", false, false, "x@wild12.test"},
      {"", false, false, ""},
  };
  for (const Case& c : cases) {
    // The address is rewritten in place, so each row works on its own copy. Where no row applies,
    // it must come back unchanged.
    std::string address = c.in;
    bool marked = false;
    EXPECT_EQ(delivery::ApplyRoutingTable(address, table, marked), c.applies) << c.in;
    EXPECT_EQ(marked, c.marked) << c.in;
    EXPECT_EQ(address, c.out) << c.in;
  }
  // The account flag: an existing account matches.
  dir.write("config/acct.rt", "*@one.test=@two.test;1\r\n");
  std::string address = "joe@one.test";
  bool marked = false;
  EXPECT_TRUE(delivery::ApplyRoutingTable(address, store::ConfigFolder() + "acct.rt", marked));
  EXPECT_EQ(address, "joe@two.test");
  address = "nobody@one.test";
  EXPECT_FALSE(delivery::ApplyRoutingTable(address, store::ConfigFolder() + "acct.rt", marked));
  // A table file that does not exist simply means that no row applies.
  EXPECT_FALSE(delivery::ApplyRoutingTable(address, store::ConfigFolder() + "none.rt", marked));
}

}  // namespace

namespace {

TEST_F(RewriteTest, BoundaryOnATextTypeIsNoMultipart) {
  // "----x" is what a delimiter line for the boundary "--x" would look like. As the type is
  // text/html, the line is ordinary body text and the header goes in front of it.
  EXPECT_EQ(Insert("Content-Type: text/html; boundary=\"--x\"\r\n\r\n----x\r\n<p>b</p>\r\n.\r\n",
                   "head.htm", ""),
            "Content-Type: text/html; boundary=\"--x\"\r\n\r\n<p>HEAD</p>\r\n----x\r\n<p>b</p>\r\n.\r\n");
}

}  // namespace
