// Mailbox limits, quota warnings, archive copies, the responder (automatic
// replies, return receipts, over-limit replies) and copies, on a real
// installation with the clock fixed. Replies to remote senders are taken
// from the hand-off hook as they are handed on.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "core/servertexts.h"
#include "core/templates.h"
#include "delivery/headers.h"
#include "delivery/limits.h"
#include "delivery/mailbox.h"
#include "delivery/responder.h"
#include "delivery/settings.h"
#include "delivery/tests/fixture.h"
#include "platform/fs.h"
#include "store/config.h"
#include "store/folders.h"
#include "testsupport/shell.h"

namespace {

using namespace deliverytest;
using delivery::ResponderMode;
using delivery::TSMTPConnection;

namespace st = store::setting;

// Property numbers.
constexpr int kMaxMessageSize = 27;
constexpr int kLimitSwitch = 39;
constexpr int kMailboxLimit = 40;
constexpr int kCopyList = 47;
constexpr int kResponderFrom = 61;
constexpr int kToOnly = 62;
constexpr int kQuotaAddress = 77;
// Unlike the numbers above, which go through store::FindUserField to get an offset, this one is
// passed to SetI32 as it stands, so it is a byte offset into the domain record.
constexpr size_t kDomainMaxMessageSize = 893;

// One hand-off to a remote address as the hook saw it: the recipient list with a single trailing
// semicolon removed, and the whole message file with headers, body and closing dot line.
struct Sent {
  std::string to;
  std::string bytes;
};

// Fixture for a complete installation with the template and delivery hooks wired up. The hand-off
// hook captures this fixture and fills sent, so a test reads remote replies with Take and local
// ones with Stored.
class ResponderTest : public ::testing::Test, public DeliveryFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(database));
    // The hooks are process-wide and are set again for each test. Without these two the templates
    // could not write reply headers through the delivery code or expand variables such as
    // %%Subject%%.
    core::TemplateHooks().writeGeneratedHeaders =
        [](platform::File& out, std::string_view from, std::string_view to, bool noId,
           bool noSubject, core::SessionSocket* socket, std::string_view subject) {
          return delivery::WriteGeneratedHeaders(out, from, to, noId, noSubject, socket, subject);
        };
    delivery::Hooks().expandVariables = [](TSMTPConnection& c, const std::string& text) {
      delivery::TemplateContext m(c);
      return core::ExpandVariables(m, text);
    };
    // The message file is read during the call, so the test keeps its bytes whatever happens to
    // the file later. The list must not be empty, because back() is called on it. Returning true
    // reports the hand-off as done.
    delivery::Hooks().handOffRemote = [this](TSMTPConnection& c, const std::string& list) {
      std::string bytes;
      platform::ReadWholeFile(c.MessageFile, bytes);
      // Taken only after the file has been read, so that threads answering at the same time wait
      // for each other just for the push_back.
      std::lock_guard l(mu);
      sent.push_back({list.back() == ';' ? list.substr(0, list.size() - 1) : list, bytes});
      return true;
    };
    SetDay(2026, 12, 14);
  }
  void TearDown() override {
    core::TemplateHooks() = core::TemplateHooksT();
    TearDownInstallation();
  }
  // A new, empty installation for the next row of a table.
  void Fresh() {
    // The order matters: take the old installation down, empty its folder, drop replies left from
    // the last row, then set up again. Anything a test writes or configures before this call is
    // lost, and the clock goes back to 14 December 2026.
    TearDown();
    // Only the contents go; the folder itself keeps its path. Tables that stored dir.file() or
    // dir.winPath() results before the loop therefore still point into the new installation.
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    Take();
    // SetUp is virtual, so in the storage tests this goes through the derived version and keeps
    // the chosen kind of storage.
    SetUp();
  }

  // Days on a scale where 1 January 1970 is 25569, the form respond.dat stores: 14 December 2026
  // is 20801 days after that, so 46370. timegm works in UTC and normalises the date, which is why
  // 32 December is accepted as 1 January.
  static double DayNumber(int y, int m, int d) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    return static_cast<double>(timegm(&t)) / 86400.0 + 25569.0;
  }
  static void SetDay(int y, int m, int d) {
    // Turns the day number back into Unix seconds and adds twelve hours. At noon UTC a time zone
    // less than twelve hours away still sees the same calendar date.
    platform::SetFixedUnixTime((DayNumber(y, m, d) - 25569.0) * 86400.0 + 12 * 3600);
  }

  // A user account; edit may set any field of the record.
  void Add(const std::string& alias, Layout layout,
           const std::function<void(platform::RecordView)>& edit = {},
           const std::string& domain = "one.test") {
    platform::Record r(store::kUserRecordSize);
    r.SetText(store::useroff::kAliasList, 255, alias);
    r.SetText(store::useroff::kMailboxName, 127, alias);
    r.SetText(store::useroff::kMailboxPath, 127, domain + "\\" + alias + "\\");
    r.SetU8(store::useroff::kMailboxType, layout == Layout::kImap ? 1 : 0);
    // Runs after the defaults are in place, so a test can replace any of them, as the To-only test
    // does with the alias list.
    if (edit) edit(r);
    int32_t index = -1;
    ASSERT_TRUE(store::WriteAccount(domain, r, index, "test"));
  }
  static void U32(platform::RecordView r, int number, uint32_t v) {
    // The lookup result is dereferenced without a check, so number has to be one that
    // FindUserField knows.
    r.SetU32(store::FindUserField(number)->field.offset, v);
  }
  platform::Record Account(const std::string& address) {
    platform::Record r(store::kUserRecordSize);
    EXPECT_TRUE(store::FindAccount(address, r, true)) << address;
    return r;
  }
  // A responder of mode 1-3 with a period, its file in the domain's
  // autoresp folder.
  void AddResponder(const std::string& alias, int mode, int period, const std::string& text,
                    const std::string& body = "I am away.\r\n",
                    const std::function<void(platform::RecordView)>& more = {}) {
    fs::create_directories(dir.file("config/one.test/autoresp"));
    dir.write("config/one.test/autoresp/away.txt", body);
    Add(alias, Layout::kPop3, [&](platform::RecordView r) {
      // One byte holds both values: the mode in the low two bits and the period above them. Mode 3
      // with 7 days gives 3 | 28 = 31. The cast to eight bits leaves room for periods up to 63.
      r.SetU8(store::useroff::kResponder, static_cast<uint8_t>(mode | (period << 2)));
      r.SetText(store::useroff::kResponderText, 127, text);
      // Applied last, so it may override the responder fields as well as those set by Add.
      if (more) more(r);
    });
  }

  // Delivers a message from `from` (envelope) to the recipient.
  bool Send(const std::string& to, const std::string& from, const std::string& head,
            const std::string& body = "hello\r\n") {
    // Each header line in head must bring its own CR LF, because only the blank line is added
    // here. The file ends with the SMTP dot line, which is why expected bodies in these tests end
    // in a dot line too.
    const std::string bytes = head + "\r\n" + body + ".\r\n";
    // The envelope sender is written with its angle brackets, and "<>" stands for the null sender.
    // It is independent of any From header in head.
    return Deliver(to, bytes, [&](TSMTPConnection& c) { c.Sender = from; });
  }
  // Swapping under the lock empties sent, so each call returns just the replies since the previous
  // one. Tests use that to check one step at a time.
  std::vector<Sent> Take() {
    std::lock_guard l(mu);
    std::vector<Sent> out;
    out.swap(sent);
    return out;
  }
  static std::string HeaderOf(const std::string& bytes, const std::string& name) {
    // The search needs a CR LF before the name, so a header on the very first line is not found
    // and gives "(none)". The match is case-sensitive, and name must include the colon and the
    // space, or the space stays in the result.
    const size_t p = bytes.find("\r\n" + name);
    if (p == std::string::npos) return "(none)";
    const size_t start = p + 2 + name.size();
    // When no CR LF follows, find returns npos and the length becomes huge, which substr cuts to
    // the end of the string.
    return bytes.substr(start, bytes.find("\r\n", start) - start);
  }
  static std::string BodyOf(const std::string& bytes) {
    // The first blank line ends the headers. The result keeps the final dot line, and a message
    // without a blank line gives an empty body.
    const size_t p = bytes.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : bytes.substr(p + 4);
  }
  std::string RespondDat(const std::string& alias) {
    const std::string rel = "mail/one.test/" + alias + "/respond.dat";
    // A missing file and an empty one both read as an empty string; the test of mode 1 relies on
    // this to show that no sender was recorded.
    return dir.exists(rel) ? dir.read(rel) : std::string();
  }

  bool database = false;  // accounts in a real SQLite file instead of users.cfg
  // Guards sent, which the hand-off hook fills from several threads in the concurrency test.
  std::mutex mu;
  std::vector<Sent> sent;
};

