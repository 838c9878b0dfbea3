// The earlier build's delivery routines beside the current build's: the
// IMAP header line, the mailbox conversion across both builds, list items,
// reasons and the list-file check.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "core/state.h"
#include "delivery/context.h"
#include "delivery/convert.h"
#include "delivery/listfiles.h"
#include "earlier/delivery.h"
#include "earlier/library.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "testsupport/installation.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;

// EncodeDate gives the whole day and TryEncodeTime the part of a day, so their sum is the moment;
// milliseconds are 0.
platform::DateTime At(int y, int mo, int d, int h, int mi, int s) {
  platform::DateTime t = 0;
  platform::TryEncodeTime(h, mi, s, 0, t);
  return platform::EncodeDate(y, mo, d) + t;
}

// Gives a test its own folder with a store installation in it. The folder is a member of the
// fixture, so it still exists while TearDown runs and goes away afterwards.
class EarlierDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    earlier::ResetEarlierState();
    testsupport::UseStoreInstallation(dir);
  }
  void TearDown() override { core::ResetLibraryState(); }

  // Maps the path below mail/box to the file's bytes. Folders are left out, so an empty inbox left
  // by a conversion does not change the count. The iterator throws when mail/box does not exist.
  std::map<std::string, std::string> Tree() {
    std::map<std::string, std::string> out;
    const fs::path root = dir.file("mail/box");
    for (auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file())
        out[e.path().lexically_relative(root).string()] =
            dir.read("mail/box/" + e.path().lexically_relative(root).string());
    return out;
  }
  // Creates the parent folder first, so that names such as "raw/1.tmp" or "inbox/a.imap" can be
  // written into a mailbox that does not exist yet.
  void Put(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(dir.file("mail/box/" + rel)).parent_path());
    dir.write("mail/box/" + rel, bytes);
  }
  // The same mailbox path in Windows form, as the delivery routines take it. A subfolder in rel
  // needs a backslash here, while Put takes a slash.
  std::string Win(const std::string& rel) { return dir.winPath() + "mail\\box\\" + rel; }

  testsupport::TempDir dir;
};

// The last eight digits are the MS-DOS date and time words, date first. For 2025-01-05 the date is
// 45*512 + 1*32 + 5 = 5A25, counting years from 1980; 09:07:04 is 9*2048 + 7*32 + 4/2 = 48E2. The
// other two rows are the first and the last moment this form can hold. Seconds are stored halved,
// so the rows use even ones.
TEST(EarlierImapHeader, DigitsAndRecognition) {
  struct Row {
    platform::DateTime when;
    const char* digits;
  } rows[] = {
      {At(2025, 1, 5, 9, 7, 4), "00000000000000005A2548E2"},
      {At(1980, 1, 1, 0, 0, 0), "0000000000000000 00210000"},
      {At(2107, 12, 31, 23, 59, 58), "0000000000000000FF9FBF7D"},
  };
  for (const Row& r : rows) {
    std::string want = r.digits;
    // The blank in the second row only separates the digits for the reader; it is taken out before
    // comparing.
    std::erase(want, ' ');
    EXPECT_EQ(earlier::ImapHeaderDigits(r.when), want);
    EXPECT_TRUE(earlier::StartsWithImapHeaderLine(want + "\r\nA: 1\r\n"));
  }
  // The line is recognised only as 24 hexadecimal digits followed by CR LF. The rows break this
  // with empty text, a bare LF, 23 digits, an ordinary header and the letter Z.
  for (const char* text : {"", "00000000000000005A2548E2\n", "00000000000000005A2548E\r\n",
                           "Received: from x\r\n", "0000000000000000ZZ2548E2\r\n"})
    EXPECT_FALSE(earlier::StartsWithImapHeaderLine(text)) << text;
}

