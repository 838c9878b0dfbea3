// rules.dat with a scripted rule engine, folder-name normalisation and
// parenthesis matching.
#include "store/imapfolders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/state.h"
#include "store/accounts.h"
#include "store/folders.h"
#include "store/sharedimap.h"
#include "testsupport/installation.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace uo = store::useroff;
using platform::Record;

// A rule engine whose conditions are "yes" or "no" after an optional
// prefix letter; "B" (body) needs the message.
class ScriptedRules : public store::RuleEvaluation {
 public:
  explicit ScriptedRules(std::vector<std::string>* log) : log_(log) {}
  // Takes the prefix out of the caller's string, so "Bno" goes on as "no" with type 6, while a
  // condition without the prefix keeps its text and the type it came with.
  void ParseRuleCondition(std::string& condition, store::RuleCondition& parsed) override {
    if (!condition.empty() && condition[0] == 'B') {
      parsed.type = 6;
      condition.erase(0, 1);
    }
  }
  // Type 6 alone is not enough: the caller must also pass textFlag as true, which lets it stop
  // asking for the message.
  bool RuleConditionNeedsMessage(int type, bool textFlag) override {
    return textFlag && type == 6;
  }
  // Logs only what follows the last slash or backslash, so the expected entry does not depend on
  // the temporary folder. With no separator, npos + 1 wraps to 0 and the whole name is logged.
  void ApplyRulesFile(const std::string& file) override {
    log_->push_back("prepare " + file.substr(file.find_last_of("\\/") + 1));
  }
  // Logs before answering, so the log shows the order and number of evaluations. Any text other
  // than exactly "yes" counts as false.
  bool EvaluateContentFilterCondition(const store::RuleCondition& c) override {
    log_->push_back("eval " + c.text);
    return c.text == "yes";
  }

 private:
  // Borrowed from the fixture, so the entries outlive the engine that beginRules creates.
  std::vector<std::string>* log_;
};

class MailboxRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetLibraryState();
    testsupport::UseStoreInstallation(dir);
    testsupport::AddStoreDomain(dir, "one.test");
    store::InitAccountCache();
    account.SetU8(uo::kAccountType, store::kUserAccount);
    account.SetText(uo::kAliasList, 255, "me");
    account.SetText(uo::kMailboxPath, 127, "one.test\\me\\");
    int32_t index = -1;
    ASSERT_TRUE(store::WriteAccount("one.test", account, index, "test"));
    Record owner(store::kUserRecordSize);
    owner.SetU8(uo::kAccountType, store::kUserAccount);
    owner.SetText(uo::kAliasList, 255, "owner");
    owner.SetText(uo::kMailboxPath, 127, "one.test\\owner\\");
    // Set back to -1 so that the second account is not written with an index left from the first.
    index = -1;
    ASSERT_TRUE(store::WriteAccount("one.test", owner, index, "test"));
    // The lambda captures this fixture and must not be called once the fixture is gone. It also
    // checks that the message pointer arrives unchanged.
    store::MailboxRuleHooks().beginRules = [this](void* message) {
      EXPECT_EQ(message, &fakeMessage);
      return std::make_unique<ScriptedRules>(&log);
    };
    // Only Work and Work\Sub are created for this mailbox; the table's "Missing" row depends on
    // that folder not existing.
    fs::create_directories(dir.file("mail/one.test/me/Work/Sub"));
    mailbox = store::GetFolderSettings()->mailFolder + "one.test\\me\\";
  }
  void TearDown() override { core::ResetLibraryState(); }
  void Rules(const std::string& text) { dir.write("mail/one.test/me/rules.dat", text); }

  testsupport::TempDir dir;
  Record account{store::kUserRecordSize};
  // Only its address matters, as the hook compares the pointer and reads nothing through it.
  int fakeMessage = 0;
  std::vector<std::string> log;
  std::string mailbox;
};