// The same replies with the accounts in either storage.
class ResponderStorageTest : public ResponderTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // Has to come first: the base SetUp passes database on when it creates the installation.
    database = GetParam();
    ResponderTest::SetUp();
  }
};
INSTANTIATE_TEST_SUITE_P(Storage, ResponderStorageTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Database" : "Files"; });

TEST_P(ResponderStorageTest, OverLimitReplyAndOneAutoresponsePerSender) {
  // A largest message of 1, which the 3,000-byte body below exceeds.
  Add("box", Layout::kPop3, [](platform::RecordView r) { U32(r, 27, 1); });
  AddResponder("away", 2, 0, "away.txt");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Send("box@one.test", "<far@remote.test>", "Subject: big\r\n",
                     std::string(3000, 'x') + "\r\n"));
    ASSERT_TRUE(Send("away@one.test", "<far@remote.test>", "Subject: hi\r\n"));
  }
  std::vector<std::string> subjects;
  for (const Sent& r : Take()) subjects.push_back(HeaderOf(r.bytes, "Subject: "));
  // Two rounds give three replies, not four. The over-limit reply goes out for every oversized
  // message, while mode 2 answers the same sender only in the first round.
  EXPECT_EQ(subjects, (std::vector<std::string>{"Delivery unsuccessful: The message is too long",
                                                "Re: hi",
                                                "Delivery unsuccessful: The message is too long"}));
  EXPECT_TRUE(Stored("one.test/box", ".tmp").empty());
  // Both messages are stored although only one was answered: the responder's memory of senders
  // does not affect delivery.
  EXPECT_EQ(Stored("one.test/away", ".tmp").size(), 2u);
}

// ---- limits and the over-limit reply ----

