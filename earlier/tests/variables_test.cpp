// The earlier message variables and welcome message beside the current
// engine's, on the same message.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/state.h"
#include "core/templates.h"
#include "delivery/convert.h"
#include "earlier/delivery.h"
#include "earlier/library.h"
#include "earlier/variables.h"
#include "platform/fs.h"
#include "platform/record.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "testsupport/installation.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Holds the temp folder and a sample message. There is no SetUp here: a test resets to the build
// it needs, and TearDown clears the profile and hooks, which are process-wide.
class EarlierVariablesTest : public ::testing::Test {
 protected:
  void TearDown() override { core::ResetLibraryState(); }

  core::TemplateValues Message() {
    dir.write("msg.eml", "From: Joe <Joe@Mail.Example.COM>\r\nTo: Ann <Ann@Two.Test>\r\n"
                         "Subject: hello\r\n\r\nbody\r\n");
    core::TemplateValues m;
    m.messageFile = dir.winPath() + "msg.eml";
    m.sender = "<Joe@Example.COM>";
    m.recipients = "<A@X.Test>; <b@y.test> ;";
    m.currentRecipient = 1;
    m.spamScore = 725;
    m.spamProbability = 9850;
    m.spamReasons = 0x03;
    return m;
  }
  testsupport::TempDir dir;
};

TEST_F(EarlierVariablesTest, VariablesBesideTheCurrentEngine) {
  // One text with the result expected from each engine. The earlier form leaves %%SpamScore%%
  // alone in any letter case but still expands %%SpamHits%%, and it keeps the case of domains.
  // %%SpamReason%% is empty in the current engine because no hook is set there.
  struct Row {
    const char* text;
    const char* earlierValue;
    const char* currentValue;
  } rows[] = {
      {"%%SpamScore%%", "%%SpamScore%%", "7.25"},
      {"[%%spamscore%%] %%SpamHits%%", "[%%spamscore%%] 7.25", "[7.25] 7.25"},
      {"%%SpamReason%%", "SpamAssassin=7.25,Bayes=98.50%", ""},
      {"%%Sender_Domain%%", "Example.COM", "example.com"},
      {"%%From_Domain%%", "Mail.Example.COM", "mail.example.com"},
      {"%%To_Domain%%", "Two.Test", "two.test"},
      {"%%Recipient_Domain%%", "X.Test", "x.test"},
      {"%%Current_Recipient%%", "b@y.test", "b@y.test"},
      {"%%Sender%% %%Subject%%", "<Joe@Example.COM> hello", "<Joe@Example.COM> hello"},
      {"%%SpamPercentage%%", "98.50", "98.50"},
  };
  // The current engine is checked before WireVariableHooks runs, since the hook is shared and
  // would give it a spam reason text too.
  core::ResetLibraryState();
  const core::TemplateValues m = Message();
  for (const Row& r : rows) EXPECT_EQ(core::ExpandVariables(m, r.text), r.currentValue) << r.text;
  earlier::ResetEarlierState();
  // Wired after the reset, so that the reset can't take the hook away again.
  earlier::WireVariableHooks();
  for (const Row& r : rows) EXPECT_EQ(earlier::ExpandVariables(m, r.text), r.earlierValue) << r.text;

  // Two "@": the earlier domain is everything after the first one.
  core::TemplateValues twoAts = m;
  twoAts.sender = "<a@b@C.Test>";
  EXPECT_EQ(earlier::ExpandVariables(twoAts, "%%Sender_Domain%%"), "b@C.Test");
  core::ResetLibraryState();
  EXPECT_EQ(core::ExpandVariables(twoAts, "%%Sender_Domain%%"), "c.test");
}

// Expansion must come to an end on directives, including two in one text, and must not take a lone
// percent sign for the start of a variable.
TEST_F(EarlierVariablesTest, DirectivesEndAndOrdinaryPercentSignsStay) {
  earlier::ResetEarlierState();
  const core::TemplateValues m = Message();
  // The two directives differ in their last number, and the bars between them make it visible what
  // is left of the text around them.
  const std::string out =
      earlier::ExpandVariables(m, "%%Delete Subject: 0 2%%|%%Delete Subject: 0 1%%|100% sure");
  EXPECT_EQ(out.find("%%Delete"), std::string::npos) << out;
  EXPECT_NE(out.find("|100% sure"), std::string::npos) << out;
}

