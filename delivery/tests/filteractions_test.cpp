// Content-filter actions applied to a message: the order of reject and
// accept, the response text, STOP, marks and deletion, header changes,
// appended lines, forwarded copies and answers, extraction of attachments
// and packages (hostile names and links change nothing outside), stripping
// of attachments (read back by Python's email package) and the tarpit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <filesystem>

#include "antispam/attachmentactions.h"
#include "core/codecs.h"
#include "delivery/filteractions.h"
#include "delivery/filterhooks.h"
#include "delivery/headers.h"
#include "core/templates.h"
#include "delivery/tarpit.h"
#include "delivery/tests/fixture.h"
#include "platform/path.h"
#include "store/config.h"
#include "store/logwriter.h"
#include "store/packages.h"
#include "testsupport/shell.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;
using delivery::TContentFilterActions;
using delivery::TContentFilterItem;
using delivery::TContentFilters;
using delivery::TSMTPConnection;

// A socket that knows nothing but its addresses. The tarpit test needs it because the sender's
// address is taken from the session's socket.
class PeerSocket : public delivery::Socket {
 public:
  explicit PeerSocket(std::string ip) : ip_(std::move(ip)) {}
  std::string RemoteAddress() override { return ip_; }
  std::string LocalAddress() override { return "127.0.0.1"; }

 private:
  std::string ip_;
};

// A filter whose condition always holds (kind 3) or never (kind 1).
TContentFilterItem Filter(const std::string& title,
                          const std::function<void(TContentFilterActions&)>& set,
                          bool holds = true) {
  TContentFilterItem f;
  f.Active = 1;
  f.Title = title;
  delivery::TContentFilterCondition cond;
  // The condition decides whether the actions run, so a test can place a filter in a list and
  // still have it do nothing.
  cond.Expression = holds ? 3 : 1;
  f.Conditions.push_back(cond);
  // Set before the caller's function runs, so that function can turn it off again. With 0 here the
  // list would end at this filter and later ones would not be reached.
  f.Actions.Continue = 1;
  if (set) set(f.Actions);
  return f;
}

// Breaks the encoded text into lines of 76 characters, the longest that MIME allows, which is 57
// bytes of data per full line. The last piece may be shorter, and empty data gives no lines at
// all.
std::string Base64Lines(const std::string& data) {
  const std::string enc = core::Base64Encode(data);
  std::string out;
  for (size_t i = 0; i < enc.size(); i += 76) out += enc.substr(i, 76) + "\r\n";
  return out;
}

// A multipart message with a text part and the named attachments.
std::string WithAttachments(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string m =
      "From: Carol <carol@two.test>\r\nTo: bob@one.test\r\nSubject: hello\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n"
      "--XYZ\r\nContent-Type: text/plain\r\n\r\nthe text\r\n";
  // The names go into the quoted parameters as they are, so separators and dots reach the code
  // under test unchanged. A name must not contain a double quote, which would end the parameter.
  for (const auto& [name, bytes] : files)
    m += "--XYZ\r\nContent-Type: application/octet-stream; name=\"" + name +
         "\"\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64Lines(bytes);
  return m + "--XYZ--\r\n.\r\n";
}