TEST_F(ResponderTest, OverLimitRepliesByKindOfLimit) {
  // setup changes the installation or its domain and account edits the user record. Both are
  // functions because they must run after Fresh, which would wipe settings made while the table is
  // built.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<void(platform::RecordView)> account;
    size_t bodySize;
    bool stored;
    std::string subject;  // "" : no reply
  } cases[] = {
      {"within every limit", [] {},
       [](platform::RecordView r) {
         r.SetU8(store::FindUserField(kLimitSwitch)->field.offset, 1);
         U32(r, kMailboxLimit, 100);
         U32(r, kMaxMessageSize, 50);
       },
       1000, true, ""},
      {"mailbox limit", [] {},
       [](platform::RecordView r) {
         // One limit is set per row, so the subject of the reply shows which check fired. The
         // limit of 1 is already exceeded by a body of 4,000 bytes.
         r.SetU8(store::FindUserField(kLimitSwitch)->field.offset, 1);
         U32(r, kMailboxLimit, 1);
       },
       4000, false, "Delivery unsuccessful: Mailbox has exceeded the limit"},
      {"account's largest message", [] {},
       [](platform::RecordView r) { U32(r, kMaxMessageSize, 1024); }, 2 * 1024 * 1024, false,
       "Delivery unsuccessful: The message is too long"},
      {"domain's largest message (setting 160)",
       [this] {
         store::SetConfigInt(st::kDomainLimitsOn, 1);
         // The account has no limit of its own in this row, so the refusal of 4,000 bytes can only
         // come from the domain's value of 2.
         SaveDomain(0, [](platform::RecordView d) { d.SetI32(kDomainMaxMessageSize, 2); });
       },
       {}, 4000, false, "Delivery unsuccessful: The message is too long"},
      {"domain disk quota (setting 63)",
       [this] {
         store::SetConfigInt(st::kDeliveryOption63, 1);
         SaveDomain(0, [](platform::RecordView d) { d.SetI32(store::domoff::kDiskQuota, 1); });
         // The old file lies in a different mailbox of the same domain. The new message has a body
         // of just 100 bytes, so the refusal shows that the quota counts the whole domain and not
         // the receiving mailbox.
         dir.write("mail/one.test/other/old.tmp", std::string(3000, 'x'));
       },
       {}, 100, false, "Delivery unsuccessful: Mailbox has exceeded the limit"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_NO_FATAL_FAILURE(Fresh());
    k.setup();
    ASSERT_NO_FATAL_FAILURE(Add("box", Layout::kPop3, k.account));
    ASSERT_TRUE(Send("box@one.test", "<far@remote.test>",
                     "From: far@remote.test\r\nSubject: Big one\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n",
                     std::string(k.bodySize, 'b') + "\r\n"));
    EXPECT_EQ(Stored("one.test/box", ".tmp").size(), k.stored ? 1u : 0u);
    const std::vector<Sent> replies = Take();
    if (k.subject.empty()) {
      EXPECT_TRUE(replies.empty());
      continue;
    }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].to, "<far@remote.test>");
    const std::string& m = replies[0].bytes;
    EXPECT_EQ(HeaderOf(m, "Subject: "), k.subject);
    EXPECT_EQ(HeaderOf(m, "From: "), "Mail Delivery Subsystem <MAILER-DAEMON@one.test>");
    EXPECT_EQ(HeaderOf(m, "Auto-Submitted: "), "auto-replied");
    // The two kinds of reply share one layout and differ in the subject and the sentence after the
    // address, so the subject decides which sentence is expected.
    const bool tooLong = k.subject.find("too long") != std::string::npos;
    // The body repeats the subject, names the refused address, gives the reason and then quotes
    // the original Subject and Date. The original From header was sent too but is not quoted.
    EXPECT_EQ(BodyOf(m),
              k.subject + "\r\n\r\n" +
                  core::DefaultServerText(core::ServerTextId::stFollowingAddress) +
                  "\r\n<box@one.test>\r\n\r\n" +
                  (tooLong ? "The size of the message exceeded the message size limit"
                           : "The size of this mailbox has exceeded the mailbox limit") +
                  "\r\n\r\nSubject: Big one\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n.\r\n");
    // The account record itself never changes type.
    EXPECT_EQ(Account("box@one.test").U8(store::useroff::kAccountType), 0);
  }
}

TEST_F(ResponderTest, OverLimitReplyGoesOnlyWhereItShould) {
  Add("box", Layout::kPop3, [](platform::RecordView r) { U32(r, kMaxMessageSize, 1); });
  Add("local", Layout::kPop3);
  const std::string big = std::string(3000, 'x') + "\r\n";
  // Bulk mail and the null sender get nothing; a local sender's reply lands
  // in its mailbox.
  ASSERT_TRUE(Send("box@one.test", "<far@remote.test>", "Subject: a\r\nPrecedence: bulk\r\n", big));
  ASSERT_TRUE(Send("box@one.test", "<>", "Subject: b\r\n", big));
  EXPECT_TRUE(Take().empty());
  // This sender has an account here, so its reply does not pass through the remote hook; the next
  // line expects that hook to have seen nothing.
  ASSERT_TRUE(Send("box@one.test", "<local@one.test>", "Subject: c\r\n", big));
  EXPECT_TRUE(Take().empty());
  const auto replies = Stored("one.test/local", ".tmp");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(HeaderOf(replies[0], "Subject: "), "Delivery unsuccessful: The message is too long");
  EXPECT_TRUE(Stored("one.test/box", ".tmp").empty());
  // A mailing list account (type 1) takes the "too long" texts too.
  platform::Record list(store::kUserRecordSize);
  // This record is built in memory and not written to the store. Responder is called directly with
  // it, which tests the account type without a list delivery.
  list.SetU8(store::useroff::kAccountType, 1);
  list.SetText(store::useroff::kAliasList, 255, "list");
  const std::string file = Spool("Subject: d\r\n\r\nx\r\n.\r\n");
  TSMTPConnection c = Context(file);
  delivery::Responder(c, list, ResponderMode::kOverLimit, "list@one.test");
  const auto listReply = Take();
  ASSERT_EQ(listReply.size(), 1u);
  EXPECT_NE(BodyOf(listReply[0].bytes).find("<list@one.test>\r\n\r\nThe size of the message exceeded"),
            std::string::npos);
}

// ---- quota warnings ----