// Adds a store installation and the means to build a bare account record, so welcome messages can
// be made without a stored account.
class EarlierWelcomeTest : public EarlierVariablesTest {
 protected:
  void SetUp() override {
    earlier::ResetEarlierState();
    earlier::WireVariableHooks();
    testsupport::UseStoreInstallation(dir);
  }
  // Fills just the three fields the welcome message needs. The second alias, "other", is there to
  // show that the address is built from the first one. The path is relative to the mail folder:
  // "box\a\" ends up as mail/box/a.
  platform::Record Account(const std::string& alias, const std::string& path, bool imap) {
    platform::Record r(store::kUserRecordSize);
    Set(r, 3, alias + ";other", 0);
    Set(r, 37, path, 0);
    Set(r, 25, "", imap ? 1 : 0);
    return r;
  }
  // Writes a field the way its kind stores it. For a bit field, size holds the bit's number, not a
  // length: size 2 gives the mask 4, and the other bits of that byte are kept. Other kinds that
  // are not text get a single byte. A failed ASSERT leaves this helper only, not the calling test.
  static void Set(platform::RecordView r, int number, const std::string& text, int value) {
    const store::UserField* f = store::FindUserField(number);
    ASSERT_NE(f, nullptr) << number;
    if (f->field.kind == platform::FieldKind::Text) r.SetText(f->field.offset, f->field.size, text);
    else if (f->field.kind == platform::FieldKind::Bit)
      r.SetU8(f->field.offset, value ? (r.U8(f->field.offset) | (1u << f->field.size))
                                     : (r.U8(f->field.offset) & ~(1u << f->field.size)));
    else r.SetU8(f->field.offset, static_cast<uint8_t>(value));
  }
  // The list lies in the config folder, so message files named without a path are looked for there
  // too.
  void Welcome(const std::string& domain, const platform::Record& r) {
    earlier::CreateWelcomeMessage(dir.winPath() + "config\\messages.dat", domain, r);
  }
};

TEST_F(EarlierWelcomeTest, ListLayoutsAndTheEarlierContext) {
  // "Sales.test" must match "sales.test", and the two blanks in "welcome  sales.eml" must shrink
  // to one, or the file written below with one blank would not be found.
  dir.write("config/messages.dat",
            "; welcome messages\r\nSales.test   =   welcome  sales.eml\r\n*=welcome.eml\r\n");
  dir.write("config/welcome sales.eml", "Subject: sales\r\n\r\nhi\r\n.\r\n");
  dir.write("config/welcome.eml",
            "From: %%Sender%%\r\nSubject: %%SpamScore%% %%Sender_Domain%%\r\n\r\n.dot\r\nend");
  Welcome("sales.test", Account("a", "box\\a\\", false));
  Welcome("", Account("d", "box\\d\\", false));  // the "*" line serves an empty domain
  Welcome("Two.Test", Account("c", "box\\c\\", true));
  // This message already ends with the dot line and has no variables, so it arrives byte for byte.
  EXPECT_EQ(dir.read("mail/box/a/welcome.tmp"), "Subject: sales\r\n\r\nhi\r\n.\r\n");
  // Here the message is turned into spool form: ".dot" becomes "..dot", the last line gets its
  // CRLF, and a blank line and the closing dot follow. With an empty domain the sender is "<d@>"
  // and its domain is empty.
  EXPECT_EQ(dir.read("mail/box/d/welcome.tmp"),
            "From: <d@>\r\nSubject: %%SpamScore%% \r\n\r\n..dot\r\nend\r\n\r\n.\r\n");
  const std::string imap = dir.read("mail/box/c/inbox/welcome.imap");
  ASSERT_GE(imap.size(), earlier::kImapHeaderLineSize);
  EXPECT_TRUE(earlier::StartsWithImapHeaderLine(imap));
  EXPECT_EQ(imap.substr(0, 16), "0000000000000000");
  // After the header line the IMAP file has the plain text: ".dot" is not doubled and no closing
  // dot is added. The address shows "two.test" although "Two.Test" was passed, because the domain
  // is lowered first.
  EXPECT_EQ(imap.substr(26), "From: <c@two.test>\r\nSubject: %%SpamScore%% two.test\r\n\r\n.dot\r\nend\r\n");
  // An existing file stays; a list without a matching line writes nothing.
  dir.write("mail/box/a/welcome.tmp", "mine");
  Welcome("sales.test", Account("a", "box\\a\\", false));
  EXPECT_EQ(dir.read("mail/box/a/welcome.tmp"), "mine");
  // The new list has no "*" line, so an empty domain finds no match.
  dir.write("config/messages.dat", "one.test=welcome.eml\r\n");
  Welcome("", Account("e", "box\\e\\", false));
  EXPECT_FALSE(dir.exists("mail/box/e/welcome.tmp"));
}