// Package bytes (stored entries) with the given names.
std::string Package(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Builds the bytes by hand, which allows entry names that climb out of the folder. After the
  // fixed head comes, for each entry, one byte for the name's length, the name, the size and the
  // data. No count of entries is written.
  std::string p = "QPAK";
  // Writes four bytes with the lowest first: 3000, which is 0x0BB8, becomes B8 0B 00 00.
  auto le32 = [&p](int32_t v) {
    for (int i = 0; i < 4; ++i) p += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  le32(5);
  p += '\0';
  le32(2);
  for (const auto& [name, data] : entries) {
    // The length has a single byte, so a name must not be longer than 255 bytes.
    p += static_cast<char>(name.size());
    p += name;
    le32(static_cast<int32_t>(data.size()));
    p += data;
  }
  return p;
}

// Every regular file below a folder (relative names) with its bytes.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  // A folder that does not exist gives an empty map, since the iterator below would throw on it.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // is_regular_file follows links, so a link to a file has to be ruled out by itself. Linked
    // folders are not entered by default either, and the map therefore holds only what really lies
    // below the root.
    if (e.is_symlink() || !e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[fs::relative(e.path(), root).string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// Holds an installation with two mailboxes and the hooks that the filter actions call. Message
// makes a context around a spooled file, Apply runs a list of filters on it and leaves the results
// in the members, and the tests then look at the context, the mailboxes and the folders.
class FilterActions : public ::testing::Test, public deliverytest::DeliveryFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(false));
    for (const char* user : {"alice", "bob"})
      ASSERT_NO_FATAL_FAILURE(AddUser("one.test", user, deliverytest::Layout::kPop3));
    antispam::WireAttachmentActionHooks();
    // Generated heads as the deliverable wires them.
    core::TemplateHooks().writeGeneratedHeaders =
        [](platform::File& out, std::string_view from, std::string_view to, bool noMessageId,
           bool noSubject, core::SessionSocket* socket, std::string_view subject) {
          return delivery::WriteGeneratedHeaders(out, from, to, noMessageId, noSubject, socket,
                                                 subject);
        };
    // A small stand-in for the variable engine: two values from outside.
    delivery::Hooks().expandVariables = [this](TSMTPConnection& c, const std::string& text) {
      std::string s = text;
      for (const auto& [name, value] :
           std::vector<std::pair<std::string, std::string>>{{"%%Sender%%", c.Sender},
                                                            {"%%Outside%%", outside}}) {
        // The search goes on behind the inserted value, so a value that contains its own
        // placeholder does not keep the loop running.
        for (size_t at = s.find(name); at != std::string::npos; at = s.find(name, at + value.size()))
          s.replace(at, name.size(), value);
      }
      return s;
    };
  }
  void TearDown() override { TearDownInstallation(); }

  // Spools under the fixture's default name, which is msg.tmp, with one local recipient at index
  // 0.
  TSMTPConnection Message(const std::string& bytes, const std::string& sender = "<carol@two.test>") {
    TSMTPConnection c = Context(Spool(bytes));
    c.Sender = sender;
    delivery::SetContextRecipients(c, "<bob@one.test>;");
    delivery::SetMessageId(c, "FLT00001");
    return c;
  }
  bool Apply(const TContentFilters& filters, TSMTPConnection& c) {
    // Only the response is cleared here. The two flags keep their last value up to the call, so
    // the tests that expect false after an earlier true rely on the called function to set them.
    response.clear();
    return delivery::ApplyContentFilterList(filters, c, response, deleted, nullptr, custom);
  }
  // Lists regular files directly in the temp folder, which lets a test notice intermediate files
  // that were not removed.
  std::vector<std::string> TempFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.file("temp")))
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    return out;
  }

  std::string outside;  // what %%Outside%% expands to
  std::string response;
  // Filled in by each call of Apply: whether a filter asked for deletion, and whether the response
  // is a filter's own text rather than its title.
  bool deleted = false, custom = false;
};

std::string Plain() {
  // The X-Old header is there to be removed by the header test, and the subject is there to be
  // replaced.
  return "From: Carol <carol@two.test>\r\nTo: bob@one.test\r\nSubject: hello\r\n"
         "X-Old: 1\r\n\r\nbody\r\n.\r\n";
}

