// Delivery of downloaded messages without a server: the UIDL lists and
// files, the recipient search (headers, side files, fixed recipients), the
// duplicate check, storage in a download folder, a failed delivery, and
// refused messages with and without a rejection report.
#include "delivery/downloaded.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/mime.h"
#include "delivery/hooks.h"
#include "delivery/tests/fixture.h"
#include "platform/fs.h"
#include "store/account_fields.h"
#include "store/config.h"
#include "store/remote.h"
#include "store/setting_numbers.h"
#include "testsupport/dovecot.h"
#include "testsupport/shell.h"

namespace {

namespace fs = std::filesystem;
using deliverytest::Layout;

// Puts a CR before each LF without looking at what precedes it. Text that already has CR LF would
// get a second CR, so callers pass plain LF text.
std::string Crlf(const std::string& lf) {
  std::string out;
  for (char ch : lf) {
    if (ch == '\n') out += '\r';
    out += ch;
  }
  return out;
}

// ---- UIDL lists ----

TEST(UIDLList, FromFileAndFromServerListing) {
  testsupport::TempDir dir;
  // The calls below name files relative to the configuration folder, which is held in library-wide
  // state. It is reset at both ends so that neither this test nor a later one sees another's
  // folder.
  core::ResetLibraryState();
  testsupport::UseStoreInstallation(dir);
  // A file line with fewer than three fields gives zero numbers.
  dir.write("config/r.uidl", "abc 100 2000\r\nshort 7\r\n\r\nxyz 5 6\r\n");
  store::TUIDLList list;
  // With true the first argument is a file name and the count is not needed; with false it is the
  // listing text itself and the count sets the length of the list.
  delivery::LoadUIDLList("r.uidl", 0, true, list);
  // The file has four lines, and the empty one makes no entry. "short 7" keeps its uid, but even
  // the number it does have is dropped, since three fields are required.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].uid, "abc");
  EXPECT_EQ(list[0].stamp, 100);
  EXPECT_EQ(list[0].size, 2000);
  EXPECT_EQ(list[1].uid, "short");
  EXPECT_EQ(list[1].stamp, 0);
  EXPECT_EQ(list[1].size, 0);
  int32_t n1 = -1, n2 = -1;
  // False means the uid is known, and the two numbers then receive the stamp and size of its
  // entry.
  EXPECT_FALSE(delivery::IsNewUIDL("xyz", list, n1, n2));
  EXPECT_EQ(n1, 5);
  EXPECT_EQ(n2, 6);
  EXPECT_TRUE(delivery::IsNewUIDL("XYZ", list, n1, n2));  // exact match only
  // An empty uid counts as new rather than as known.
  EXPECT_TRUE(delivery::IsNewUIDL("", list, n1, n2));

  // A listing: numbers beyond the count are ignored, gaps stay empty.
  delivery::LoadUIDLList("1 aaa\r\n3 ccc\r\n4 ddd\r\n", 3, false, list);
  // The earlier entries are replaced, not added to. Message number n goes to index n - 1, so "3
  // ccc" lands in list[2], the missing number 2 leaves list[1] empty, and number 4 is past the
  // count of 3.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].uid, "aaa");
  EXPECT_EQ(list[1].uid, "");
  EXPECT_EQ(list[2].uid, "ccc");

  // A missing file gives an empty list.
  delivery::LoadUIDLList("missing.uidl", 0, true, list);
  EXPECT_TRUE(list.empty());

  // Appending creates the folder; an empty uid writes nothing.
  delivery::AppendUIDL("sub\\dir\\new.uidl", "m1", 11, 22);
  delivery::AppendUIDL("sub\\dir\\new.uidl", "", 1, 2);
  delivery::AppendUIDL("sub\\dir\\new.uidl", "m2", 33, 44);
  // Each line is the uid, the stamp and the size, separated by blanks and ended by CR LF, which is
  // the form that LoadUIDLList reads back.
  EXPECT_EQ(dir.read("config/sub/dir/new.uidl"), "m1 11 22\r\nm2 33 44\r\n");
  core::ResetLibraryState();
}

// Two processes append to one UIDL file (two sessions of one account):
// every line arrives whole.
TEST(UIDLList, TwoProcessesAppendWholeLines) {
  testsupport::TempDir dir;
  core::ResetLibraryState();
  testsupport::UseStoreInstallation(dir);
  // With two writers this makes 600 lines of over 100 characters each, enough for the writers to
  // overlap.
  constexpr int kLines = 300;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The uid carries the process and the index, and the two numbers repeat them as i and p. A
      // line mixed from both writers would therefore not match its own uid.
      for (int i = 0; i < kLines; ++i)
        delivery::AppendUIDL("shared\\one.uidl", "p" + std::to_string(p) + "-" + std::to_string(i) +
                                                     std::string(100, 'u'),
                             i, p);
      // Ends the child at once. If it returned instead, it would go on to run the rest of the
      // test, and a normal exit could write out buffers copied from the parent a second time.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    // The file is read after both children have ended with status 0, so a short list cannot come
    // from a writer still at work.
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  store::TUIDLList list;
  delivery::LoadUIDLList("shared\\one.uidl", 0, true, list);
  // A lost, joined or split line would change this count.
  ASSERT_EQ(list.size(), 2u * kLines);
  int32_t n1 = 0, n2 = 0;
  // Every 37th index is looked up, from 0 to 296, which gives nine samples for each process.
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < kLines; i += 37) {
      EXPECT_FALSE(delivery::IsNewUIDL(
          "p" + std::to_string(p) + "-" + std::to_string(i) + std::string(100, 'u'), list, n1, n2));
      EXPECT_EQ(n1, i);
      EXPECT_EQ(n2, p);
    }
  core::ResetLibraryState();
}