TEST_F(ResponderTest, OneQuotaWarningPerCrossing) {
  // The mailbox limit below is 100 kB, so a threshold in percent and a size in kB are the same
  // number. In the first row 91 warns, 95 and 99 stay silent because a warning is out, 40 resets
  // that state, and 92 warns again.
  struct Case {
    int threshold;
    std::vector<std::pair<int, bool>> steps;  // (kB in the mailbox after the step, warning sent)
  } cases[] = {
      {90, {{50, false}, {91, true}, {95, false}, {99, false}, {40, false}, {92, true}, {93, false}}},
      {150, {{95, false}, {99, false}, {100, true}, {100, false}}},  // above 100 acts as 100
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.threshold);
    ASSERT_NO_FATAL_FAILURE(Fresh());
    store::SetConfigInt(st::kQuotaCheckByte, k.threshold);
    ASSERT_NO_FATAL_FAILURE(Add("box", Layout::kPop3, [](platform::RecordView r) {
      r.SetU8(store::FindUserField(kLimitSwitch)->field.offset, 1);
      U32(r, kMailboxLimit, 100);
      r.SetText(store::FindUserField(kQuotaAddress)->field.offset, 127, "admin@remote.test");
    }));
    // Carries the contents of flags.dat from one step to the next, because the mailbox folder is
    // deleted and rebuilt each time.
    std::string flags;
    for (const auto& [kb, warned] : k.steps) {
      SCOPED_TRACE(kb);
      // The mailbox holds one old file; the message itself is 1 kB.
      fs::remove_all(dir.file("mail/one.test/box"));
      // The old file takes (kb - 1) * 1024 bytes and the message adds the last 1,024. For the step
      // 91 that is 92,160 + 1,024 = 93,184 bytes, exactly 91 kB.
      fs::create_directories(dir.file("mail/one.test/box"));
      // flags.dat survives the cleaning: it is the state under test.
      dir.write("mail/one.test/box/old.tmp", std::string((kb - 1) * 1024, 'o'));
      // Skipped when the last step left no file or an empty one, so the delivery then starts
      // without flags.dat, as in a new mailbox.
      if (!flags.empty()) dir.write("mail/one.test/box/flags.dat", flags);
      // 12 + 2 + 1,007 + 3 bytes: the message is 1 kB.
      ASSERT_TRUE(Send("box@one.test", "<far@remote.test>", "Subject: s\r\n",
                       std::string(1005, 'm') + "\r\n"));
      flags = dir.exists("mail/one.test/box/flags.dat") ? dir.read("mail/one.test/box/flags.dat")
                                                        : std::string();
      const auto replies = Take();
      if (warned) {
        ASSERT_EQ(replies.size(), 1u);
        // The owner's copy is local (stored), the extra address remote.
        EXPECT_EQ(replies[0].to, "<admin@remote.test>");
        EXPECT_EQ(HeaderOf(replies[0].bytes, "Subject: "), "Warning: mailbox close to quota");
        // The header names both recipients even in the copy for the remote one, because a single
        // message is written for the owner and the extra address.
        EXPECT_EQ(HeaderOf(replies[0].bytes, "To: "), "box@one.test;admin@remote.test");
        EXPECT_EQ(BodyOf(replies[0].bytes),
                  core::DefaultServerText(core::ServerTextId::stWarningSpaceText) + "\r\n.\r\n");
      } else {
        // The streamed text is evaluated only when the expectation fails, that is when replies has
        // an element, so replies[0] is not touched on an empty vector.
        EXPECT_TRUE(replies.empty())
            << replies[0].to << " " << HeaderOf(replies[0].bytes, "Subject: ") << " " << flags;
      }
    }
  }
}

TEST_F(ResponderTest, FlagsFileReadsOnlyAOne) {
  const std::string path = dir.winPath() + "flags.dat";
  EXPECT_FALSE(delivery::AccessFlagsFile(path, false));  // missing
  // The first line must be exactly "1" once spaces are trimmed. Text on later lines is ignored, a
  // missing line end is accepted, and "11" does not count as set.
  for (const auto& [text, set] : std::vector<std::pair<std::string, bool>>{
           {"1\r\n", true}, {"1", true}, {" 1 \r\nrest", true}, {"0\r\n", false}, {"", false},
           {"11\r\n", false}, {"x", false}}) {
    dir.write("flags.dat", text);
    EXPECT_EQ(delivery::AccessFlagsFile(path, false), set) << text;
  }
  ASSERT_TRUE(delivery::AccessFlagsFile(path, true, 1));
  EXPECT_EQ(dir.read("flags.dat"), "1\r\n");
  // Writing does not create the folder; a file that cannot be written is reported by false.
  EXPECT_FALSE(delivery::AccessFlagsFile(dir.winPath() + "missing\\flags.dat", true, 1));
}

// ---- archive copies ----

TEST_F(ResponderTest, ArchiveCopiesMirrorTheMailFolder) {
  store::SetConfigInt(st::kDeliveryOption153, 1);
  // The quoted part is a date pattern filled in from the fixed clock, so with 2026 as the year the
  // copies land below archive/2026.
  store::SetConfigText(st::kDeliveryFolder154, dir.winPath() + "archive\\\"yyyy\"\\");
  Add("pop", Layout::kPop3);
  Add("imap", Layout::kImap);
  Add("two", Layout::kPop3, {}, "two.test");
  ASSERT_TRUE(Send("pop@one.test;imap@one.test;two@two.test", "<far@remote.test>", "Subject: a\r\n"));
  // Lists the extensions in an archive folder. A folder that was not created counts as empty, so
  // the same helper can show that nothing was archived.
  auto files = [&](const std::string& rel) {
    std::vector<std::string> out;
    if (!fs::is_directory(dir.file(rel))) return out;
    for (const auto& e : fs::directory_iterator(dir.file(rel))) out.push_back(e.path().extension());
    return out;
  };
  EXPECT_EQ(files("archive/2026/one.test/pop"), std::vector<std::string>{".tmp"});
  // The archive repeats the mailbox layout: an IMAP account gets its inbox subfolder and the .imap
  // extension, a POP3 account a .tmp file directly in its folder.
  EXPECT_EQ(files("archive/2026/one.test/imap/inbox"), std::vector<std::string>{".imap"});
  EXPECT_EQ(files("archive/2026/two.test/two"), std::vector<std::string>{".tmp"});

  // With setting 438 only listed domains (exact case) are archived.
  fs::remove_all(dir.file("archive"));
  store::SetConfigInt(st::kDomainArchiving, 1);
  {
    // The lock is held only inside these braces. It has to be released before the calls below,
    // which read the same list of domains.
    std::unique_lock l(store::Config().mu);
    store::Config().archiveDomains = {"two.test", "ONE.TEST"};
  }
  EXPECT_TRUE(delivery::IsArchiveDomain("two.test"));
  EXPECT_FALSE(delivery::IsArchiveDomain("one.test"));
  ASSERT_TRUE(Send("pop@one.test;two@two.test", "<far@remote.test>", "Subject: b\r\n"));
  EXPECT_TRUE(files("archive/2026/one.test/pop").empty());
  EXPECT_EQ(files("archive/2026/two.test/two").size(), 1u);
}