TEST_F(FilterActions, RejectAcceptResponseAndStop) {
  auto reject = [](TContentFilterActions& a) { a.Reject = 1; };
  auto accept = [](TContentFilterActions& a) { a.Accept = 1; };
  auto answer = [](TContentFilterActions& a) {
    a.SMTPResponse = 1;
    // The blanks around the text are deliberate: the response is expected without them.
    a.SMTPMessage = "  550 go away  ";
  };
  auto stop = [](TContentFilterActions& a) {
    a.Reject = 1;
    a.Continue = 0;
  };
  struct Case {
    std::string label;
    TContentFilters filters;
    bool rejected;
    std::string response;
    bool custom;
  };
  // The later of reject and accept wins. The response is the title of the last filter that held,
  // trimmed, unless that filter has a text of its own. In "the last response counts" the second
  // filter has none, so its title replaces the earlier text and custom is false again.
  const std::vector<Case> cases = {
      {"reject, then accept", {Filter("one", reject), Filter("two", accept)}, false, "two", false},
      {"accept, then reject", {Filter("one", accept), Filter("two", reject)}, true, "two", false},
      {"a filter that does not hold acts not", {Filter("one", reject, false)}, false, "", false},
      {"the last response counts",
       {Filter("one", answer), Filter(" two ", nullptr)}, false, "two", false},
      {"a custom response", {Filter("one", reject), Filter("two", answer)}, true, "550 go away",
       true},
      {"stop ends the list", {Filter("one", stop), Filter("two", accept)}, true, "one", false},
      {"no filters", {}, false, "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TSMTPConnection c = Message(Plain());
    EXPECT_EQ(Apply(k.filters, c), k.rejected);
    EXPECT_EQ(response, k.response);
    EXPECT_EQ(custom, k.custom);
  }
  // After STOP the next filter's conditions are not even evaluated.
  int asked = 0;
  // Counts how often a web address is asked. The lambda refers to a local variable, so the hook
  // must not be called after this test has ended.
  delivery::FilterHooks().callAccountURL = [&asked](TSMTPConnection&, const std::string&) {
    ++asked;
    return true;
  };
  // This condition can be decided only through the hook above, so the counter shows whether the
  // filter was looked at.
  TContentFilterItem probe = Filter("probe", nullptr);
  probe.Conditions[0].Expression = 4;
  probe.Conditions[0].HeaderType = 3;  // external filter type: a web address
  probe.Conditions[0].Contain = "http://127.0.0.1/";
  TSMTPConnection c = Message(Plain());
  Apply({Filter("one", stop), probe}, c);
  EXPECT_EQ(asked, 0);
  // EXECUTE runs the external filter; its answer decides nothing.
  EXPECT_FALSE(Apply({Filter("run", [](TContentFilterActions& a) {
                       a.Execute = 1;
                       a.ExternalFilterType = 3;
                       a.ExecuteFilter = "http://127.0.0.1/";
                     })},
                     c));
  // The one call comes from the action, because the filter's own condition is of the kind that
  // holds without asking. The hook answers true, and still the message is not rejected.
  EXPECT_EQ(asked, 1);
  // The system-wide list is empty: nothing is rejected.
  EXPECT_FALSE(delivery::ApplyContentFilters(c, response, deleted, nullptr, custom));
}

TEST_F(FilterActions, MarksAndDeletion) {
  TSMTPConnection c = Message(Plain());
  // A value other than 0 was chosen beforehand, and marking as spam must not overwrite it.
  c.SpamAction = 2;
  Apply({Filter("spam", [](TContentFilterActions& a) {
           a.MarkSpam = 1;
           a.Delete = 1;
         })},
        c);
  EXPECT_TRUE(c.IsSpam);
  // The mark sets the bit 0x20 among the reasons. The mask leaves the other bits out of the
  // comparison.
  EXPECT_EQ(c.SpamReasons & 0x20, 0x20);
  EXPECT_EQ(c.SpamAction, 2);  // kept when set
  EXPECT_TRUE(deleted);
  // Starting from 0 shows the other branch: the action ends at 1. The later genuine mark takes
  // back IsSpam but leaves that value in place.
  c.SpamAction = 0;
  Apply({Filter("spam", [](TContentFilterActions& a) { a.MarkSpam = 1; }),
         Filter("genuine", [](TContentFilterActions& a) { a.MarkGenuine = 1; })},
        c);
  EXPECT_FALSE(c.IsSpam);
  EXPECT_EQ(c.SpamAction, 1);
  // The first run had set this to true, so false here shows that the call starts it afresh.
  EXPECT_FALSE(deleted);
}

TEST_F(FilterActions, HeaderChanges) {
  TSMTPConnection c = Message(Plain());
  // Changing headers writes a new file and points the context to it. The old name is kept here so
  // that its removal can be checked at the end.
  const std::string entry = c.MessageFile;
  outside = "v\r\nBcc: eve@evil.test";
  Apply({Filter("h", [](TContentFilterActions& a) {
    a.Header = 1;
    // Each line is one change, led by a digit: 0 sets a header, replacing one of that name, and 1
    // removes it. The name with a blank in it and the line that starts with 7 are passed over.
    // Blanks around a line are dropped, so " 0Subject: changed " still counts.
    a.HeaderValue = "0X-New: from %%Sender%% %%Outside%%\n1X-Old\n0Bad Name: x\n 0Subject: changed \n7X-Other: y";
  })},
        c);
  // The context holds a path with backslashes, so the part after the last one is looked up in the
  // temp folder.
  const std::string text = dir.read("temp/" + c.MessageFile.substr(c.MessageFile.rfind('\\') + 1));
  // The line must end right after "v", and the check below says that the rest of the value does
  // not begin a header of its own.
  EXPECT_NE(text.find("X-New: from <carol@two.test> v\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\r\nBcc:"), std::string::npos) << text;
  EXPECT_EQ(text.find("X-Old"), std::string::npos);
  EXPECT_EQ(text.find("Bad Name"), std::string::npos);
  EXPECT_EQ(text.find("X-Other"), std::string::npos);
  EXPECT_NE(text.find("\r\nSubject: changed\r\n"), std::string::npos);
  EXPECT_EQ(text.find("Subject: hello"), std::string::npos);
  // The new header has to come before the first empty line, or it would be part of the body.
  EXPECT_LT(text.find("X-New:"), text.find("\r\n\r\n"));
  // One new message file is left; the file of entry and the steps between went.
  EXPECT_FALSE(platform::IsFile(entry));
  EXPECT_EQ(TempFiles().size(), 1u);
}

TEST_F(FilterActions, AppendStaysInsideTheInstallation) {
  // A second temporary folder plays the part of everything outside the installation. The file in
  // it must keep its bytes through all cases.
  testsupport::TempDir elsewhere;
  fs::create_directories(dir.file("logs"));
  fs::create_symlink(elsewhere.path(), dir.file("logs/link"));
  elsewhere.write("victim.txt", "keep\r\n");
  // Files (not folders) that are links out: to a file there, and to a name
  // there that does not exist yet.
  fs::create_symlink(elsewhere.file("victim.txt"), dir.file("logs/file-link.log"));
  // The target does not exist, so plain appending through this link would create it out there.
  // That is why made.log is looked for after each case.
  fs::create_symlink(elsewhere.file("made.log"), dir.file("logs/dangling-link.log"));
  // The other folder as seen from the installation's parent.
  const std::string sibling = fs::path(elsewhere.path()).filename().string();
  struct Case {
    std::string label;
    std::string file;
    std::string outsideValue;
    bool rewrite;
    std::string rel;       // the file expected to change ("" none)
    std::string expected;  // its bytes
  };
  // The value "v", CR LF, "w" is expected as "v", two blanks, "w": each of the two line break
  // characters turns into a blank, so one call adds exactly one line. The quoted part of a name is
  // a date pattern, and yyyy becomes 2023 under the clock set below.
  const std::vector<Case> cases = {
      {"relative name, appended", "logs\\a.log", "", false, "logs/a.log", "x\r\nline <carol@two.test> v  w\r\n"},
      {"rewritten", "logs\\a.log", "", true, "logs/a.log", "line <carol@two.test> v  w\r\n"},
      {"date macros in the name", "logs\\\"yyyy\".log", "", false, "logs/2023.log",
       "line <carol@two.test> v  w\r\n"},
      {"a variable that climbs out", "logs\\%%Outside%%", "..\\..\\" + sibling + "\\x.log", false, "", ""},
      {"an absolute name outside", elsewhere.winPath() + "victim.txt", "", false, "", ""},
      {"a link out", "logs\\link\\victim.txt", "", true, "", ""},
      {"a file that is a link out, appended", "logs\\file-link.log", "", false, "", ""},
      {"a file that is a link out, rewritten", "logs\\file-link.log", "", true, "", ""},
      {"a file link to a missing file out", "logs\\dangling-link.log", "", false, "", ""},
      {"forward slashes climbing out", "logs/../../" + sibling + "/y.log", "", false, "", ""},
  };
  platform::SetFixedUnixTime(1700000000);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    // Puts the files back to a known state, since the cases before may have appended to a.log or
    // created the dated one.
    dir.write("logs/a.log", "x\r\n");
    fs::remove(dir.file("logs/2023.log"));
    const auto before = Tree(dir.path());
    // Cases that do not name a value get one with a line break, so the text is tested for that
    // along with the file name.
    outside = k.outsideValue.empty() ? "v\r\nw" : k.outsideValue;
    TSMTPConnection c = Message(Plain());
    delivery::AppendTextToFile(c, k.file, "line %%Sender%% %%Outside%%", k.rewrite);
    // For a refused name the nearest proof is that a.log still has its first content. The checks
    // after it look at the places the name would have led to.
    if (!k.rel.empty()) EXPECT_EQ(dir.read(k.rel), k.expected);
    else EXPECT_EQ(dir.read("logs/a.log"), "x\r\n");
    EXPECT_EQ(elsewhere.read("victim.txt"), "keep\r\n");
    EXPECT_FALSE(elsewhere.exists("x.log"));
    EXPECT_FALSE(elsewhere.exists("y.log"));
    EXPECT_FALSE(elsewhere.exists("made.log"));
  }
}