// Covers three helpers used around delivery: taking addresses out of Received headers, changing
// the domain of an address through a map file, and cutting text for the log.
TEST(DownloadHelpers, ReceivedForDomainMapAndLogTexts) {
  // Several header values are passed as one string, each closed by the byte FF. Folded lines stay
  // inside a value, so the "for" part may stand on a continuation line.
  const std::string values =
      "Received: from a by b\r\n\tfor <One@Local.test>; Mon\r\n\xff"
      "Received: from c by d; no recipient\r\n\xff"
      "Received: from e\r\n for x@far.test;\r\n\xff";
  // With true the addresses are collected in lower case, each followed by a semicolon. With false
  // a single address comes back without one, here that of the last value.
  EXPECT_EQ(delivery::ExtractReceivedFor(values, true), "one@local.test;x@far.test;");
  EXPECT_EQ(delivery::ExtractReceivedFor(values, false), "x@far.test");
  // "for nobody" has no @ and is not taken as an address.
  EXPECT_EQ(delivery::ExtractReceivedFor("Received: for nobody\r\n\xff", true), "");

  testsupport::TempDir dir;
  dir.write("map.dom", "# old names\r\nold.test = new.test\r\nanything@empty.test=\r\n");
  const std::string dom = dir.file("map.dom");
  struct Case {
    std::string in, out;
    bool mapped;
  } cases[] = {
      {"ann@OLD.test", "ann@new.test", true},
      {"bob@empty.test", "bob@default.test", true},
      {"eve@other.test", "eve@other.test", false},
      {"plain", "plain", false},
  };
  for (const Case& c : cases) {
    // The address is changed in place, so each case works on a copy and keeps its input for the
    // failure text.
    std::string a = c.in;
    EXPECT_EQ(delivery::MapDomainAddress(a, dom, "default.test"), c.mapped) << c.in;
    EXPECT_EQ(a, c.out) << c.in;
  }
  std::string a = "x@old.test";
  // A missing map file changes nothing and is reported like an address without an entry.
  EXPECT_FALSE(delivery::MapDomainAddress(a, dir.file("missing.dom"), "d.test"));

  EXPECT_EQ(delivery::ShortenLogText(std::string(64, 'a')), std::string(64, 'a'));
  // The limit is 64 characters of text. The dots come on top, so 65 characters become 67.
  EXPECT_EQ(delivery::ShortenLogText(std::string(65, 'a')), std::string(64, 'a') + "...");
}

// ---- the pipeline without a server ----