TEST_F(ResponderTest, ArchiveCopyKeepsEveryCopyInsideTheArchive) {
  // Only the folder is set, without the switch the previous test turns on, because ArchiveCopy is
  // called directly here.
  store::SetConfigText(st::kDeliveryFolder154, dir.winPath() + "archive\\");
  const std::string mail = store::GetFolderSettings()->mailFolder;
  dir.write("spool/a.tmp", "one");
  const std::string file = dir.winPath() + "spool\\a.tmp";
  // The same name twice: the second copy gets a new name, nothing lost.
  delivery::ArchiveCopy(file, mail + "one.test\\box\\");
  dir.write("spool/a.tmp", "two");
  delivery::ArchiveCopy(file, mail + "one.test\\box\\");
  std::multiset<std::string> got;
  for (const auto& e : fs::directory_iterator(dir.file("archive/one.test/box")))
    got.insert(dir.read("archive/one.test/box/" + e.path().filename().string()));
  // A multiset compares the contents without regard to directory order and would still notice if
  // one text had been stored twice and the other lost.
  EXPECT_EQ(got, (std::multiset<std::string>{"one", "two"}));
  // The first copy keeps its name and it is the later one that is renamed. The source stays in the
  // spool folder as well, since the next call copies it again without rewriting it.
  EXPECT_EQ(dir.read("archive/one.test/box/a.tmp"), "one");
  // A folder outside the mail folder goes below special\ by its whole path.
  delivery::ArchiveCopy(file, dir.winPath() + "elsewhere\\x\\");
  // The leading slash of the absolute path is dropped, so the rest can be appended below special.
  const std::string rel = "archive/special/" + dir.path().substr(1) + "/elsewhere/x/a.tmp";
  EXPECT_TRUE(dir.exists(rel)) << rel;
  // Nothing climbs out of the archive folder.
  for (const std::string& bad : {mail + "..\\..\\out\\", mail + "one.test\\..\\..\\..\\out\\",
                                 std::string("..\\..\\out\\")}) {
    delivery::ArchiveCopy(file, bad);
    // Two places are checked because the start of the climb differs: two levels up from
    // archive/special ends at out inside the installation folder, two levels up from archive
    // itself ends one level above it.
    EXPECT_FALSE(fs::exists(dir.file("out"))) << bad;
    EXPECT_FALSE(fs::exists(dir.path() + "/../out/a.tmp")) << bad;
  }
}

// ---- the autoresponder ----

