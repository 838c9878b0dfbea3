// Mailbox layout conversion, byte for byte in both directions.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "delivery/convert.h"
#include "delivery/mailbox.h"
#include "delivery/tests/fixture.h"
#include "platform/fs.h"

namespace {

using namespace deliverytest;

// Tests build a mailbox under mail/box, run a conversion and compare the whole tree, so a leftover
// source or a stray temporary file shows up as well as wrong bytes.
class ConvertTest : public ::testing::Test, public DeliveryFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(SetUpInstallation(false)); }
  void TearDown() override { TearDownInstallation(); }

  // Every file below the mailbox: relative name -> bytes.
  std::map<std::string, std::string> Tree(const std::string& rel = "mail/box") {
    std::map<std::string, std::string> out;
    const fs::path root = dir.file(rel);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      // Links have to be tested first, because is_regular_file follows a link and would report its
      // target. A link is recorded by name only and never entered; empty folders do not appear in
      // the result.
      if (it->is_symlink()) {
        out[it->path().lexically_relative(root).string()] = "<link>";
        it.disable_recursion_pending();
      } else if (it->is_regular_file()) {
        out[it->path().lexically_relative(root).string()] = dir.read(rel + "/" + it->path().lexically_relative(root).string());
      }
    }
    return out;
  }
  // Creates missing parent folders first, so a test can name a file in a subfolder directly.
  void Put(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(dir.file("mail/box/" + rel)).parent_path());
    dir.write("mail/box/" + rel, bytes);
  }
};

TEST_F(ConvertTest, CheckOnlyFindsAndChangesNothing) {
  Put("1.tmp", "A: 1\r\n\r\nx\r\n.\r\n");
  const auto before = Tree();
  // The arguments after the path are the direction (true for POP3), check only, and include
  // subfolders. In check mode the answer says whether there is something to convert: the .tmp file
  // counts towards IMAP, and nothing waits for POP3.
  EXPECT_TRUE(delivery::ConvertMailbox("box", false, true, true));
  EXPECT_FALSE(delivery::ConvertMailbox("box", true, true, true));
  EXPECT_EQ(Tree(), before);
}

TEST_F(ConvertTest, ToImapAndBackByteForByte) {
  // spooled has doubled leading dots and an end mark, plain has neither. The end mark includes the
  // CR LF before its dot, so "x\r\n.\r\n" becomes "x", and with an empty body the blank line
  // itself goes, leaving "A: 1\r\n". A queue-style name is cut at its dash: abc-123_2 becomes abc.
  struct Case {
    const char* name;
    std::string file, spooled, plain, imapName;
  } cases[] = {
      {"dot lines", "202612141200000001.tmp", "A: 1\r\n\r\n..hidden\r\nx\r\n.\r\n",
       "A: 1\r\n\r\n.hidden\r\nx", "202612141200000001.imap"},
      {"queue-style name", "abc-123_2.tmp", "A: 1\r\n\r\nb\r\n.\r\n", "A: 1\r\n\r\nb", "abc.imap"},
      {"empty body", "e.tmp", "A: 1\r\n\r\n.\r\n", "A: 1\r\n", "e.imap"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir.file("mail/box"));
    Put(c.file, c.spooled);
    EXPECT_TRUE(delivery::ConvertMailbox("box", false, false, false)) << c.name;
    // Comparing the whole tree also proves that the source file is gone.
    EXPECT_EQ(Tree(), (std::map<std::string, std::string>{{"inbox/" + c.imapName, c.plain}})) << c.name;
    // And back: the POP3 file has the same bytes under the base name.
    EXPECT_TRUE(delivery::ConvertMailbox("box", true, false, false)) << c.name;
    // Five is the length of ".imap".
    const std::string base = c.imapName.substr(0, c.imapName.size() - 5);
    const auto tree = Tree();
    ASSERT_EQ(tree.size(), 1u) << c.name;
    // The way back puts the file in the mailbox root, not in inbox, and the part of the name cut
    // earlier does not return.
    EXPECT_EQ(tree.begin()->first, base + ".tmp") << c.name;
    EXPECT_EQ(tree.begin()->second, c.spooled) << c.name;
  }
}