// A mailbox the current delivery wrote (spool form) goes to the earlier
// IMAP layout and back without a byte lost or cut.
TEST_F(EarlierDeliveryTest, CurrentMailboxToEarlierImapAndBack) {
  // One repetition is 33 bytes, an odd number, so the dotted lines fall at shifting offsets across
  // more than three blocks of 64 KB. A dot handled wrongly at a block's edge would show in the
  // comparison.
  std::string big = "Subject: big\r\n\r\n";
  while (big.size() < 3 * 65536) big += ".line with a leading dot\r\nplain\r\n";
  // The contents a conversion could damage: leading dots, a missing last line end, files shorter
  // than the 26-byte header line, and a NUL, which is why file 5 gives its length of 19. File 7
  // begins with text that looks like a header line but belongs to the message, so only the line
  // added by the conversion may be removed on the way back.
  const std::map<std::string, std::string> plain = {
      {"1.tmp", "A: 1\r\n\r\n.hidden\r\n..two\r\nx\r\n"},
      {"2.tmp", "A: 1\r\n\r\nno end line"},
      {"3.tmp", "ABC"},  // shorter than the header line
      {"4.tmp", ""},
      {"5.tmp", std::string("A: 1\r\n\r\n\0\xff\x80 bytes\r\n", 19)},
      {"6.tmp", big},
      {"7.tmp", "00000000000000005A2548E2\r\nlooks like a header line\r\n"},
  };
  const platform::DateTime stamp = At(2025, 1, 5, 9, 7, 4);
  std::map<std::string, std::string> spooled;
  for (const auto& [name, bytes] : plain) {
    Put("raw/" + name, bytes);
    ASSERT_TRUE(delivery::CopyToSpoolForm(Win("raw\\" + name), Win(name)));
    spooled[name] = dir.read("mail/box/" + name);
    // The time is set after the copy, because writing the file gives it a new one. The digits
    // expected in the file names and header lines below come from this stamp.
    ASSERT_TRUE(platform::SetFileModTime(Win(name), stamp));
  }
  // Removes the source files, so that the mailbox holds just the spooled ones and the counts below
  // are right.
  fs::remove_all(dir.file("mail/box/raw"));

  // With false as second argument the conversion goes to the IMAP layout, with true, as further
  // down, to POP3.
  ASSERT_TRUE(earlier::ConvertMailbox("box", false, false, false));
  const auto imap = Tree();
  ASSERT_EQ(imap.size(), plain.size());
  for (const auto& [name, bytes] : imap) {
    const std::string base = name.substr(6, 1);  // "inbox/<n>-..."
    EXPECT_EQ(name, "inbox/" + base + "-00000000000000005A2548E2.imap");
    // After the header line come the plain bytes, not the spooled ones: the conversion has undone
    // the spool form.
    EXPECT_EQ(bytes, "00000000000000005A2548E2\r\n" + plain.at(base + ".tmp")) << name;
  }

  ASSERT_TRUE(earlier::ConvertMailbox("box", true, false, false));
  const auto back = Tree();
  ASSERT_EQ(back.size(), plain.size());
  // The files have their first names again, and at() throws if one is missing. The bytes are
  // compared with the spool form recorded before the first conversion.
  for (const auto& [name, bytes] : spooled) EXPECT_EQ(back.at(name), bytes) << name;
}

// IMAP files the current build wrote carry no header line: the earlier
// POP3 conversion keeps every byte, as the current one does.
TEST_F(EarlierDeliveryTest, CurrentImapFilesToEarlierPop3) {
  const std::map<std::string, std::string> files = {
      {"a.imap", "Received: from somewhere by here\r\nSubject: whole\r\n\r\n.dot\r\n"},
      {"b.imap", "short"},
      {"c.imap", "00000000000000005A2548E2\r\nwritten by the earlier build\r\n"},
  };
  std::map<std::string, std::string> pop3[2];
  // Round 0 is the current build, round 1 the earlier one. A conversion changes the mailbox, so it
  // is emptied and filled again before either round.
  for (int build = 0; build < 2; ++build) {
    fs::remove_all(dir.file("mail/box"));
    for (const auto& [name, bytes] : files) Put("inbox/" + name, bytes);
    ASSERT_TRUE(build == 0 ? delivery::ConvertMailbox("box", true, false, true)
                           : earlier::ConvertMailbox("box", true, false, true));
    pop3[build] = Tree();
  }
  EXPECT_EQ(pop3[0].at("a.tmp"), pop3[1].at("a.tmp"));
  EXPECT_EQ(pop3[0].at("b.tmp"), pop3[1].at("b.tmp"));
  // The first line is kept because it is not a header line. ".dot" gets a second dot, and
  // "\r\n.\r\n" is put after the message's own line end.
  EXPECT_EQ(pop3[1].at("a.tmp"),
            "Received: from somewhere by here\r\nSubject: whole\r\n\r\n..dot\r\n\r\n.\r\n");
  // Only the earlier build knows the line: it leaves it out.
  EXPECT_EQ(pop3[0].at("c.tmp"), "00000000000000005A2548E2\r\nwritten by the earlier build\r\n\r\n.\r\n");
  EXPECT_EQ(pop3[1].at("c.tmp"), "written by the earlier build\r\n\r\n.\r\n");
}