TEST_F(ResponderTest, ModesAndPeriods) {
  const std::string head = "From: far@remote.test\r\nSubject: Question\r\n";
  struct Step {
    int day;       // December 2026 (32 = 1 January 2027)
    bool replied;
  };
  struct Case {
    // Mode 1 answers every message and mode 2 a sender once. Mode 3 answers again when the period
    // has passed: with 7 days, an answer on the 1st silences the 4th, and after the one on the 9th
    // the 16th is answered, so exactly 7 days is enough.
    int mode, period;
    std::vector<Step> steps;
  } cases[] = {
      {1, 0, {{14, true}, {14, true}, {15, true}}},
      {2, 0, {{14, true}, {14, false}, {30, false}}},
      {3, 7, {{1, true}, {4, false}, {9, true}, {10, false}, {16, true}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    ASSERT_NO_FATAL_FAILURE(Fresh());
    AddResponder("away", k.mode, k.period, "away.txt");
    for (const Step& s : k.steps) {
      SCOPED_TRACE(s.day);
      // Set after Fresh, which puts the clock back to the 14th.
      SetDay(2026, 12, s.day);
      ASSERT_TRUE(Send("away@one.test", "<far@remote.test>", head));
      EXPECT_EQ(Take().size(), s.replied ? 1u : 0u);
    }
    if (k.mode >= 2) {
      // One line per sender, carrying the day of the last answer.
      const int last = k.mode == 3 ? 16 : 14;
      EXPECT_EQ(RespondDat("away"),
                "<far@remote.test>;" + std::to_string(static_cast<int>(DayNumber(2026, 12, last))) +
                    "\r\n");
    } else {
      EXPECT_EQ(RespondDat("away"), "");
    }
  }
}

TEST_F(ResponderTest, ReplyText) {
  AddResponder("away", 1, 0, "away.txt",
               "Hello %%From%%,\r\n.starts with a dot\r\n$$SetHeader X-Away: yes$\r\n"
               "About: %%Subject%%\r\n%%Exec /bin/echo run%%\r\n%%Include /etc/hostname%%\r\n",
               [](platform::RecordView r) {
                 // Only the part before the semicolon is used as the display name; "note" must not
                 // appear in the From header.
                 r.SetText(store::useroff::kNameAndComment, 254, "Anna Away;note");
               });
  ASSERT_TRUE(Send("away@one.test", "<far@remote.test>",
                   "From: far@remote.test\r\nSubject: Question\r\nReply-To: Far <answers@remote.test>\r\n"));
  auto replies = Take();
  ASSERT_EQ(replies.size(), 1u);
  const std::string& m = replies[0].bytes;
  // Reply-To takes precedence over the envelope sender, and only its address is kept, without the
  // name "Far".
  EXPECT_EQ(replies[0].to, "<answers@remote.test>");
  EXPECT_EQ(HeaderOf(m, "From: "), "Anna Away <away@one.test>");
  EXPECT_EQ(HeaderOf(m, "To: "), "<answers@remote.test>");
  EXPECT_EQ(HeaderOf(m, "Subject: "), "Re: Question");
  // The $$SetHeader line of the file turns into a header and leaves no line in the body. The
  // file's line that starts with a dot is sent with a second dot, so it cannot be taken for the
  // end of the message.
  EXPECT_EQ(HeaderOf(m, "X-Away: "), "yes");
  EXPECT_EQ(HeaderOf(m, "Auto-Submitted: "), "auto-replied");
  // The account holder's file runs no command and includes no file.
  EXPECT_EQ(BodyOf(m),
            "Hello far@remote.test,\r\n..starts with a dot\r\nAbout: Question\r\n"
            "%%Exec /bin/echo run%%\r\n%%Include /etc/hostname%%\r\n.\r\n");

  // The responder's own From text, and a subject that already says "Re:".
  ASSERT_NO_FATAL_FAILURE(Fresh());
  AddResponder("away", 1, 0, "away.txt", "x\r\n", [](platform::RecordView r) {
    r.SetText(store::FindUserField(kResponderFrom)->field.offset, 63, " Office <office@one.test> ");
  });
  ASSERT_TRUE(Send("away@one.test", "<far@remote.test>", "Subject: RE: again\r\n"));
  replies = Take();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(HeaderOf(replies[0].bytes, "From: "), "Office <office@one.test>");
  // The prefix is recognised in any case and left as the sender wrote it, so no second "Re: " is
  // added.
  EXPECT_EQ(HeaderOf(replies[0].bytes, "Subject: "), "RE: again");
}

// An absolute responder file name: a file of the installation is read, a
// file of the machine's (directly or through a link) is never mailed out.
TEST_F(ResponderTest, AbsoluteFileNamesStayInTheInstallation) {
  testsupport::TempDir outside;  // not below the installation
  outside.write("secret.txt", "machine secret\r\n");
  struct Case {
    std::string file;
    bool answered;
  } cases[] = {
      {dir.file("config/mine.txt"), true},
      {dir.winPath() + "config\\mine.txt", true},
      {outside.file("secret.txt"), false},
      {"/etc/hostname", false},
      {dir.file("config/link.txt"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_NO_FATAL_FAILURE(Fresh());
    dir.write("config/mine.txt", "From the installation.\r\n");
    // Fresh has just emptied the folder, so the link is made again for each row. Its name lies
    // inside the installation but its target does not, so checking the name alone would let it
    // through.
    fs::create_symlink(outside.file("secret.txt"), dir.file("config/link.txt"));
    AddResponder("away", 1, 0, c.file);
    ASSERT_TRUE(Send("away@one.test", "<far@remote.test>", "Subject: Q\r\n"));
    const auto replies = Take();
    if (c.answered) {
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_NE(replies[0].bytes.find("From the installation."), std::string::npos) << replies[0].bytes;
    }
    for (const auto& r : replies) EXPECT_EQ(r.bytes.find("machine secret"), std::string::npos);
  }
}

TEST_F(ResponderTest, WhoGetsAnAutoresponse) {
  // The rows cover three reasons for silence: automatic or bulk mail, a match in norespond.dat,
  // and an unusable reply address. They also show the cleaning of Reply-To: routes are dropped,
  // and a line break does no harm in the display name but rejects the address when inside it.
  struct Case {
    const char* name;
    std::string envelope, head;
    std::string answered;  // "" : no reply
  } cases[] = {
      {"plain", "<far@remote.test>", "Subject: s\r\n", "<far@remote.test>"},
      {"null sender", "<>", "Subject: s\r\n", ""},
      {"Precedence: bulk", "<far@remote.test>", "Precedence: Bulk\r\n", ""},
      {"Precedence: junk", "<far@remote.test>", "Precedence: junk\r\n", ""},
      {"Precedence: list", "<far@remote.test>", "Precedence: list\r\n", ""},
      {"Precedence: first-class", "<far@remote.test>", "Precedence: first-class\r\n",
       "<far@remote.test>"},
      {"Auto-Submitted: auto-replied", "<far@remote.test>", "Auto-Submitted: auto-replied\r\n", ""},
      {"Auto-Submitted: auto-generated", "<far@remote.test>",
       "Auto-Submitted: Auto-Generated (x)\r\n", ""},
      {"Auto-Submitted: no", "<far@remote.test>", "Auto-Submitted: no\r\n", "<far@remote.test>"},
      {"norespond.dat address pattern", "<list@news.test>", "", ""},
      {"norespond.dat domain pattern", "<bob@myspamhost.test>", "", ""},
      {"norespond.dat, leading @", "<bob@quiet.test>", "", ""},
      {"norespond.dat comment is no pattern", "<bob@commented.test>", "", "<bob@commented.test>"},
      {"source route in Reply-To", "<far@remote.test>", "Reply-To: <@evil.test#2525:x@y.test>\r\n",
       "<x@y.test>"},
      {"two-hop route", "<far@remote.test>",
       "Reply-To: <@a.test,@[IPv6:::1]:x@y.test>\r\n", "<x@y.test>"},
      {"encoded Reply-To with a line break", "<far@remote.test>",
       "Reply-To: =?utf-8?q?a=0D=0ABcc:_v@w.test?= <x@y.test>\r\n", "<x@y.test>"},
      {"line break inside the address", "<far@remote.test>",
       "Reply-To: <=?utf-8?q?x=0D=0A@y.test?=>\r\n", ""},
      {"bad address syntax", "<far@remote.test>", "Reply-To: <x@bad_host.test>\r\n", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_NO_FATAL_FAILURE(Fresh());
    AddResponder("away", 1, 0, "away.txt");
    dir.write("mail/one.test/away/norespond.dat",
              "list@*;*spam*\r\n\r\n@QUIET.test\r\n# commented.test\r\n");
    // The From address is the same in each row and differs from the envelope sender, so the
    // "plain" row shows that a reply without Reply-To goes to the envelope sender.
    ASSERT_TRUE(Send("away@one.test", k.envelope, "From: x@y.test\r\n" + k.head));
    const auto replies = Take();
    if (k.answered.empty()) {
      EXPECT_TRUE(replies.empty());
    } else {
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].to, k.answered);
    }
  }
}

TEST_F(ResponderTest, DateRangeAndToOnly) {
  struct Case {
    // The file name may be followed by a range of days, and both ends belong to it. An end read as
    // 0 lies before every real day, so nothing is answered; a start read as 0 has long passed, so
    // only the end still counts.
    std::string text;
    int y, m, d;
    bool replied;
  } ranges[] = {
      {"away.txt;2026/12/20-2026/12/31", 2026, 12, 14, false},
      {"away.txt;2026/12/20-2026/12/31", 2026, 12, 20, true},
      {"away.txt;2026/12/20-2026/12/31", 2026, 12, 31, true},
      {"away.txt;2026/12/20-2026/12/31", 2027, 1, 1, false},
      {"away.txt;2026/12/20-nonsense", 2026, 12, 25, false},  // an unreadable end is 0
      {"away.txt;nonsense-2026/12/31", 2026, 12, 25, true},   // an unreadable start is 0
      {"away.txt", 2030, 1, 1, true},
  };
  for (const Case& k : ranges) {
    SCOPED_TRACE(k.text + " " + std::to_string(k.d));
    ASSERT_NO_FATAL_FAILURE(Fresh());
    AddResponder("away", 1, 0, k.text);
    // Must follow Fresh, which resets the clock.
    SetDay(k.y, k.m, k.d);
    ASSERT_TRUE(Send("away@one.test", "<far@remote.test>", "Subject: s\r\n"));
    EXPECT_EQ(Take().size(), k.replied ? 1u : 0u);
  }

  struct ToCase {
    std::string to;
    bool replied;
  } tos[] = {
      {"To: away@one.test\r\n", true},
      {"To: Someone <OTHER@ONE.TEST>\r\n", true},  // another alias of the account
      {"To: away@two.test\r\n", false},
      {"To: list@one.test\r\n", false},
      {"Cc: away@one.test\r\n", false},
  };
  for (const ToCase& k : tos) {
    SCOPED_TRACE(k.to);
    ASSERT_NO_FATAL_FAILURE(Fresh());
    AddResponder("away", 1, 0, "away.txt", "x\r\n", [](platform::RecordView r) {
      r.SetText(store::useroff::kAliasList, 255, "away;other");
      r.SetU8(store::FindUserField(kToOnly)->field.offset, 1);
    });
    // The envelope recipient is the same in each row; only the header varies. An answer therefore
    // depends on the To header naming one of the account's addresses, and a Cc does not count.
    ASSERT_TRUE(Send("away@one.test", "<far@remote.test>", k.to));
    EXPECT_EQ(Take().size(), k.replied ? 1u : 0u);
  }
}

TEST_F(ResponderTest, ReturnReceipts) {
  store::SetConfigInt(st::kDeliveryOption89, 1);
  Add("box", Layout::kPop3);
  struct Case {
    std::string head;
    std::string to, subject;  // to "" : none sent
  } cases[] = {
      {"Subject: Report\r\nReturn-Receipt-To: <a@remote.test>\r\n", "<a@remote.test>",
       "Return Receipt: Report"},
      {"Subject: return receipt: twice\r\nReturn-Receipt-To: b@remote.test\r\n", "<b@remote.test>",
       "return receipt: twice"},
      {"Subject: Report\r\n", "", ""},
      {"Subject: Report\r\nReturn-Receipt-To: <@relay.test#25:c@remote.test>\r\n",
       "<c@remote.test>", "Return Receipt: Report"},
      {"Subject: Report\r\nPrecedence: list\r\nReturn-Receipt-To: <a@remote.test>\r\n", "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.head);
    // The loop has no Fresh: receipts go to the same requesters again, which works because no
    // earlier receipt holds back a later one.
    ASSERT_TRUE(Send("box@one.test", "<far@remote.test>",
                     "From: far@remote.test\r\nTo: box@one.test\r\nMessage-Id: <id1@remote.test>\r\n"
                     "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n" + k.head));
    const auto replies = Take();
    if (k.to.empty()) {
      EXPECT_TRUE(replies.empty());
      continue;
    }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].to, k.to);
    EXPECT_EQ(HeaderOf(replies[0].bytes, "Subject: "), k.subject);
    EXPECT_EQ(HeaderOf(replies[0].bytes, "From: "), "<box@one.test>");
    // Each head in the table starts with "Subject: ", nine characters. For "Subject: Report" the
    // line ends at 15, so 15 - 9 = 6 characters are taken. A row that starts with another header
    // would break this.
    const std::string subjectLine = k.head.substr(9, k.head.find("\r\n") - 9);
    // The quoted headers come in a fixed order, not that of the original: the message has Date
    // before Subject, the receipt has Subject before Date.
    EXPECT_EQ(BodyOf(replies[0].bytes),
              core::DefaultServerText(core::ServerTextId::stRRA) + "\r\n\r\n" +
                  core::DefaultServerText(core::ServerTextId::stRRB) +
                  "\r\n\r\nMessage-Id: <id1@remote.test>\r\nFrom: far@remote.test\r\n"
                  "To: box@one.test\r\nSubject: " + subjectLine +
                  "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nMessage Recipient: <box@one.test>\r\n.\r\n");
  }
}

// ---- copies ----

TEST_F(ResponderTest, CopyListsMixAddressesAndFolders) {
  Add("box", Layout::kPop3, [](platform::RecordView r) {
    // Four kinds of entry: an address, a folder relative to the mail folder, a folder that would
    // leave it, and a variable filled in from the message. The Subject sent below looks like a
    // folder entry on purpose.
    r.SetText(store::FindUserField(kCopyList)->field.offset, 127,
              "copy@remote.test;one.test\\archive\\;..\\outside\\;%%Subject%%");
  });
  ASSERT_TRUE(Send("box@one.test", "<far@remote.test>", "Subject: one.test\\sneaky\\\r\n"));
  const auto copies = Take();
  // The address gets one copy; the expanded subject is only ever an address
  // (and is not one: nothing is sent for it).
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].to, "<copy@remote.test>");
  EXPECT_EQ(Stored("one.test/archive", ".tmp").size(), 1u);
  EXPECT_FALSE(fs::exists(dir.file("mail/one.test/sneaky")));
  EXPECT_FALSE(fs::exists(dir.file("outside")));
  EXPECT_EQ(Stored("one.test/box", ".tmp").size(), 1u);
}