TEST_F(ConvertTest, ImapToPop3ToImapKeepsTheBytes) {
  // These texts strain the end mark: dots at line starts, no final line end, and a last line that
  // is a single dot. The first ends in CR LF and must keep it, so the end mark has to bring a CR
  // LF of its own, which the way back removes again.
  const std::string plain[] = {"A: 1\r\n\r\n.lead\r\n..two\r\nend\r\n", "A: 1\r\n\r\nno end line",
                               "A: 1\r\n\r\nends in dot\r\n."};
  for (const std::string& p : plain) {
    fs::remove_all(dir.file("mail/box"));
    Put("inbox/m.imap", p);
    ASSERT_TRUE(delivery::ConvertMailbox("box", true, false, true));
    // Checks the halfway state, since two conversions that did nothing would also leave the bytes
    // equal.
    ASSERT_TRUE(dir.exists("mail/box/m.tmp"));
    ASSERT_TRUE(delivery::ConvertMailbox("box", false, false, true));
    EXPECT_EQ(Tree(), (std::map<std::string, std::string>{{"inbox/m.imap", p}}));
  }
}

TEST_F(ConvertTest, NameClashesNeverLoseAMessage) {
  // Both names give the base "abc"; an "abc.imap" is already in the target
  // folder too, and the final move meets an "x.imap" in inbox\.
  Put("abc-1.tmp", "A: 1\r\n\r\none\r\n.\r\n");
  // Cut at the dash, this name collides with the one from the line before.
  Put("abc-2.tmp", "A: 1\r\n\r\ntwo\r\n.\r\n");
  Put("abc.imap", "existing");
  Put("x.tmp", "A: 1\r\n\r\nthree\r\n.\r\n");
  Put("inbox/x.imap", "in inbox");
  ASSERT_TRUE(delivery::ConvertMailbox("box", false, false, false));
  // The names chosen after a clash are left open; only the contents have to survive. A multiset
  // also counts duplicates, so a message written twice would be noticed.
  std::multiset<std::string> contents;
  for (const auto& [name, bytes] : Tree()) {
    // Each file must end up in inbox as .imap, including abc.imap, which already had the right
    // form but lay in the root.
    EXPECT_EQ(name.rfind("inbox/", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 5), ".imap") << name;
    contents.insert(bytes);
  }
  EXPECT_EQ(contents, (std::multiset<std::string>{"A: 1\r\n\r\none", "A: 1\r\n\r\ntwo", "existing",
                                                  "A: 1\r\n\r\nthree", "in inbox"}));
}

TEST_F(ConvertTest, FoldersWalkedSkippedAndLinksLeftAlone) {
  // ~spam and work are converted; a folder starting with a dot and the other tilde folder are
  // skipped.
  Put("~spam/s.tmp", "S\r\n.\r\n");
  Put("work/w.tmp", "W\r\n.\r\n");
  Put(".hidden/h.tmp", "H\r\n.\r\n");
  Put("~other/o.tmp", "O\r\n.\r\n");
  // Links: a folder outside the mailbox and a message file.
  fs::create_directories(dir.file("outside"));
  dir.write("outside/out.tmp", "OUT\r\n.\r\n");
  fs::create_directory_symlink(dir.file("outside"), dir.file("mail/box/linked"));
  fs::create_symlink(dir.file("outside/out.tmp"), dir.file("mail/box/l.tmp"));
  ASSERT_TRUE(delivery::ConvertMailbox("box", false, false, true));
  // Messages in subfolders are converted where they are; only those in the root move to inbox.
  EXPECT_EQ(Tree(), (std::map<std::string, std::string>{{"~spam/s.imap", "S"},
                                                        {"work/w.imap", "W"},
                                                        {".hidden/h.tmp", "H\r\n.\r\n"},
                                                        {"~other/o.tmp", "O\r\n.\r\n"},
                                                        {"linked", "<link>"},
                                                        {"l.tmp", "<link>"}}));
  // The target of both links is unchanged, so neither the folder link nor the file link was
  // followed.
  EXPECT_EQ(dir.read("outside/out.tmp"), "OUT\r\n.\r\n");
  // Without subfolders only the root is converted.
  fs::remove_all(dir.file("mail/box"));
  Put("work/w.tmp", "W\r\n.\r\n");
  // The root holds no message and the subfolder is not visited, so nothing is converted and the
  // answer is false.
  EXPECT_FALSE(delivery::ConvertMailbox("box", false, false, false));
  EXPECT_TRUE(dir.exists("mail/box/work/w.tmp"));
}