TEST_F(FilterActions, ForwardCopyAndRespond) {
  // With the null sender there is no address to answer, which forces the choice of another one.
  TSMTPConnection c = Message(Plain(), "<>");
  // Index 0 is bob, the one recipient that Message sets, so the answer is expected in that
  // mailbox.
  c.CurrentRecipient = 0;
  Apply({Filter("copy", [](TContentFilterActions& a) {
    a.Forward = "<alice@one.test>";
    a.CopyMessage = 1;
    a.CopyMessageTo = "<alice@one.test>";
    a.Respond = 1;
    a.RespondFrom = "filter@one.test";
    a.RespondMsg = "Thanks.";
  })},
        c);
  // Forward and copy: two copies of the message for alice; the answer to a
  // message from "<>" without Reply-To goes to the current recipient.
  const auto alice = Stored("one.test/alice", ".tmp");
  // The forward and the copy name the same mailbox and are not merged, so two messages arrive.
  ASSERT_EQ(alice.size(), 2u);
  for (const std::string& m : alice) EXPECT_NE(m.find("Subject: hello"), std::string::npos);
  const auto bob = Stored("one.test/bob", ".tmp");
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_NE(bob[0].find("Subject: Re: hello"), std::string::npos) << bob[0];
  EXPECT_NE(bob[0].find("Thanks."), std::string::npos);
  EXPECT_TRUE(platform::IsFile(c.MessageFile));  // the message itself stays

  // Values from the message and its variables are folded in the answer's
  // and the new message's headers.
  fs::remove_all(dir.file("mail/one.test/bob"));
  fs::remove_all(dir.file("mail/one.test/alice"));
  outside = "x\r\nBcc: eve@evil.test";
  // The subject is an encoded word in which =0D=0A stands for CR LF and the underscore for a
  // blank. The break appears only on decoding, so the answer's subject has to be checked after
  // that step.
  TSMTPConnection d = Message(
      "From: Carol <carol@two.test>\r\nReply-To: <bob@one.test>\r\n"
      "Subject: =?us-ascii?Q?hi=0D=0ABcc:_eve@evil.test?=\r\n\r\nbody\r\n.\r\n",
      "<>");
  Apply({Filter("answer", [](TContentFilterActions& a) {
    a.Respond = 1;
    a.RespondFrom = "filter@one.test";
    a.RespondMsg = "Thanks.";
    a.SendMessage = 1;
    a.SendFrom = "filter@one.test";
    a.SendTo = "<alice@one.test>";
    a.SendSubject = "Note %%Outside%%";
    a.SendMsg = "See %%Outside%%.";
  })},
        d);
  const auto answers = Stored("one.test/bob", ".tmp");
  ASSERT_EQ(answers.size(), 1u);  // Reply-To of a message from "<>"
  const auto notes = Stored("one.test/alice", ".tmp");
  ASSERT_EQ(notes.size(), 1u);
  // Only the head is searched, because the text of the new message contains the same value and may
  // have such a line in its body.
  for (const std::string& m : {answers[0], notes[0]}) {
    const std::string head = m.substr(0, m.find("\r\n\r\n"));
    EXPECT_EQ(head.find("\r\nBcc:"), std::string::npos) << m;
  }
  EXPECT_NE(answers[0].find("Subject: Re: hi"), std::string::npos) << answers[0];
}