TEST(EarlierContextHelpers, ListItemsBesideTheCurrentOnes) {
  struct Row {
    const char* list;
    size_t index;
    const char* earlierItem;
    const char* currentItem;
  } rows[] = {
      {"<a@x>;<b@y>", 0, "<a@x>", "<a@x>"},  {"<a@x>;<b@y>", 1, "<b@y>", "<b@y>"},
      {"<a@x>;<b@y>", 2, "", ""},            {"<a@x>", 0, "<a@x>", "<a@x>"},
      {"<a@x>", 1, "", ""},                  {"<a@x>;<b@y>;", 2, "", ""},
      {" a ; b ", 1, " b ", "b"},            {"a;;c", 1, "", ""},
      {"a;;c", 2, "c", "c"},                 {"", 0, "", ""},
  };
  // Items count from 0, and an index past the end gives an empty text. Empty items are counted, so
  // item 2 of "a;;c" is "c". Item 1 of " a ; b " shows the difference: the earlier build keeps the
  // blanks and the current one trims them.
  for (const Row& r : rows) {
    const std::string list = r.list;
    EXPECT_EQ(earlier::GetListItem(list, r.index), r.earlierItem) << r.list << " " << r.index;
    EXPECT_EQ(delivery::GetListItem(list, r.index), r.currentItem) << r.list << " " << r.index;
    EXPECT_EQ(list, r.list);  // the caller's text stays as it was
  }
}

TEST(EarlierContextHelpers, DomainsReasonsAndTheSender) {
  struct DomainRow {
    const char* address;
    const char* domain;
  } domains[] = {
      {"<Joe@Example.COM>", "Example.COM"}, {"joe@a@b", "a@b"}, {"no-at", ""}, {"<@x>", "x"}, {"", ""},
  };
  // The domain is what follows the first "@", without the angle brackets and with its case kept:
  // "joe@a@b" gives "a@b".
  for (const DomainRow& r : domains) EXPECT_EQ(earlier::GetAddressDomain(r.address), r.domain) << r.address;
  // A domain of 300 characters is cut to 255.
  EXPECT_EQ(earlier::GetAddressDomain("a@" + std::string(300, 'd')).size(), 255u);

  struct ReasonRow {
    uint16_t bits;
    const char* text;
  } reasons[] = {
      {0, ""},
      {0x01 | 0x02, "SpamAssassin=7.25,Bayes=98.50%"},
      {0x04 | 0x08, "Body,Charset"},
      {0x10 | 0x20 | 0x40, "StaticFilter,ContentFilter,AntiSpam"},
      {0x80 | 0x100 | 0x200 | 0x400, ""},
      {0x7FF, "SpamAssassin=7.25,Bayes=98.50%,Body,Charset,StaticFilter,ContentFilter,AntiSpam"},
  };
  // The two scores are passed in hundredths: 725 is written as 7.25 and 9850 as 98.50%. The names
  // follow the order of the bits, and bits 0x80 to 0x400 add no text, so 0x7FF reads the same as
  // 0x7F would.
  for (const ReasonRow& r : reasons) EXPECT_EQ(earlier::GetSpamReasonText(r.bits, 725, 9850), r.text) << r.bits;

  // The sender is 201 characters long with its brackets; the context keeps the first 127, so the
  // closing bracket is lost.
  const std::string longSender = "<" + std::string(190, 's') + "@" + std::string(8, 'd') + ">";
  const delivery::TSMTPConnection c = earlier::NewMessageContext(longSender, longSender);
  EXPECT_EQ(c.Sender, longSender.substr(0, 127));
  EXPECT_EQ(c.RecipientCount, 1);
}