// An "inbox" that is a link out of the mailbox: the conversion is refused
// both ways (checks included) and changes nothing inside or outside; a
// link deeper in a real inbox is left alone.
TEST_F(ConvertTest, AnInboxLinkRefusesTheConversion) {
  fs::create_directories(dir.file("outside/deep"));
  // The linked folder holds both .imap and .tmp files, so following the link would leave a trace
  // in either direction.
  dir.write("outside/x.imap", "X");
  dir.write("outside/deep/y.imap", "Y");
  dir.write("outside/o.tmp", "O\r\n.\r\n");
  Put("a.tmp", "A\r\n.\r\n");
  Put("b.imap", "B");
  Put("work/w.imap", "W");
  fs::create_directory_symlink(dir.file("outside"), dir.file("mail/box/inbox"));
  // Both trees are recorded, because the one for the mailbox shows the link only as "<link>" and
  // would miss changes behind it.
  const auto outsideBefore = Tree("outside");
  const auto before = Tree();
  for (bool toPOP3 : {false, true})
    for (bool check : {false, true})
      for (bool all : {false, true}) {
        // The three flags are printed on failure, to tell which of the eight combinations it was.
        EXPECT_FALSE(delivery::ConvertMailbox("box", toPOP3, check, all)) << toPOP3 << check << all;
        EXPECT_EQ(Tree(), before) << toPOP3 << check << all;
        EXPECT_EQ(Tree("outside"), outsideBefore) << toPOP3 << check << all;
      }
  // A link deeper in a real inbox is not followed.
  fs::remove(dir.file("mail/box/inbox"));
  fs::create_directories(dir.file("mail/box/inbox"));
  dir.write("mail/box/inbox/i.imap", "I");
  fs::create_directory_symlink(dir.file("outside"), dir.file("mail/box/inbox/sub"));
  // With a real inbox the conversion runs and i.imap becomes i.tmp in the root; the link below it
  // does not cause a refusal.
  EXPECT_TRUE(delivery::ConvertMailbox("box", true, false, true));
  EXPECT_EQ(Tree("outside"), outsideBefore);
  EXPECT_TRUE(dir.exists("mail/box/i.tmp"));
}

TEST_F(ConvertTest, ParentStepsAreRefused) {
  Put("1.tmp", "A\r\n.\r\n");
  fs::create_directories(dir.file("mail/other"));
  // This message lies where the paths below would lead if their parent steps were resolved.
  dir.write("mail/other/2.tmp", "B\r\n.\r\n");
  // Covers both kinds of separator, a parent step in the middle and at the start, and a trailing
  // backslash.
  for (const std::string path : {"box\\..\\other", "../other", "box/../other\\"}) {
    EXPECT_FALSE(delivery::ConvertMailbox(path, false, false, true)) << path;
  }
  EXPECT_EQ(dir.read("mail/other/2.tmp"), "B\r\n.\r\n");
  EXPECT_FALSE(dir.exists("mail/other/inbox"));
}