TEST_F(FilterActions, ExtractAttachmentsAndPackages) {
  // As in the append test, this folder stands for the outside. Its content is recorded before the
  // run and compared afterwards.
  testsupport::TempDir elsewhere;
  elsewhere.write("victim.txt", "keep");
  fs::create_directories(dir.file("x/sub"));
  // Two links lie in the way inside the target folder: one has the name of an attachment and leads
  // to a file, the other is a folder that a package entry goes through.
  fs::create_symlink(elsewhere.file("victim.txt"), dir.file("x/link.txt"));
  fs::create_symlink(elsewhere.path(), dir.file("x/out"));
  dir.write("x/taken.txt", "old");
  const std::string good = Package({{"sub\\in.txt", "inner"}, {"top.txt", "top"}});
  const std::string via = Package({{"out\\through-link.txt", "no"}});
  // The harmless entry comes first, so an unpacker that checks names one at a time would already
  // have written it. Its absence later shows that the package was refused as a whole.
  const std::string slip = Package({{"ok.txt", "ok"}, {"..\\..\\slip.txt", "bad"}});
  const std::string slip2 = Package({{"ok2.txt", "ok"}, {"../../slip2.txt", "bad"}});
  const std::string absolute = Package({{"/tmp/abs.txt", "bad"}});
  const std::string message = WithAttachments({{"a.txt", "alpha"},
                                               {"../../evil.txt", "evil"},
                                               {"..\\..\\evil2.txt", "evil"},
                                               {"link.txt", "through"},
                                               {"taken.txt", "new"},
                                               {"good.QDP", good},
                                               {"via.qdp", via},
                                               {"slip.qdp", slip},
                                               {"slip2.qdp", slip2},
                                               {"abs.qdp", absolute}});
  const auto before = Tree(elsewhere.path());
  TSMTPConnection c = Message(message);
  outside = "";
  // The value 1 for ExtractPackage unpacks and keeps names that are taken; the second run further
  // down uses 2, which replaces them.
  Apply({Filter("x", [](TContentFilterActions& a) {
    a.Extract = 1;
    a.ExtractTo = "x%%Outside%%";
    a.ExtractPackage = 1;  // unpack, keep existing names
  })},
        c);
  // Links are left out of this map, so link.txt appears in it only if the link was replaced by a
  // file.
  const auto tree = Tree(dir.file("x"));
  EXPECT_EQ(tree.at("a.txt"), "alpha");
  // Removing the two slashes from "../../evil.txt" leaves four dots in front of the name, which no
  // longer leads anywhere else.
  EXPECT_EQ(tree.at("....evil.txt"), "evil");   // cleaned: no separators
  EXPECT_EQ(tree.at("....evil2.txt"), "evil");
  EXPECT_EQ(tree.at("taken.txt"), "old");    // kept; the new one under a unique name
  EXPECT_EQ(tree.at("sub/in.txt"), "inner");
  EXPECT_EQ(tree.at("top.txt"), "top");
  EXPECT_EQ(tree.count("good.QDP"), 0u);     // unpacked, not kept
  EXPECT_EQ(tree.count("via.qdp"), 1u);      // its folder is a link out: kept
  EXPECT_EQ(tree.count("slip.qdp"), 1u);     // refused whole, kept as it came
  EXPECT_EQ(tree.count("ok.txt"), 0u);
  EXPECT_EQ(tree.count("slip2.qdp"), 1u);
  EXPECT_EQ(tree.count("abs.qdp"), 1u);
  // The names given to the new files are not fixed by the test. It counts files that end in a dot
  // and the old name and have the new bytes, and there must be exactly one of each.
  int newTaken = 0, newLink = 0;
  for (const auto& [name, bytes] : tree) {
    if (name.ends_with(".taken.txt") && bytes == "new") ++newTaken;
    if (name.ends_with(".link.txt") && bytes == "through") ++newLink;
  }
  EXPECT_EQ(newTaken, 1);
  EXPECT_EQ(newLink, 1);  // the link in the way is not written through
  EXPECT_TRUE(fs::is_symlink(dir.file("x/link.txt")));
  // Nothing outside changed: not through links, not by climbing.
  EXPECT_EQ(Tree(elsewhere.path()), before);
  // Looks one and two levels above the target folder, for both ways of writing the separator.
  EXPECT_FALSE(dir.exists("slip.txt"));
  EXPECT_FALSE(dir.exists("slip2.txt"));
  EXPECT_FALSE(dir.exists("../slip.txt"));
  EXPECT_FALSE(fs::exists(dir.file("x/out/through-link.txt")));

  // With overwrite the link itself is replaced (its target kept), and an
  // existing file is replaced.
  TSMTPConnection again = Message(WithAttachments({{"link.txt", "replaced"}, {"taken.txt", "newer"}}));
  Apply({Filter("x", [](TContentFilterActions& a) {
    a.Extract = 1;
    a.ExtractTo = "x";
    a.ExtractPackage = 2;
  })},
        again);
  EXPECT_FALSE(fs::is_symlink(dir.file("x/link.txt")));
  EXPECT_EQ(dir.read("x/link.txt"), "replaced");
  EXPECT_EQ(dir.read("x/taken.txt"), "newer");
  EXPECT_EQ(Tree(elsewhere.path()), before);

  // A folder whose variables climb out extracts nothing.
  for (const std::string value : {"\\..\\..\\escape", "/../../escape", "\\..", "C:\\escape"}) {
    SCOPED_TRACE(value);
    outside = value;
    TSMTPConnection third = Message(WithAttachments({{"b.txt", "beta"}}));
    EXPECT_EQ(delivery::ExtractFolderOf(third, "x%%Outside%%"), "");
  }
  outside = "\\inner";
  TSMTPConnection fourth = Message(WithAttachments({{"b.txt", "beta"}}));
  // A permitted folder comes back as a full path with a closing backslash, ready for a file name
  // to be appended.
  EXPECT_EQ(delivery::ExtractFolderOf(fourth, "x%%Outside%%"), store::InstallFolder() + "x\\inner\\");
  // No staging folder is left in the temp folder.
  for (const auto& e : fs::directory_iterator(dir.file("temp")))
    EXPECT_FALSE(e.is_directory()) << e.path();
}