TEST_F(ResponderTest, LongCopyListsAreNotCut) {
  std::string list;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string a = "copy" + std::to_string(i) + "@remote" + std::to_string(i) + ".test";
    list += a + ";";
    expected.push_back("<" + a + ">");
  }
  // Makes sure the list is more than twice as long as a 255-character text field, so a cut at that
  // size would show as missing addresses.
  ASSERT_GT(list.size(), 255u * 2);
  const std::string file = Spool("Subject: s\r\n\r\nx\r\n.\r\n");
  delivery::ForwardCopies(file, list);
  std::vector<std::string> got;
  for (const Sent& s : Take()) got.push_back(s.to);
  // The context without a caller hands the remote addresses off at once.
  ASSERT_EQ(got.size(), 1u);
  // The 40 addresses arrive as one hand-off, each in angle brackets and joined by semicolons in
  // their original order.
  std::string all;
  for (const auto& e : expected) all += (all.empty() ? "" : ";") + e;
  EXPECT_EQ(got[0], all);
  EXPECT_TRUE(fs::exists(dir.file("spool/msg.tmp")));  // the caller's file stays
}

// ---- respond.dat across threads and processes ----

class RespondConcurrency : public ResponderTest {
 protected:
  static constexpr int kSenders = 1000;
  // Answers senders [from, to) with step, each through Responder.
  void Answer(const platform::Record& account, const std::string& file, int from, int to, int step) {
    // The step shares out the senders: from 1 with step 4 it answers 1, 5, 9 and so on. Each pass
    // uses a new context, as separate deliveries would.
    for (int i = from; i < to; i += step) {
      TSMTPConnection c = Context(file);
      c.Sender = "<s" + std::to_string(i) + "@remote.test>";
      delivery::Responder(c, account, ResponderMode::kReply, "away@one.test");
    }
  }
  void ExpectEachSenderOnce() {
    // Collects the sender part of each line in a set and counts the lines. A sender recorded twice
    // makes the set smaller than the count, and a lost line makes both too small.
    std::set<std::string> lines;
    size_t count = 0;
    std::string text = RespondDat("away");
    for (size_t p = 0; p < text.size();) {
      const size_t e = text.find("\r\n", p);
      ASSERT_NE(e, std::string::npos);
      lines.insert(text.substr(p, text.find(';', p) - p));
      ++count;
      p = e + 2;
    }
    EXPECT_EQ(count, static_cast<size_t>(kSenders));
    EXPECT_EQ(lines.size(), static_cast<size_t>(kSenders));
  }
};