TEST_F(ConvertTest, SpoolFormStuffsDotLines) {
  dir.write("spool/p.imap", "A: 1\r\n\r\n.\r\n.x\r\nend");
  const std::string target = dir.winPath() + "spool\\p.tmp";
  ASSERT_TRUE(delivery::CopyToSpoolForm(dir.winPath() + "spool\\p.imap", target));
  // The line "." becomes ".." and ".x" becomes "..x", so a reader cannot take them for the end
  // mark. The last line has no CR LF and receives one before the mark.
  EXPECT_EQ(dir.read("spool/p.tmp"), "A: 1\r\n\r\n..\r\n..x\r\nend\r\n.\r\n");
  // In the form a POP3 server sends, the CR LF of a last whole line starts
  // the end mark; one that has none gets it.
  struct Case {
    std::string plain, sent;
  } cases[] = {
      {"A: 1\r\n\r\nbody\r\n.\r\n", "A: 1\r\n\r\nbody\r\n..\r\n.\r\n"},
      {"A: 1\r\n\r\n.\r\n.x\r\nend", "A: 1\r\n\r\n..\r\n..x\r\nend\r\n.\r\n"},
      {"A: 1\r\n\r\n", "A: 1\r\n\r\n.\r\n"},
      {std::string(65535, 'a') + "\r\n", std::string(65535, 'a') + "\r\n.\r\n"},  // CR LF split over two blocks
      {std::string(65535, 'a') + "\r", std::string(65535, 'a') + "\r\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    dir.write("spool/q.imap", c.plain);
    // The third argument selects the sent form, in which a text ending in CR LF gets only ".\r\n"
    // added. In the two long cases 65535 letters and the CR fill 65536 bytes, so the LF, if there
    // is one, comes first in the next block. A lone CR is no line end and still gets a full CR LF
    // after it.
    ASSERT_TRUE(delivery::CopyToSpoolForm(dir.winPath() + "spool\\q.imap", target, true));
    EXPECT_EQ(dir.read("spool/p.tmp"), c.sent) << c.plain.substr(0, 20);
  }
  // A source that does not exist gives false and leaves no target file behind.
  EXPECT_FALSE(delivery::CopyToSpoolForm(dir.winPath() + "spool\\none", target + "2"));
  EXPECT_FALSE(dir.exists("spool/p.tmp2"));
}

// A copy that fails half-way (file size limit) keeps the source.
TEST_F(ConvertTest, FailedCopyKeepsTheSource) {
  // At over 200000 bytes this message cannot be written under the limit of 65536, while the small
  // one can.
  const std::string big = "A: 1\r\n\r\n" + std::string(200000, 'z') + "\r\n.\r\n";
  Put("big.tmp", big);
  Put("small.tmp", "A: 1\r\n\r\nsmall\r\n.\r\n");
  // The answer is true because the small message was converted; the failure of the big one does
  // not end the run.
  EXPECT_TRUE(RunWithFileSizeLimit(65536, [] { return delivery::ConvertMailbox("box", false, false, false); }));
  // No partial copy of the big message remains beside its source.
  EXPECT_EQ(Tree(), (std::map<std::string, std::string>{{"big.tmp", big},
                                                        {"inbox/small.imap", "A: 1\r\n\r\nsmall"}}));
}

}  // namespace