TEST_F(FilterActions, TwoProcessesAppendAndExtractAtOnce) {
  // Both append lines to one file and extract an attachment of the same
  // name into one folder, without replacing: no line is torn or lost, no
  // extracted file replaces another's.
  fs::create_directories(dir.file("logs"));
  const std::string message = WithAttachments({{"same.txt", std::string(3000, 'z')}});
  // Each process does 20 rounds, and each round appends one line and extracts one attachment
  // through the same filter.
  auto work = [&](const std::string& who) {
    for (int i = 0; i < 20; ++i) {
      TSMTPConnection c = Message(message);
      // Message spools under one default name that both processes share. A name made of the
      // process and the round gives each run a message file that the other does not write.
      c.MessageFile = Spool(message, who + std::to_string(i) + ".tmp");
      Apply({Filter("w", [&](TContentFilterActions& a) {
        a.Append = 1;
        a.AppendFile = "logs\\shared.log";
        a.AppendText = who + " line " + std::string(200, 'x');
        a.Extract = 1;
        a.ExtractTo = "shared";
      })},
            c);
    }
  };
  pid_t pids[2];
  for (int p = 0; p < 2; ++p) {
    pids[p] = fork();
    ASSERT_GE(pids[p], 0);
    if (pids[p] == 0) {
      work(p == 0 ? "one" : "two");
      // Leaves without the normal exit path. Otherwise the child would go on into the teardown and
      // remove the folders that its parent and the other child still need.
      _exit(0);
    }
  }
  // Both children have to be finished before the results are read. What they did is judged from
  // the files they leave.
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string log = dir.read("logs/shared.log");
  size_t lines = 0;
  for (size_t from = 0; from < log.size();) {
    const size_t end = log.find("\r\n", from);
    ASSERT_NE(end, std::string::npos);
    const std::string line = log.substr(from, end - from);
    // Two writes that ran into each other would give a line that fits neither text.
    EXPECT_TRUE(line == "one line " + std::string(200, 'x') || line == "two line " + std::string(200, 'x'))
        << line;
    ++lines;
    from = end + 2;
  }
  // Two processes with 20 lines each. Fewer would mean that one append had overwritten another.
  EXPECT_EQ(lines, 40u);
  const auto tree = Tree(dir.file("shared"));
  // All attachments have the same name, so 40 files show that each one after the first got a name
  // of its own, also when both processes looked for a free one at the same time.
  EXPECT_EQ(tree.size(), 40u);
  for (const auto& [name, bytes] : tree) EXPECT_EQ(bytes, std::string(3000, 'z')) << name;
}