TEST_F(RespondConcurrency, EightThreadsAnswerEachSenderOnce) {
  AddResponder("away", 2, 0, "away.txt");
  const platform::Record account = Account("away@one.test");
  const std::string file = Spool("Subject: s\r\n\r\nx\r\n.\r\n");
  // Every sender is delivered twice, by two different threads.
  std::vector<std::thread> threads;
  // Threads t and t + 4 take the same senders, so eight threads make 2,000 calls for 1,000 senders
  // and each pair competes for the same lines of respond.dat.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { Answer(account, file, t % 4, kSenders, 4); });
  for (auto& t : threads) t.join();
  ExpectEachSenderOnce();
  const std::vector<Sent> replies = Take();
  std::set<std::string> answered;
  for (const Sent& s : replies) answered.insert(s.to);
  // The total shows that no sender was answered twice, and together with the number of different
  // addresses that none was left out.
  EXPECT_EQ(replies.size(), static_cast<size_t>(kSenders));
  EXPECT_EQ(answered.size(), static_cast<size_t>(kSenders));
}

TEST_F(RespondConcurrency, TwoProcessesAnswerEachSenderOnce) {
  AddResponder("away", 2, 0, "away.txt");
  const platform::Record account = Account("away@one.test");
  const std::string file = Spool("Subject: s\r\n\r\nx\r\n.\r\n");
  pid_t pids[2];
  for (int p = 0; p < 2; ++p) {
    pids[p] = fork();
    ASSERT_GE(pids[p], 0);
    if (pids[p] == 0) {
      // Both processes answer every sender; each counts its own replies.
      Answer(account, file, 0, kSenders, 1);
      // After fork each process has its own copy of sent, so the parent cannot see these replies
      // and the number is passed back in a file.
      dir.write("count" + std::to_string(p), std::to_string(sent.size()));
      // Leaves at once, without returning into the test framework. Otherwise the child would run
      // the fixture's teardown on the installation that the parent and the other child still use.
      _exit(0);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ExpectEachSenderOnce();
  // How the senders divide between the processes is a matter of timing; only the sum is fixed.
  // Without locking between processes both could answer the same sender and the sum would exceed
  // 1,000.
  EXPECT_EQ(std::stoi(dir.read("count0")) + std::stoi(dir.read("count1")), kSenders);
}

// ---- the replies as Python's email package reads them ----

TEST_F(ResponderTest, RepliesParseWithPythonsEmailPackage) {
  store::SetConfigInt(st::kDeliveryOption89, 1);
  // The file contains a line with a single dot, which would end the message early if it were not
  // doubled.
  AddResponder("away", 1, 0, "away.txt", "About %%Subject%%\r\n.\r\nend\r\n");
  Add("box", Layout::kPop3, [](platform::RecordView r) { U32(r, kMaxMessageSize, 1); });
  Add("rr", Layout::kPop3);
  // An encoded word in the Subject carries CR LF and a header of its own.
  const std::string evil = "Subject: =?utf-8?q?Hi=0D=0ABcc:_victim@x.test=0D=0A=0D=0A.=0D=0Ax?=\r\n";
  ASSERT_TRUE(Send("away@one.test", "<far@remote.test>", evil));
  ASSERT_TRUE(Send("box@one.test", "<far@remote.test>", evil, std::string(3000, 'b') + "\r\n"));
  ASSERT_TRUE(Send("rr@one.test", "<far@remote.test>",
                   evil + "Return-Receipt-To: <=?utf-8?q?a@remote.test?=>\r\n"));
  const auto replies = Take();
  // The replies come in the order of sending: the automatic reply, the over-limit reply and the
  // return receipt. The names r0 to r2 in the expected report depend on it.
  ASSERT_EQ(replies.size(), 3u);
  fs::create_directories(dir.file("replies"));
  std::string args;
  for (size_t i = 0; i < replies.size(); ++i) {
    dir.write("replies/r" + std::to_string(i), replies[i].bytes);
    args += " '" + dir.file("replies/r" + std::to_string(i)) + "'";
  }
  // The environment must name the source folder, because the checking script is run from there.
  const char* src = std::getenv("MA_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::string cmd =
      "/usr/bin/python3 '" + std::string(src) + "/delivery/tests/reply_check.py'" + args + " 2>&1";
  // Starts at a failing value, so a status that was not filled in cannot pass for success. The
  // command joins error output to the report, so a Python error appears in the failure message.
  int status = -1;
  const std::string report = testsupport::RunShell(cmd, status);
  ASSERT_EQ(status, 0) << report;
  const std::string headers = "Received,Date,From,To,Message-Id,Subject,Auto-Submitted";
  const std::string expected =
      "== r0\nheaders: " + headers +
      "\nsubject: Re: Hi Bcc: victim@x.test . x\nto: far@remote.test\ndefects: 0\nbody-dot-lines: 0\n"
      "== r1\nheaders: " + headers +
      "\nsubject: Delivery unsuccessful: The message is too long\nto: far@remote.test\ndefects: 0\n"
      "body-dot-lines: 0\n"
      "== r2\nheaders: " + headers +
      "\nsubject: Return Receipt: Hi Bcc: victim@x.test . x\nto: a@remote.test\ndefects: 0\n"
      "body-dot-lines: 0\n";
  EXPECT_EQ(report, expected);
}

}  // namespace