namespace {

// ---- welcome message ----

class WelcomeTest : public ConvertTest {
 protected:
  // Builds a user record with the fields these tests need: 3 holds the aliases separated by
  // semicolons, 37 the mailbox path, and the number in 25 is 1 for the IMAP layout.
  platform::Record Account(const std::string& alias, const std::string& path, bool imap) {
    platform::Record r(store::kUserRecordSize);
    Set(r, 3, alias + ";other", 0);
    Set(r, 37, path, 0);
    Set(r, 25, "", imap ? 1 : 0);
    return r;
  }
  void Welcome(const std::string& domain, const platform::Record& r) {
    delivery::CreateWelcomeMessage(dir.winPath() + "config\\messages.dat", domain, r);
  }
};

TEST_F(WelcomeTest, ListChoosesTheFileAndTheLayoutItsForm) {
  // The first matching line decides: "*" matches every domain not matched above it, so the
  // two.test line after it is never reached. Comment and blank lines, spaces around the equals
  // sign and upper case in the domain do not disturb the match.
  dir.write("config/messages.dat",
            "; welcome messages\r\n\r\nSales.test = welcome-sales.eml\r\n*=welcome.eml\r\n"
            "two.test=never.eml\r\n");
  dir.write("config/welcome-sales.eml", "Subject: sales\r\n\r\nhi\r\n.\r\n");
  dir.write("config/welcome.eml", "Subject: all\r\n\r\n.dot\r\nend");
  Welcome("sales.test", Account("a", "box\\a\\", false));
  Welcome("two.test", Account("b", "box\\b\\", false));
  Welcome("two.test", Account("c", "box\\c\\", true));
  // An empty domain does not match "*" either, so no folder d appears below.
  Welcome("", Account("d", "box\\d\\", false));
  // The sales text already ends in an end mark and is copied unchanged. The other is plain: the
  // POP3 layout doubles its leading dot and adds the mark, while the IMAP layout keeps it as it
  // is, under inbox.
  EXPECT_EQ(Tree(), (std::map<std::string, std::string>{
                        {"a/welcome.tmp", "Subject: sales\r\n\r\nhi\r\n.\r\n"},  // already spooled
                        {"b/welcome.tmp", "Subject: all\r\n\r\n..dot\r\nend\r\n.\r\n"},
                        {"c/inbox/welcome.imap", "Subject: all\r\n\r\n.dot\r\nend"}}));
  // An existing welcome file stays.
  dir.write("mail/box/b/welcome.tmp", "mine");
  Welcome("two.test", Account("b", "box\\b\\", false));
  EXPECT_EQ(dir.read("mail/box/b/welcome.tmp"), "mine");
  // A mailbox path with a parent step gets nothing.
  Welcome("two.test", Account("e", "box\\..\\e\\", false));
  EXPECT_FALSE(dir.exists("mail/e"));
  // A file whose last line ends with CR LF gains no empty line.
  dir.write("config/welcome.eml", "Subject: all\r\n\r\nlast line\r\n");
  Welcome("two.test", Account("f", "box\\f\\", false));
  EXPECT_EQ(dir.read("mail/box/f/welcome.tmp"), "Subject: all\r\n\r\nlast line\r\n.\r\n");
}

TEST_F(WelcomeTest, VariablesAreExpandedBeforeTheFileAppears) {
  // This line has a blank in place of the equals sign, which separates as well.
  dir.write("config/messages.dat", "* welcome.eml\r\n");
  dir.write("config/welcome.eml", "To: %%Recipient%%\r\n\r\nbody\r\n");
  std::string seenSender, seenFile;
  bool visible = true;
  // Records what the hook sees at the moment of the call, then does a real replacement. It
  // captures locals by reference, so it may only run while this test's variables exist.
  delivery::Hooks().expandMessageFileVariables = [&](delivery::TSMTPConnection& c, bool) {
    seenSender = c.Sender;
    seenFile = c.MessageFile;
    visible = dir.exists("mail/box/a/welcome.tmp");
    std::string s;
    platform::ReadWholeFile(c.MessageFile, s);
    // Thirteen is the length of "%%Recipient%%": nine letters and four percent signs.
    s.replace(s.find("%%Recipient%%"), 13, c.Recipients);
    return platform::WriteFileAtomic(c.MessageFile, s);
  };
  Welcome("One.Test", Account("a", "box\\a\\", false));
  EXPECT_EQ(seenSender, "<a@one.test>");
  // The expansion works on a file under another name, so a mail client never finds a message with
  // unexpanded variables.
  EXPECT_FALSE(visible);
  EXPECT_EQ(seenFile.find("welcome"), std::string::npos) << seenFile;
  // The semicolon after the address comes from the recipient list, which closes each entry with
  // one.
  EXPECT_EQ(Tree(), (std::map<std::string, std::string>{
                        {"a/welcome.tmp", "To: <a@one.test>;\r\n\r\nbody\r\n.\r\n"}}));
  // A failed expansion leaves no message.
  delivery::Hooks().expandMessageFileVariables = [](delivery::TSMTPConnection&, bool) {
    return false;
  };
  Welcome("one.test", Account("b", "box\\b\\", false));
  EXPECT_FALSE(dir.exists("mail/box/b/welcome.tmp"));
  EXPECT_TRUE(Tree().count("a/welcome.tmp"));
  // One file in total means the failed expansion left no working file in the mailbox either.
  EXPECT_EQ(Tree().size(), 1u);
}

}  // namespace