TEST_F(FilterActions, StripAllAttachments) {
  // The length is given because the data begins with a zero byte, where a plain C string would
  // end.
  TSMTPConnection c = Message(WithAttachments({{"a.txt", "alpha"}, {"b.bin", std::string("\0\1\2", 3)}}));
  Apply({Filter("strip", [](TContentFilterActions& a) { a.StripAll = 1; })}, c);
  // Read under its spool name, because stripping changes the message in place, unlike the header
  // changes above.
  const std::string text = dir.read("spool/msg.tmp");
  EXPECT_EQ(text.find("filename="), std::string::npos) << text;
  EXPECT_NE(text.find("the text\r\n"), std::string::npos);
  const char* src = std::getenv("MA_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  int status = -1;
  const std::string out = testsupport::RunShell(
      "/usr/bin/python3 '" + std::string(src) + "/antispam/tests/check_messages.py' '" +
          dir.file("spool/msg.tmp") + "' 2>&1",
      status);
  EXPECT_EQ(status, 0) << out;
  // A tab right after "names=" means that the Python reader found no attachment names at all.
  EXPECT_NE(out.find("names=\t"), std::string::npos) << out;
}

TEST_F(FilterActions, TarpitSenderNeedsASocket) {
  auto tarpit = [](TContentFilterActions& a) { a.TarpitSender = 1; };
  TSMTPConnection c = Message(Plain());
  Apply({Filter("t", tarpit)}, c);
  // Without a socket there is no address to record, so not even the file may be created.
  EXPECT_FALSE(fs::exists(dir.file("config/tarpit.dat")));
  c.SessionSocket = std::make_shared<PeerSocket>("192.0.2.7");
  Apply({Filter("t", tarpit)}, c);
  const auto entries = delivery::TarpitEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].address, "192.0.2.7");
  // The size of exactly one record shows that the run without a socket added nothing and that the
  // file has no head in front of its records.
  EXPECT_EQ(fs::file_size(delivery::TarpitFileName().empty() ? "" :
                          platform::NativePath(delivery::TarpitFileName())),
            delivery::kTarpitRecordSize);
}