class DownloadedDelivery : public ::testing::Test, public deliverytest::DeliveryFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(false));
    for (const char* user : {"ann", "bob", "carol"})
      ASSERT_NO_FATAL_FAILURE(AddUser("one.test", user, Layout::kPop3));
    // The text of field 2 is what a display name in To: is compared with. Here it lets "Dora Dee"
    // find this account even when the address beside the name is foreign.
    ASSERT_NO_FATAL_FAILURE(AddUser("one.test", "dora", Layout::kPop3, {{2, "Dora Dee", 0}}));
    ASSERT_NO_FATAL_FAILURE(
        AddUser("one.test", "eddy", Layout::kPop3, {{2, "Eddy Eel Smith;sales", 0}}));
    // Stands in for sending to other servers. It notes the sender and the list first and then
    // returns handOffWorks, so failed attempts are noted too.
    delivery::Hooks().handOffRemote = [this](delivery::TSMTPConnection& c, const std::string& l) {
      handedOff.push_back(c.Sender + " " + l);
      return handOffWorks;
    };
  }
  void TearDown() override { TearDownInstallation(); }

  // A downloaded POP3 file (spool form, as the client writes it).
  std::string Downloaded(const std::string& lf, const std::string& name = "d.tmp") {
    // Adds the closing dot line but does not double leading dots, so a caller passes body lines
    // that are already in spool form.
    return Spool(Crlf(lf) + ".\r\n", name);
  }
  // Runs one message through the whole delivery. Each run gets a new file name from serial, so a
  // file left by an earlier run cannot be taken for this one. With resolve false the recipients
  // come from the settings and not from the message.
  bool Run(store::TPOP3ClientConnection& c, const std::string& lf, bool resolve = true) {
    c.messageFile = Downloaded(lf, "d" + std::to_string(++serial) + ".tmp");
    lastFile = c.messageFile;
    return delivery::DeliverDownloadedMessage(c, resolve, nullptr);
  }
  // Counts the stored .tmp files of one POP3 mailbox, which is the number of copies delivered
  // since the folder was last emptied.
  size_t Count(const std::string& alias) { return Stored("one.test/" + alias, ".tmp").size(); }
  // The order of the names must match the counts column of the table in the recipient test.
  std::vector<size_t> Counts() {
    std::vector<size_t> out;
    for (const char* a : {"ann", "bob", "carol", "dora", "eddy"}) out.push_back(Count(a));
    return out;
  }
  // lastFile is a Windows path, while the check runs on the real folder, so just the part after
  // the last backslash is used.
  bool LastFileExists() {
    return fs::exists(dir.file("spool/" + lastFile.substr(lastFile.rfind('\\') + 1)));
  }

  int serial = 0;
  // Set to false by a test to make the hand-off report failure.
  bool handOffWorks = true;
  // The path of the file that Run wrote last, which LastFileExists looks up.
  std::string lastFile;
};