// The same list files checked by both builds.
TEST_F(EarlierDeliveryTest, ListFilesBesideTheCurrentCheck) {
  // In both result columns 0 means that a line of the file matched and 1 that none did.
  struct Row {
    const char* what;
    const char* lines;
    const char* sender;
    const char* recipients;
    const char* address;
    int earlierResult;
    int currentResult;
  } rows[] = {
      {"address line, bare values", "joe@one.test\n", "joe@one.test", "x@two.test", "", 0, 0},
      {"domain line", "@One.Test\n", "joe@one.test", "x@two.test", "", 0, 0},
      {"wildcard", "*@*.test\n", "joe@one.test", "", "", 0, 0},
      {"sender scope", "s:joe@one.test\n", "joe@one.test", "x@two.test", "", 1, 0},
      {"recipient scope", "r:two.test\n", "joe@one.test", "x@two.test", "", 1, 0},
      {"brackets kept in the earlier build", "joe@one.test\n", "<joe@one.test>", "<x@two.test>", "", 1, 0},
      {"given address", "x@two.test\n", "joe@one.test", "y@three.test", "x@two.test", 0, 0},
      {"no match", "other.test\n# one.test\n", "joe@one.test", "x@two.test", "", 1, 1},
      {"exact without wildcards", "one.tes\n", "joe@one.test", "", "", 1, 1},
  };
  for (const Row& r : rows) {
    dir.write("config/list.dat", r.lines);
    const std::string file = dir.winPath() + "config\\list.dat";
    delivery::TSMTPConnection c;
    c.Sender = r.sender;
    c.Recipients = r.recipients;
    // The count has to agree with the recipient text: rows without a recipient get 0.
    c.RecipientCount = *r.recipients ? 1 : 0;
    // The earlier check takes "s:" and "r:" as part of the line and compares addresses with their
    // brackets, so those rows give 1 where the current check gives 0. A line starting with "#"
    // matches in neither build, although the sender's domain stands in it.
    EXPECT_EQ(earlier::CheckListFile(c, file, r.address), r.earlierResult) << r.what;
    EXPECT_EQ(delivery::CheckListFile(c, file, r.address), r.currentResult) << r.what;
  }
  // The account check: the address is sender and recipient.
  dir.write("config/list.dat", "two.test\n");
  EXPECT_EQ(earlier::CheckAddressListFile("x@two.test", dir.winPath() + "config\\list.dat"), 0);
  EXPECT_EQ(earlier::CheckAddressListFile("x@one.test", dir.winPath() + "config\\list.dat"), 1);
  // A file that does not exist answers 1, the same as a file without a match.
  EXPECT_EQ(earlier::CheckAddressListFile("x@two.test", dir.winPath() + "config\\missing.dat"), 1);
}

// Includes relative to the configuration folder; cycles of any length end
// at once, and a match behind the cycle is still found.
TEST_F(EarlierDeliveryTest, IncludeCyclesEndPromptly) {
  dir.write("config/a.dat", "{b.dat}\nnothing.test\n");
  dir.write("config/b.dat", "{C.DAT}\n");
  // Once b.dat names c.dat, this file closes the circle a, b, c, a and also includes itself. The
  // "sub/../" spellings name the same files by other paths, so comparing the include texts alone
  // would not recognise them as already visited.
  dir.write("config/c.dat", "{a.dat}\n{b.dat}\n{c.dat}\n{sub/../c.dat}\n{sub/../sub/../a.dat}\nfound.test\n");
  // The folder must exist, or "sub/.." may not resolve to the configuration folder.
  fs::create_directories(dir.file("config/sub"));
  delivery::TSMTPConnection c;
  c.Sender = "joe@found.test";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(earlier::CheckListFile(c, dir.winPath() + "config\\a.dat", ""), 1);  // "C.DAT" does not exist
  dir.write("config/b.dat", "{c.dat}\n");
  // The match is the last line of c.dat, behind all five includes, so ending a cycle must skip
  // only that include and not the rest of the file.
  EXPECT_EQ(earlier::CheckListFile(c, dir.winPath() + "config\\a.dat", ""), 0);
  c.Sender = "joe@elsewhere.test";
  // Without a match the check has to go through the whole set of includes, the longest walk of the
  // three.
  EXPECT_EQ(earlier::CheckListFile(c, dir.winPath() + "config\\a.dat", ""), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