TEST_F(FilterActions, FixLineEnds) {
  // The message has bare line feeds and no closing dot line. The repair has to supply both, so the
  // result ends with a line that holds a single dot.
  TSMTPConnection c = Message("From: a@b\nSubject: s\n\nbody\n");
  Apply({Filter("fix", [](TContentFilterActions& a) { a.FixRFC822 = 1; })}, c);
  std::string text;
  ASSERT_TRUE(platform::ReadWholeFile(c.MessageFile, text));
  EXPECT_EQ(text, "From: a@b\r\nSubject: s\r\n\r\nbody\r\n.\r\n");
}

// One mailed package of 357 KB wrote 268 MB: what the packages of one
// message unpack is bounded in inflated bytes and in entries; the rest is
// left out and logged, and a package not unpacked whole is kept as it came.
TEST_F(FilterActions, UnpackingIsBoundedPerMessage) {
  // The entries that are left out are reported in the log alone, so logging is pointed at a known
  // folder and switched on at its levels.
  store::UpdateLogSettings([&](auto& s) {
    s.logsFolder = dir.winPath() + "logs\\";
    s.levels.fill(1);
  });
  // Two packages, each one 40 MiB file of zeros: the second passes 64 MiB.
  for (const std::string n : {"one", "two"}) {
    fs::create_directories(dir.file("src-" + n));
    std::ofstream(dir.file("src-" + n + "/" + n + ".bin"));
    // Enlarging an empty file gives zeros without writing them. One file is 41,943,040 bytes and
    // fits under 67,108,864; two make 83,886,080 and do not.
    fs::resize_file(dir.file("src-" + n + "/" + n + ".bin"), 40u << 20);
    ASSERT_TRUE(store::BuildPackage(dir.winPath() + n + ".qdp", dir.winPath() + "src-" + n, false, "", true, "",
                                    true, 0, 0, false));
    // Confirms the point of the test: the package is tiny next to what it unpacks to, so its
    // mailed size says nothing about the space needed.
    ASSERT_LT(fs::file_size(dir.file(n + ".qdp")), 100000u);
  }
  TSMTPConnection c = Message(WithAttachments({{"one.qdp", dir.read("one.qdp")}, {"two.qdp", dir.read("two.qdp")}}));
  const auto extract = [](TContentFilterActions& a) {
    a.Extract = 1;
    a.ExtractTo = "x";
    a.ExtractPackage = 1;
  };
  Apply({Filter("x", extract)}, c);
  // Sizes are compared in place of contents, which avoids loading the 40 MiB file into memory.
  std::map<std::string, uintmax_t> sizes;
  for (const auto& e : fs::recursive_directory_iterator(dir.file("x")))
    if (e.is_regular_file()) sizes[fs::relative(e.path(), dir.file("x")).string()] = e.file_size();
  // The whole map is compared, so nothing else may lie there: the first package is unpacked and
  // gone, the second is kept with its own size and left no partial file.
  EXPECT_EQ(sizes, (std::map<std::string, uintmax_t>{{"one.bin", 40u << 20},
                                                     {"two.qdp", fs::file_size(dir.file("two.qdp"))}}));

  // Entries: 10,001 empty files in one package, the last one left out.
  std::vector<std::pair<std::string, std::string>> many;
  // Counting from 0 to 10,000 gives 10,001 entries, named 100000 to 110000. The entries are empty,
  // so the limit on bytes plays no part and the limit on entries is tested by itself.
  for (int i = 0; i <= 10000; ++i) many.emplace_back("m\\" + std::to_string(100000 + i), "");
  // A new message starts with a fresh allowance, so what the two large packages used up does not
  // count here.
  TSMTPConnection d = Message(WithAttachments({{"many.qdp", Package(many)}}));
  Apply({Filter("y", [](TContentFilterActions& a) {
    a.Extract = 1;
    a.ExtractTo = "y";
    a.ExtractPackage = 1;
  })},
        d);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.file("y/m"))) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 10000u);
  EXPECT_FALSE(dir.exists("y/m/110000"));
  // One entry is missing from the folder, so the package counts as not fully unpacked and stays
  // beside it.
  EXPECT_TRUE(dir.exists("y/many.qdp"));

  // Log lines are buffered, so they have to be written out before the files are read.
  store::FlushLogBuffers();
  std::string log;
  if (fs::is_directory(dir.file("logs")))
    for (const auto& e : fs::directory_iterator(dir.file("logs"))) log += dir.read("logs/" + e.path().filename().string());
  // The line names the package, the number of entries left out and the limit in bytes, which is 64
  // × 1024 × 1024.
  EXPECT_NE(log.find("1 entries of two.qdp left out: one message unpacks at most 67108864 bytes"), std::string::npos)
      << log;
  EXPECT_NE(log.find("1 entries of many.qdp left out"), std::string::npos) << log;
}

}  // namespace