// Each case gives one message several possible sources of recipients and checks which one wins.
// Where a header should win, To: names a different account, so a wrong choice shows up as a copy
// in the wrong mailbox.
TEST_F(DownloadedDelivery, RecipientsComeFromTheFirstSourceThatGivesAny) {
  namespace ra = store::raoff;
  struct Case {
    const char* name;
    // Changes the account settings before the run. An empty function leaves the defaults, and the
    // loop tests for that before the call.
    std::function<void(store::TPOP3ClientConnection&)> setup;
    std::string message;
    bool resolve;
    std::vector<size_t> counts;  // ann bob carol dora eddy
  } cases[] = {
      {"To and Cc, comma separated", {},
       "From: x@far.test\nTo: ann@one.test, \"B\" <bob@one.test>\nCc: carol@one.test (c)\n\nhi\n",
       true, {1, 1, 1, 0, 0}},
      {"fixed recipients when not resolving",
       [](auto& c) { c.remote.SetText(ra::kRecipients, 191, "carol@one.test"); },
       "From: x@far.test\nTo: ann@one.test\n\nhi\n", false, {0, 0, 1, 0, 0}},
      {"fixed recipients when nothing resolves",
       [](auto& c) { c.remote.SetText(ra::kRecipients, 191, "bob@one.test"); },
       "From: x@far.test\nTo: someone@far.test\n\nhi\n", true, {0, 1, 0, 0, 0}},
      {"display name of a local account", {},
       "From: x@far.test\nTo: \"Dora Dee\" <dora.d@far.test>\n\nhi\n", true, {0, 0, 0, 1, 0}},
      {"display name lookup off", [](auto& c) { c.remote.SetU8(1053, 1); },
       "From: x@far.test\nTo: \"Dora Dee\" <dora.d@far.test>\n\nhi\n", true, {0, 0, 0, 0, 0}},
      {"a name only part of a full name finds nobody", {},
       "From: x@far.test\nTo: Smith <smith@far.test>\n\nhi\n", true, {0, 0, 0, 0, 0}},
      {"display name limited to one address (other address)",
       [](auto& c) { c.remote.SetText(989, 60, "dee@far.test"); },
       "From: x@far.test\nTo: Dora Dee <dora.d@far.test>\n\nhi\n", true, {0, 0, 0, 0, 0}},
      {"envelope header before To",
       [](auto& c) { c.remote.SetU8(1052, 1); },
       "From: x@far.test\nX-Envelope-To: bob@one.test\nTo: ann@one.test\n\nhi\n", true,
       {0, 1, 0, 0, 0}},
      {"header named in the .hdr file first",
       [this](auto& c) {
         // The .hdr file has the name of the work file plus an extension and lists one header name
         // per line. X-Original-To, named there, wins over Delivered-To although it stands lower
         // in the message.
         c.remote.SetU8(1052, 1);
         c.remote.SetText(ra::kWorkFile, 255, "acct.uidl");
         dir.write("config/acct.uidl.hdr", "# ours\r\nX-Original-To\r\n");
       },
       "From: x@far.test\nDelivered-To: ann@one.test\nX-Original-To: carol@one.test\n\nhi\n",
       true, {0, 0, 1, 0, 0}},
      {"Received for before To", {},
       "Received: from a [192.0.2.7] by b for <bob@one.test>; now\nFrom: x@far.test\n"
       "To: ann@one.test\n\nhi\n",
       true, {0, 1, 0, 0, 0}},
      {"Received headers ignored", [](auto& c) { c.remote.SetU8(1051, 1); },
       "Received: from a by b for <bob@one.test>; now\nFrom: x@far.test\nTo: ann@one.test\n\nhi\n",
       true, {1, 0, 0, 0, 0}},
      {"first local Received for",
       [](auto& c) { c.remote.SetU8(1270, 1); },
       "Received: by c for <carol@one.test>; now\nReceived: by b for <x@far.test>; now\n"
       "From: x@far.test\n\nhi\n",
       true, {0, 0, 1, 0, 0}},
      {"further recipients added",
       [](auto& c) { c.remote.SetText(925, 63, "carol@one.test"); },
       "From: x@far.test\nTo: ann@one.test\n\nhi\n", true, {1, 0, 1, 0, 0}},
      {"domain map of the .dom file",
       [this](auto& c) {
         c.remote.SetU8(1271, 1);
         c.remote.SetText(ra::kWorkFile, 255, "acct.uidl");
         dir.write("config/acct.uidl.dom", "old.test=one.test\r\n");
       },
       "From: x@far.test\nTo: bob@old.test\n\nhi\n", true, {0, 1, 0, 0, 0}},
      {"routing table of the .rt file",
       [this](auto& c) {
         c.remote.SetU8(1272, 1);
         c.remote.SetText(ra::kWorkFile, 255, "acct.uidl");
         dir.write("config/acct.uidl.rt", "nobody@one.test=ann@one.test;0\r\n");
       },
       "From: x@far.test\nTo: nobody@one.test\n\nhi\n", true, {1, 0, 0, 0, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Empties the mailboxes and makes their folders again, so the counts of one case do not carry
    // over into the next.
    fs::remove_all(dir.file("mail/one.test"));
    for (const char* a : {"ann", "bob", "carol", "dora", "eddy"})
      fs::create_directories(dir.file(std::string("mail/one.test/") + a));
    store::TPOP3ClientConnection c;
    if (k.setup) k.setup(c);
    // True and a deleted file are also expected where no account gets a copy. A message without a
    // local recipient is finished, not kept for another try.
    EXPECT_TRUE(Run(c, k.message, k.resolve));
    EXPECT_EQ(Counts(), k.counts);
    EXPECT_FALSE(LastFileExists());
  }
}

// Guards against a recipient list cut at 255 characters. Each account must get exactly one copy,
// the last ones in the list included.
TEST_F(DownloadedDelivery, EveryAddressOfALongListIsDelivered) {
  std::string to;
  std::vector<std::string> users;
  for (int i = 0; i < 12; ++i) {
    // An address is 37 characters long, or 38 for numbers 10 and 11. With eleven separators of two
    // characters the list comes to 370 + 76 + 22 = 468.
    users.push_back("recipient-with-a-long-name-" + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(AddUser("one.test", users.back(), Layout::kPop3));
    to += (i ? ", " : "") + users.back() + "@one.test";
  }
  // Stops the test if shorter names ever bring the list below the length it is meant to exceed.
  ASSERT_GT(to.size(), 255u);
  store::TPOP3ClientConnection c;
  EXPECT_TRUE(Run(c, "From: x@far.test\nTo: " + to + "\n\nhi\n"));
  for (const std::string& u : users) EXPECT_EQ(Count(u), 1u) << u;
}

// The envelope sender can be seen when a message leaves for another server, so each case adds a
// remote recipient and reads the sender from the hand-off hook.
TEST_F(DownloadedDelivery, SenderIsReplyToFromOrTheNullSender) {
  struct Case {
    std::string headers, sender;
  } cases[] = {
      {"Reply-To: R <r@far.test>\nFrom: f@far.test\n", "<r@far.test>"},
      {"From: Fred (work) <f@far.test>\n", "<f@far.test>"},
      {"Subject: none\n", "<>"},
  };
  for (const Case& k : cases) {
    handedOff.clear();
    store::TPOP3ClientConnection c;
    c.remote.SetText(925, 63, "out@far.test");
    EXPECT_TRUE(Run(c, k.headers + "To: ann@one.test\n\nhi\n"));
    ASSERT_EQ(handedOff.size(), 1u) << k.headers;
    // The hook stored the sender, a blank and the list, so the text up to the first blank is the
    // sender.
    EXPECT_EQ(handedOff[0].substr(0, handedOff[0].find(' ')), k.sender) << k.headers;
  }
}

TEST_F(DownloadedDelivery, AMessageIdSeenInThisRunIsDroppedByItsWholeValue) {
  // One connection object is used for all three runs of the loop, so ids seen earlier can be
  // recognised in the later ones.
  store::TPOP3ClientConnection c;
  c.remote.SetU8(1273, 1);
  // Two ids made in the same instant differ only at their end.
  const std::string a = "<20261217192233.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA1@far.test>";
  const std::string b = "<20261217192233.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA2@far.test>";
  // The third message repeats the first id. It is dropped, yet the call succeeds and the file is
  // deleted, which leaves two copies for ann out of three runs.
  for (const std::string& id : {a, b, a}) {
    EXPECT_TRUE(Run(c, "From: x@far.test\nTo: ann@one.test\nMessage-Id: " + id + "\n\nhi\n"));
    EXPECT_FALSE(LastFileExists());
  }
  EXPECT_EQ(Count("ann"), 2u);
  // Without the switch every copy is delivered.
  store::TPOP3ClientConnection other;
  EXPECT_TRUE(Run(other, "From: x@far.test\nTo: ann@one.test\nMessage-Id: " + a + "\n\nhi\n"));
  // The two copies from before plus one more: the id is known by now, but this connection has the
  // check switched off.
  EXPECT_EQ(Count("ann"), 3u);
}

TEST_F(DownloadedDelivery, AFailedDeliveryKeepsTheFileForTheNextRun) {
  handOffWorks = false;
  store::TPOP3ClientConnection c;
  c.remote.SetText(925, 63, "out@far.test");
  // One recipient is local and one remote. The failed hand-off alone is enough to make the call
  // return false and keep the file.
  EXPECT_FALSE(Run(c, "From: x@far.test\nTo: ann@one.test\n\nhi\n"));
  EXPECT_TRUE(LastFileExists());
  handOffWorks = true;
  // Called directly and not through Run, which would spool a new file. The connection still names
  // the kept one, and the second try delivers and deletes it.
  EXPECT_TRUE(delivery::DeliverDownloadedMessage(c, true, nullptr));
  EXPECT_FALSE(LastFileExists());
}

// When no recipient is found and a download folder is set, the message is stored there. POP3 mode
// writes straight into that folder, while IMAP mode adds the current server folder below it.
TEST_F(DownloadedDelivery, WithoutRecipientsTheMessageIsStoredInTheDownloadFolder) {
  struct Case {
    bool imap;
    // The extension is compared with the end of the stored name, since the rest of the name is
    // chosen by the library.
    std::string folder, current, ext;
  } cases[] = {
      {false, "down\\pop\\", "", "p.tmp"},
      {true, "down\\imap\\", "Work/Old", ".imap"},
  };
  for (const Case& k : cases) {
    store::TPOP3ClientConnection c;
    c.remote.SetU8(store::raoff::kUseIMAP, k.imap ? 1 : 0);
    c.downloadFolder = k.folder;
    c.currentFolder = k.current;
    const std::string plain = "From: x@far.test\nTo: someone@far.test\n\nbody\n";
    // Spooled without a closing dot line, because the stored file is compared with these same
    // bytes.
    c.messageFile = Spool(Crlf(plain), "s.tmp");
    EXPECT_TRUE(delivery::DeliverDownloadedMessage(c, true, nullptr));
    std::string rel = k.folder;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    // For IMAP the path becomes mail/down/imap/Work/Old/, so the slash in the folder name makes
    // nested folders.
    if (k.imap) rel += "Work/Old/";
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir.file("mail/" + rel)))
      files.push_back(e.path().filename().string());
    ASSERT_EQ(files.size(), 1u) << rel;
    EXPECT_EQ(files[0].substr(files[0].size() - k.ext.size()), k.ext);
    EXPECT_EQ(dir.read("mail/" + rel + files[0]), Crlf(plain));
  }
}

// First an IMAP download kept for a local IMAP account, then one delivered to a POP3 mailbox. The
// stored form depends on the target: a leading dot stays single in the .imap file and is doubled
// in the .tmp file.
TEST_F(DownloadedDelivery, IMAPFolderModeStoresForAFixedLocalAccountAndDeliversSpoolForm) {
  ASSERT_NO_FATAL_FAILURE(AddUser("one.test", "imapper", Layout::kImap));
  store::TPOP3ClientConnection c;
  c.remote.SetU8(store::raoff::kUseIMAP, 1);
  c.remote.SetText(store::raoff::kRecipients, 191, "imapper@one.test");
  c.currentFolder = "INBOX";
  c.messageFile = Spool(Crlf("From: x@far.test\nTo: y@far.test\n\n.leading dot\n"), "i.imap");
  EXPECT_TRUE(delivery::DeliverDownloadedMessage(c, false, nullptr));
  // The caller left the download folder empty. Delivery fills it in from the fixed recipient, as
  // the domain and account folder.
  EXPECT_EQ(c.downloadFolder, "one.test\\imapper\\");
  const auto stored = Stored("one.test/imapper/INBOX", ".imap");
  ASSERT_EQ(stored.size(), 1u);
  // A doubled dot would not match this text, because the search includes the line end before the
  // dot.
  EXPECT_NE(stored[0].find("\r\n.leading dot"), std::string::npos);

  // A plain (IMAP form) download delivered to a POP3 mailbox arrives in
  // spool form.
  store::TPOP3ClientConnection d;
  // Here the recipient is resolved from To: and no fixed account is set, so the message goes
  // through normal delivery and not into a folder.
  d.remote.SetU8(store::raoff::kUseIMAP, 1);
  d.messageFile = Spool(Crlf("From: x@far.test\nTo: ann@one.test\n\n.dot\n"), "j.imap");
  EXPECT_TRUE(delivery::DeliverDownloadedMessage(d, true, nullptr));
  const auto pop = Stored("one.test/ann", ".tmp");
  ASSERT_EQ(pop.size(), 1u);
  EXPECT_NE(pop[0].find("\r\n..dot\r\n"), std::string::npos) << pop[0];
}

TEST_F(DownloadedDelivery, ARefusedMessageIsReportedOnlyToOurOwnSenders) {
  store::SetConfigInt(store::setting::kRulesDeliveryOption, 1);
  // One entry refuses a whole domain and the other a single local address, which gives a refused
  // sender outside and one inside.
  dir.write("config/filter.dat", "0:refused.test\r\n0:carol@one.test\r\n");
  struct Case {
    const char* name;
    std::string headers;
    // Carol's address is refused in four of the cases, but she gets a report for the ordinary
    // message alone. An answer to bulk, automatic or list mail could start a mail loop.
    bool report;
  } cases[] = {
      {"outside sender", "From: x@refused.test\n", false},
      {"local sender", "From: Carol <carol@one.test>\n", true},
      {"bulk mail", "From: carol@one.test\nPrecedence: bulk\n", false},
      {"auto-submitted", "From: carol@one.test\nAuto-Submitted: auto-replied\n", false},
      {"mailing list", "From: carol@one.test\nList-Id: <l.one.test>\n", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A report from the case before would otherwise be counted again: the second case leaves one,
    // and the third expects none.
    fs::remove_all(dir.file("mail/one.test/carol"));
    store::TPOP3ClientConnection c;
    // A refusal is a finished delivery: the call returns true and the file is deleted, though ann
    // gets nothing.
    EXPECT_TRUE(Run(c, k.headers + "To: ann@one.test\nSubject: refused\n\nhi\n"));
    EXPECT_FALSE(LastFileExists());
    EXPECT_EQ(Count("ann"), 0u);
    const auto reports = Stored("one.test/carol", ".tmp");
    ASSERT_EQ(reports.size(), k.report ? 1u : 0u);
    if (k.report) {
      EXPECT_NE(reports[0].find("Subject: Warning: message cannot be accepted, message rejected"),
                std::string::npos);
      // The report quotes the header of the refused message as its own part, with a Return-Path
      // line for the sender placed before the first header line.
      EXPECT_NE(reports[0].find("Content-Type: text/rfc822-headers\r\n\r\nReturn-Path: "
                                "<carol@one.test>\r\nFrom: Carol <carol@one.test>"),
                std::string::npos)
          << reports[0];
      EXPECT_NE(reports[0].find("\r\nFinal-Recipient: RFC822; ann@one.test\r\nAction: failed\r\n"),
                std::string::npos)
          << reports[0];
    }
  }
}

// The refused message has a boundary and parts of its own. The report must take its header alone
// and close with its own boundary.
TEST_F(DownloadedDelivery, TheRejectReportQuotesTheHeaderOfAMultipartMessage) {
  const std::string msg = Spool(Crlf(
      "From: a@one.test\nSubject: parts\nContent-Type: multipart/mixed; boundary=\"in-1\"\n\n"
      "--in-1\nContent-Type: text/plain\n\nsecret body\n--in-1--\n"), "m.tmp");
  const std::string report = dir.file("report.tmp");
  // The recipients are passed as a list in which each address stands in angle brackets and ends
  // with a semicolon.
  ASSERT_TRUE(delivery::WriteRejectReport(msg, report, "a@one.test", "<b@one.test>;"));
  std::string text;
  ASSERT_TRUE(platform::ReadWholeFile(report, text));
  EXPECT_NE(text.find("Subject: parts\r\n"), std::string::npos);
  EXPECT_EQ(text.find("secret body"), std::string::npos);
  // Read back from the finished report, so that the closing line below is checked against the
  // value the report really declares.
  const std::string boundary =
      core::GetHeaderParam("boundary", core::GetHeaderValue(report, "Content-Type:"), ';', true);
  ASSERT_FALSE(boundary.empty());
  EXPECT_NE(boundary.find("m@mx.one.test"), std::string::npos) << boundary;
  // The closing boundary is followed by the dot line, so the report is a complete file in spool
  // form.
  EXPECT_NE(text.find("\r\n--" + boundary + "--\r\n.\r\n"), std::string::npos);
  // A report that cannot be created, here because its folder does not exist, gives false.
  EXPECT_FALSE(delivery::WriteRejectReport(msg, dir.file("no/such/folder/r.tmp"), "a@one.test",
                                           "<b@one.test>;"));
}

// The display-name lookup in both account stores: a name contained in
// another account's longer name never picks that account.
class DownloadedNames : public ::testing::TestWithParam<bool>,
                        public deliverytest::DeliveryFixture {
 protected:
  void SetUp() override {
    // The parameter picks the account store: true for the database, false for files. The same
    // lookup must hold in both.
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(GetParam()));
    // This account is added first and its name contains the whole of "Dora Dee". A search that
    // accepts part of a name could pick it before the right one.
    ASSERT_NO_FATAL_FAILURE(AddUser("one.test", "deeper", Layout::kPop3, {{2, "Dora Dee Deeper", 0}}));
    ASSERT_NO_FATAL_FAILURE(AddUser("one.test", "dora", Layout::kPop3, {{2, "Dora Dee", 0}}));
  }
  void TearDown() override { TearDownInstallation(); }
};

// "Dee" occurs in both full names and still finds neither, while letter case makes no difference.
TEST_P(DownloadedNames, OnlyAWholeNameFindsAnAccount) {
  struct Case {
    std::string to;
    size_t deeper, dora;
  } cases[] = {
      {"\"Dora Dee\" <dd@far.test>", 0, 1},
      {"DORA DEE DEEPER <x@far.test>", 1, 0},
      {"Dee <dee@far.test>", 0, 0},
  };
  int n = 0;
  for (const Case& k : cases) {
    fs::remove_all(dir.file("mail/one.test"));
    store::TPOP3ClientConnection c;
    c.messageFile = Spool(Crlf("From: x@far.test\nTo: " + k.to + "\n\nhi\n") + ".\r\n",
                          "n" + std::to_string(++n) + ".tmp");
    EXPECT_TRUE(delivery::DeliverDownloadedMessage(c, true, nullptr));
    EXPECT_EQ(Stored("one.test/deeper", ".tmp").size(), k.deeper) << k.to;
    EXPECT_EQ(Stored("one.test/dora", ".tmp").size(), k.dora) << k.to;
  }
}

// Gives the two runs readable names in the test output in place of index numbers.
INSTANTIATE_TEST_SUITE_P(Storage, DownloadedNames, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Database" : "Files"; });

// ---- sizes of 2 GiB and more ----

// A downloaded message of 2 GiB + 1 KiB (a sparse file): the account's
// 1 kB limit refuses it, and the content filters read its whole size.
TEST_F(DownloadedDelivery, AMessageOf2GiBOrMoreKeepsItsSize) {
  ASSERT_NO_FATAL_FAILURE(AddUser("one.test", "small", Layout::kPop3, {{27, "", 1}}));
  // This is 2147484672, just above 2147483647. In a signed 32-bit number it would turn into
  // -2147482624, which passes any upper limit.
  const int64_t size = (int64_t{2} << 30) + 1024;
  // Writes a real header, extends the file with a hole and appends the closing dot line, so it has
  // the full length without 2 GiB being written.
  auto sparse = [&](const std::string& name) {
    const std::string file = Spool("From: x@far.test\r\nTo: small@one.test\r\n\r\n", name);
    const std::string tail = "\r\n.\r\n";
    // Leaves out the five bytes of the tail, so that the append below brings the file to exactly
    // the wanted size.
    fs::resize_file(dir.file("spool/" + name), static_cast<uintmax_t>(size) - tail.size());
    // The stream is a temporary and closes at the end of this statement, so the size check that
    // follows sees the tail.
    std::ofstream(dir.file("spool/" + name), std::ios::binary | std::ios::app) << tail;
    EXPECT_EQ(platform::FileSize(file), size);
    return file;
  };
  store::TPOP3ClientConnection c;
  c.messageFile = sparse("big.tmp");
  delivery::DeliverDownloadedMessage(c, true, nullptr);
  EXPECT_EQ(Count("small"), 0u);

  store::SetConfigInt(store::setting::kAntispamDeliveryFlag, 1);  // the content filters on
  int64_t seen = -1;
  // Notes the size the filter is given and then reports the message as deleted, so nothing further
  // is done with the large file.
  delivery::Hooks().applyContentFilters = [&](delivery::TSMTPConnection& ctx, std::string&,
                                              bool& deleted, delivery::TContentFilterRecord*) {
    seen = ctx.MessageSize;
    deleted = true;
    return false;
  };
  store::TPOP3ClientConnection f;
  f.messageFile = sparse("big2.tmp");
  // False is expected because the hook marked the message as deleted.
  EXPECT_FALSE(delivery::FilterDownloadedMessage(f, "small@one.test"));
  EXPECT_EQ(seen, size);
  fs::remove(dir.file("spool/big.tmp"));
  fs::remove(dir.file("spool/big2.tmp"));
}

// ---- downloaded files against dovecot's POP3 form ----

// Messages held by dovecot are fetched in both wire forms (RETR and FETCH
// BODY[]); delivered into a POP3 mailbox, each download - the plain IMAP
// form and the POP3 form - gives exactly dovecot's POP3 form.
TEST_F(DownloadedDelivery, DownloadsArriveInDovecotsPOP3Form) {
  testsupport::TempDir peerDir;
  testsupport::Dovecot dovecot;
  ASSERT_EQ(dovecot.Start(peerDir.path()), "");
  dovecot.AddUser("fetch", "pw");
  // The second CR LF of the last one spans the 64 KiB copy blocks.
  const std::string blockEdge =
      "Subject: e\r\n\r\n" + std::string(65535 - 14, 'a') + "\r\nz\r\n";
  // The bodies cover a lone dot, a missing last line end, leading dots, bare line feeds and an
  // empty last line. In blockEdge the header takes 14 bytes and the letters 65521, so the CR is
  // byte 65535, the last of the first block, and its LF opens the next.
  const std::vector<std::string> messages = {
      "Subject: a\r\n\r\nbody\r\n.\r\n",
      "Subject: b\r\n\r\nno end",
      "Subject: c\r\n\r\n.lead\r\n..two\r\nx\r\n",
      "Subject: d\n\nline feeds only\n.\n",
      "Subject: f\r\n\r\nends with an empty line\r\n\r\n",
      blockEdge,
  };
  // The order matters: the position in this list, counted from 1, is the number in the names of
  // the fetched files.
  for (const std::string& m : messages) dovecot.Put("fetch", "", m);
  // The script is found through this environment variable, so the test needs it set to the source
  // folder.
  const char* src = std::getenv("MA_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  fs::create_directories(dir.file("forms"));
  int status = -1;
  // The script gets both ports, the login and a target folder, and is expected to leave n.pop3 and
  // n.imap there for each message. Its error output is joined to the normal output, so a failure
  // below shows the cause.
  const std::string out = testsupport::RunShell(
      "/usr/bin/python3 '" + std::string(src) + "/delivery/tests/dovecot_forms.py' " +
          std::to_string(dovecot.pop3Port()) + " " + std::to_string(dovecot.imapPort()) +
          " fetch pw '" + dir.file("forms") + "' 2>&1",
      status);
  ASSERT_EQ(status, 0) << out;
  for (size_t n = 1; n <= messages.size(); ++n) {
    const std::string pop3 = dir.read("forms/" + std::to_string(n) + ".pop3");
    const std::string imap = dir.read("forms/" + std::to_string(n) + ".imap");
    // Makes sure the reference ends with the dot line, since a fetch that was cut short would make
    // the comparison worthless.
    ASSERT_TRUE(pop3.ends_with(".\r\n")) << n;
    for (const bool imapMode : {true, false}) {
      SCOPED_TRACE(std::to_string(n) + (imapMode ? " imap" : " pop3"));
      // Empties ann's mailbox, because each message is delivered twice and exactly one file is
      // expected each time.
      fs::remove_all(dir.file("mail/one.test/ann"));
      store::TPOP3ClientConnection c;
      c.remote.SetU8(store::raoff::kUseIMAP, imapMode ? 1 : 0);
      c.remote.SetText(925, 63, "ann@one.test");  // further recipients
      c.messageFile = Spool(imapMode ? imap : pop3, imapMode ? "f.imap" : "f.tmp");
      // Recipients are not resolved and no fixed ones are set, so ann, entered as a further
      // recipient, is the one who gets the message.
      EXPECT_TRUE(delivery::DeliverDownloadedMessage(c, false, nullptr));
      const auto stored = Stored("one.test/ann", ".tmp");
      ASSERT_EQ(stored.size(), 1u);
      // The POP3 form is the reference in both modes. The IMAP download must therefore gain its
      // doubled dots and closing line, and the POP3 download must pass through unchanged.
      EXPECT_EQ(stored[0], pop3);
    }
  }
}

}  // namespace