// With a 200 letter alias, the first 127 characters are "<" and 126 letters, so the "@", the
// domain and the ">" all fall away.
TEST_F(EarlierWelcomeTest, ALongSenderIsCutTo127Characters) {
  dir.write("config/messages.dat", "*=welcome.eml\r\n");
  dir.write("config/welcome.eml", "X-Sender: %%Sender%%\r\n\r\nbody\r\n");
  const std::string alias(200, 'a');
  Welcome("one.test", Account(alias, "box\\a\\", false));
  const std::string address = "<" + alias + "@one.test>";
  const std::string cut = address.substr(0, 127);
  EXPECT_EQ(dir.read("mail/box/a/welcome.tmp"), "X-Sender: " + cut + "\r\n\r\nbody\r\n\r\n.\r\n");
}

// A welcome message an account already has is never replaced: nothing is
// made for it (no variable is expanded), and a message another writer puts
// there while this one is made stays too.
TEST_F(EarlierWelcomeTest, AnExistingWelcomeMessageIsNeverReplaced) {
  dir.write("config/messages.dat", "*=welcome.eml\r\n");
  // %%SpamReason%% is used because its text comes from a hook, which lets the test count
  // expansions and act in the middle of one.
  dir.write("config/welcome.eml", "X-Reason: %%SpamReason%%\r\n\r\nbody\r\n");
  int expansions = 0;
  std::string appears;  // written by "another writer" during the expansion
  // Takes the place of the hook set in SetUp. Writing the file from here puts it after the first
  // check for an existing message but before the finished one is moved into place.
  core::TemplateHooks().spamReasonText = [&](const core::TemplateMessage&) {
    ++expansions;
    if (!appears.empty()) dir.write(appears, "theirs");
    return std::string("why");
  };
  dir.write("mail/box/a/welcome.tmp", "mine");
  dir.write("mail/box/c/inbox/welcome.imap", "mine");
  Welcome("one.test", Account("a", "box\\a\\", false));
  Welcome("one.test", Account("c", "box\\c\\", true));
  EXPECT_EQ(dir.read("mail/box/a/welcome.tmp"), "mine");
  EXPECT_EQ(dir.read("mail/box/c/inbox/welcome.imap"), "mine");
  // Both layouts were tried, so the count shows that each of them stops before expanding.
  EXPECT_EQ(expansions, 0) << "nothing is made for an account that has its message";

  appears = "mail/box/b/welcome.tmp";
  Welcome("one.test", Account("b", "box\\b\\", false));
  // The message was made this time, and it was the final move that gave way to the other writer's
  // file.
  EXPECT_EQ(expansions, 1);
  EXPECT_EQ(dir.read(appears), "theirs");
  appears.clear();
  // With no other writer the same hook leads to a normal message, which shows that the cases above
  // failed for the right reason.
  Welcome("one.test", Account("d", "box\\d\\", false));
  EXPECT_EQ(dir.read("mail/box/d/welcome.tmp"), "X-Reason: why\r\n\r\nbody\r\n\r\n.\r\n");
}

}  // namespace