TEST_F(MailboxRulesTest, Table) {
  // The two grants drive the last two rows: "me" gets the share's path, while "viewer" gets true
  // with an empty folder. A true result therefore does not promise a usable folder.
  ASSERT_TRUE(store::SetSharedFolder("owner@one.test", "Team",
                                     {"me@one.test;1", "viewer@one.test;0"}, false));
  struct Case {
    const char* rules;
    const char* user;
    bool result;
    const char* folder;  // relative to the mailbox; "=" the mailbox; "!" empty; "@" the share
    bool shared;
  } cases[] = {
      {"", "me@one.test", false, "=", false},
      {"# nothing\r\n\r\n;yes\r\n", "me@one.test", false, "=", false},  // no folder: skipped
      {"Work;no\r\nWork/Sub;yes\r\nWork;yes\r\n", "me@one.test", true, "Work\\Sub", false},
      {"Work\\;yes\r\n", "me@one.test", true, "Work", false},
      // the first true rule decides even when its folder is missing
      {"Missing;yes\r\nWork;yes\r\n", "me@one.test", false, "=", false},
      // a target leaving the mailbox names nothing
      {"..\\owner;yes\r\nWork;yes\r\n", "me@one.test", false, "=", false},
      {"Work/../../owner;yes\r\n", "me@one.test", false, "=", false},
      // shared folders: post right "p" needed
      {"Team;yes\r\n", "me@one.test", true, "@", true},
      {"Team;yes\r\n", "viewer@one.test", true, "!", true},
  };
  for (const Case& c : cases) {
    Rules(c.rules);
    // Both outputs start fresh for each row, so a value left by the previous row cannot satisfy a
    // check.
    std::string folder;
    bool shared = false;
    EXPECT_EQ(store::ApplyMailboxRules(account, &fakeMessage, c.user, folder, &shared), c.result)
        << c.rules;
    std::string want = c.folder;
    // Turns the markers into full paths. The mailbox path keeps its closing backslash but a rule's
    // target has none, so "Work\;yes" must give the mailbox path plus "Work".
    if (want == "=") want = mailbox;
    else if (want == "!") want = "";
    else if (want == "@") want = store::GetSharedFolderPath("Team");
    else want = mailbox + want;
    EXPECT_EQ(folder, want) << c.rules;
    EXPECT_EQ(shared, c.shared) << c.rules;
  }
  // A missing rules.dat must give the same result as an empty one; this call also leaves out the
  // optional shared argument.
  fs::remove(dir.file("mail/one.test/me/rules.dat"));
  std::string folder;
  EXPECT_FALSE(store::ApplyMailboxRules(account, &fakeMessage, "me@one.test", folder));
  EXPECT_EQ(folder, mailbox);
}

TEST_F(MailboxRulesTest, MessagePreparedOnceBeforeTheFirstConditionNeedingIt) {
  Rules("Work;no\r\nWork;Bno\r\nWork;Bno\r\nWork/Sub;yes\r\n");
  std::string folder;
  EXPECT_TRUE(store::ApplyMailboxRules(account, &fakeMessage, "me@one.test", folder));
  // The plain "no" runs without preparation, the first "Bno" triggers it, the second must not
  // repeat it, and "yes" ends the run: one prepare and four evaluations.
  EXPECT_EQ(log, (std::vector<std::string>{"eval no", "prepare rules.dat", "eval no", "eval no",
                                           "eval yes"}));
  // Without a rule engine no condition holds.
  store::MailboxRuleHooks().beginRules = nullptr;
  // rules.dat still holds the "yes" rule that matched above, so the false result comes from the
  // missing engine alone.
  EXPECT_FALSE(store::ApplyMailboxRules(account, &fakeMessage, "me@one.test", folder));
  EXPECT_EQ(folder, mailbox);
}

// Inbox is recognised in any case, but only as the whole name or before the given separator or
// "*": "Inbox.Work" changes with "." and stays as it is with "/". What follows keeps its case. The
// spam name must match whole, so "Spam/Old" stays.
TEST(ImapFolderNames, Normalise) {
  core::ResetLibraryState();
  struct Case {
    const char* in;
    bool mapSpam;
    const char* sep;
    bool upper;
    const char* out;
  } cases[] = {
      {"Inbox", false, "/", true, "INBOX"},
      {"inBOX", false, "/", false, "inbox"},
      {"Inbox/Work", false, "/", true, "INBOX/Work"},
      {"Inbox.Work", false, ".", false, "inbox.Work"},
      {"Inbox.Work", false, "/", true, "Inbox.Work"},
      {"Inbox*", false, "/", true, "INBOX*"},
      {"Inboxes", false, "/", true, "Inboxes"},
      {"Spam", true, "/", true, "~spam"},
      {"SPAM", true, "/", true, "~spam"},
      {"Spam", false, "/", true, "Spam"},
      {"Spam/Old", true, "/", true, "Spam/Old"},
      {"", true, "/", true, ""},
  };
  for (const Case& c : cases) {
    std::string name = c.in;
    store::NormalizeIMAPFolderName(name, c.mapSpam, c.sep, c.upper);
    EXPECT_EQ(name, c.out) << c.in;
  }
  // Set after the table because its rows rely on the default name "Spam". Here "junk" matches
  // "Junk" despite its case, and the reset below keeps the hook from reaching later tests.
  store::MailboxRuleHooks().spamIMAPFolder = [] { return std::string("Junk"); };
  std::string name = "junk";
  store::NormalizeIMAPFolderName(name, true, "/", true);
  EXPECT_EQ(name, "~spam");
  core::ResetLibraryState();
}

// Positions count from 1, and 0 means no match. In "(a (b) c) tail)" the inner pair closes at 6
// and the outer at 9, so 9 is returned and the stray last parenthesis is ignored. Text that does
// not start with "(" gives 0.
TEST(ImapFolderNames, ParenthesesAndSlashes) {
  struct Case {
    const char* text;
    int pos;
  } cases[] = {
      {"()", 2},          {"(a (b) c) tail)", 9}, {"((()))", 6}, {"(", 0},
      {"", 0},            {"(a (b)", 0},          {"x(a)", 0},   {"(a)(b)", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(store::FindMatchingParenthesis(c.text), c.pos) << c.text;
  EXPECT_EQ(store::SlashesToBackslashes("a/b\\c/"), "a\\b\\c\\");
}

}  // namespace
