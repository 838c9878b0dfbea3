// Executable, notification and content-filter routed accounts, delivered
// through the driver. Generated notifications are read by Python's email
// package; web addresses are fetched from Python's http.server on loopback.
#include "delivery/specialaccounts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/codecs.h"
#include "core/strings.h"
#include "delivery/plugins.h"
#include "fixture.h"
#include "store/folders.h"
#include "store/logwriter.h"
#include "testsupport/child.h"
#include "testsupport/slapd.h"

namespace {

namespace fs = std::filesystem;
using delivery::TSMTPConnection;
using deliverytest::Field;
using deliverytest::Layout;

// Prints two lines for each file named, so that a test can compare a whole mailbox as a list of
// strings. The cut of three bytes takes off the final dot and its line end but leaves the line end
// before it, and line ends print as "|". A stored body "x", line end, dot, line end thus becomes
// "BODY x|".
const char kSubjects[] = R"PY(
import sys, email, email.policy
for name in sys.argv[1:]:
    data = open(name, 'rb').read()
    # the spool form: drop the final "." line and undo the dot-stuffing
    if data.endswith(b'\r\n.\r\n'):
        data = data[:-3]
    data = data.replace(b'\r\n..', b'\r\n.')
    m = email.message_from_bytes(data, policy=email.policy.compat32)
    print('SUBJECT', m['Subject'])
    print('BODY', m.get_payload().replace('\r\n', '|'))
)PY";

class SpecialAccountsTest : public ::testing::Test, public deliverytest::DeliveryFixture {
 protected:
  // A fatal assertion inside a helper returns from that helper alone, so these calls are wrapped
  // to end SetUp too. The installation has to exist before script and users are written into it,
  // and the special accounts are wired before any test delivers.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(false));
    delivery::WireSpecialAccounts();
    dir.write("subjects.py", kSubjects);
    ASSERT_NO_FATAL_FAILURE(AddUser("one.test", "bob", Layout::kPop3));
    ASSERT_NO_FATAL_FAILURE(AddUser("two.test", "joe", Layout::kPop3));
  }
  void TearDown() override {
    // gtest runs TearDown after a fatal assertion as well, so a web server started by a test does
    // not outlive it. In tests that start none, the value passed is still -1. The child goes first
    // because it serves files from the directory of the installation.
    testsupport::StopChild(server);
    TearDownInstallation();
  }

  // An account of a special type with its fields; raw bytes by offset.
  void AddSpecial(const std::string& alias, uint8_t type, const std::vector<Field>& fields,
                  int32_t partLength = 0,
                  const std::vector<std::pair<size_t, std::string>>& raw = {}) {
    // Builds the user record by hand: type and alias at their named offsets, numbered fields
    // through Set, and the rest by raw offset. The domain is fixed, so the address of such an
    // account is its alias at one.test.
    platform::Record r(store::kUserRecordSize);
    r.SetU8(store::useroff::kAccountType, type);
    r.SetText(store::useroff::kAliasList, 255, alias);
    for (const Field& f : fields) Set(r, f.number, f.text, f.value);
    // Zero stands for "not given": the record is then left untouched at this offset.
    if (partLength) r.SetI32(776, partLength);
    for (const auto& [offset, bytes] : raw) {
      // The length of the string picks the form. One byte is stored as a number, anything else as
      // text of up to 255 characters. In the condition tests "\x02" at 787 becomes the number 2
      // and "alarm" at 789 becomes text; a text value of a single character would be written as a
      // bare number.
      if (bytes.size() == 1) r.SetU8(offset, static_cast<uint8_t>(bytes[0]));
      else r.SetText(offset, 255, bytes);
    }
    int32_t index = -1;
    // A failure here leaves AddSpecial but does not stop the test that called it.
    ASSERT_TRUE(store::WriteAccount("one.test", r, index, "test"));
  }

  // Subjects and bodies of the files of a mailbox, read by Python.
  std::vector<std::string> Read(const std::string& rel) {
    // Hands all .tmp files of the mailbox to one run of the script. A mailbox without a directory
    // gives no names, so the script prints nothing and the result is an empty list.
    std::vector<std::string> argv = {"/usr/bin/python3", dir.file("subjects.py")};
    const fs::path p = dir.file("mail/" + rel);
    std::vector<std::string> names;
    if (fs::is_directory(p))
      for (const auto& e : fs::directory_iterator(p))
        if (e.path().extension() == ".tmp") names.push_back(e.path().string());
    // Directory order is unspecified. Sorting by name gives a fixed order, which the case with
    // three notification parts relies on when it expects 1/3, 2/3 and 3/3 in turn.
    std::sort(names.begin(), names.end());
    argv.insert(argv.end(), names.begin(), names.end());
    std::string out;
    // EXPECT is used because ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(testsupport::RunProgram(argv, out), 0) << out;
    std::vector<std::string> lines;
    // The lines are copied into strings of their own, since the text they are split from ends with
    // this function.
    for (std::string_view l : core::SplitLines(out)) lines.emplace_back(l);
    return lines;
  }

  // The .args file doubles as the sign that the program ran: it is created even when there are no
  // arguments, and each run overwrites it. Quoting "$@" keeps an argument with blanks on one line,
  // so the tests can see where arguments were split. The path stands in single quotes in the
  // script and must not contain one.
  std::string Script(const std::string& name) {
    // Writes each argument on a line of its own into <name>.args.
    const std::string path = dir.file(name);
    dir.write(name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + path +
                        ".args'\n");
    // The account starts the file directly by its path, which needs the execute permission.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Lets the table tests use one alias for every case: the record of the last case is gone before
  // the next is added. The index is looked up each time and not kept from AddSpecial.
  void Remove(const std::string& alias) {
    const int32_t index = store::FindAccountIndex("one.test", alias);
    ASSERT_GE(index, 0);
    ASSERT_TRUE(store::DeleteAccountRecord("one.test", index, "test"));
  }

  // The web server child of the test that needs one. It is a member so that TearDown can reach it.
  pid_t server = -1;
};

// In spool form, with the closing dot line already in place.
const std::string kMessage =
    "From: Joe <joe@remote.test>\r\nTo: x@one.test\r\nSubject: [run] hello\r\n\r\nbody\r\n.\r\n";

// Field 80 names what to call, 83 the way to call it and 82 the forward list. Ways 2 and 1 both
// load a plug-in here; the later tests use 0 for a program and 3 for a web address.
TEST_F(SpecialAccountsTest, ExecutableAccountWithThePlugIn) {
  AddSpecial("exec", 2, {{80, MA_SAMPLE_FILTER, 0}, {83, "", 2}, {82, "bob@one.test", 0}});
  ASSERT_TRUE(Deliver("<exec@one.test>;", kMessage));
  // The plug-in kept its request beside the message file; the forward list
  // got the message.
  EXPECT_TRUE(dir.exists("spool/msg.tmp.req"));
  // Shows that the account handed the message on after the call, as bob is named nowhere but in
  // field 82.
  EXPECT_EQ(Stored("one.test/bob", ".tmp").size(), 1u);
  // Kind 1 calls it the same way.
  AddSpecial("exec1", 2, {{80, MA_SAMPLE_FILTER_PROC1, 0}, {83, "", 1}});
  // The request of the first delivery has the same name. Unless it is removed, the check below
  // could pass on the old file.
  fs::remove(dir.file("spool/msg.tmp.req"));
  ASSERT_TRUE(Deliver("<exec1@one.test>;", kMessage));
  // file_size throws when the file is missing, so this also proves that the second plug-in was
  // called.
  EXPECT_EQ(fs::file_size(dir.file("spool/msg.tmp.req")), 768u);
}

// Field 84 is a prefix that the subject must start with for the program to run. It is taken off
// before the subject goes into the arguments, in a rewritten copy of the message and not in the
// message itself.
TEST_F(SpecialAccountsTest, SubjectPrefixAndProgramArguments) {
  const std::string program = Script("prog.sh");
  // The argument text has quotes around the subject mark, and the prefix is stored with blanks
  // around it that do not count in the comparison.
  AddSpecial("exec", 2,
             {{80, program, 0}, {81, "\"%%Subject%%\" second", 0}, {83, "", 0}, {84, " [run] ", 0}});
  struct Case {
    const char* subject;
    std::vector<std::string> args;  // empty: not run
  };
  // Prefix and outer blanks go: "[run]   two words " gives "two words". A prefix further inside
  // does not count, so the third case runs nothing. The last case shows that the text is split
  // into arguments before the subject is inserted: its quotes and semicolons stay inside the first
  // argument, and "second" is still the second.
  const std::vector<Case> cases = {
      {"[run] hello", {"hello", "second"}},
      {"[run]   two words ", {"two words", "second"}},
      {"other [run] x", {}},
      {"[run] a\" ; touch pwned ; \"b", {"a\" ; touch pwned ; \"b", "second"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.subject);
    // A missing file means "not run", so the file of the case before has to go first.
    fs::remove(dir.file("prog.sh.args"));
    const std::string bytes = std::string("Subject: ") + k.subject + "\r\n\r\nbody\r\n.\r\n";
    // The context is built here and not by Deliver, so that the test holds the exact bytes that
    // were spooled and can compare them with the file afterwards.
    const std::string file = Spool(bytes);
    TSMTPConnection c = Context(file);
    delivery::SetContextRecipients(c, "<exec@one.test>;");
    c.State = 4;
    ASSERT_TRUE(delivery::DeliverMessage(c, false));
    if (k.args.empty()) {
      EXPECT_FALSE(dir.exists("prog.sh.args"));
    } else {
      std::vector<std::string> got;
      const std::string args = dir.read("prog.sh.args");
      for (std::string_view l : core::SplitLines(args)) got.emplace_back(l);
      EXPECT_EQ(got, k.args);
    }
    // The message of entry is kept as it was; the rewritten copy is gone.
    EXPECT_EQ(dir.read("spool/msg.tmp"), bytes);
    EXPECT_FALSE(fs::exists(dir.file("pwned")));
    // Adds one for each .tmp file, as the comparison counts as 0 or 1. The temp folder must hold
    // no rewritten copy, whether or not the program ran.
    size_t left = 0;
    for (const auto& e : fs::directory_iterator(dir.file("temp"))) left += e.path().extension() == ".tmp";
    EXPECT_EQ(left, 0u);
  }
}

// Three accounts in one delivery give one log line each: a program that runs, one to be started as
// another user, and one with an unknown way of calling. Delivery as a whole still succeeds, though
// two of the three starts fail.
TEST_F(SpecialAccountsTest, ProgramLogLinesNeverShowTheRunAsPassword) {
  // Logs go to a folder of the test, and every level but the first is set to 0.
  store::UpdateLogSettings([&](auto& s) {
    s.logsFolder = dir.winPath() + "logs\\";
    s.levels.fill(0);
    s.levels[0] = 1;
  });
  const std::string program = Script("prog.sh");
  AddSpecial("exec", 2, {{80, program, 0}, {81, "%%Subject%%", 0}, {83, "", 0}});
  // The text before the bar is the argument, and what follows it is the logon data with the
  // password at its end. The log may show "x" and nothing after it.
  AddSpecial("runas", 2, {{80, program, 0}, {81, "x|mailuser;example;s3cret", 0}, {83, "", 0}});
  // No other test uses the value 9 in field 83. The log line then has an empty command, which is
  // why two blanks stand between "Executable" and "Failure" in the check below.
  AddSpecial("odd", 2, {{80, program, 0}, {83, "", 9}});
  ASSERT_TRUE(Deliver("<exec@one.test>;<runas@one.test>;<odd@one.test>;",
                      "Subject: hi\r\n\r\nb\r\n.\r\n"));
  // Log lines are held in buffers; without this the files could be read before the lines are in
  // them.
  store::FlushLogBuffers();
  std::string log;
  // All files in the folder are joined, so the test does not depend on how a log file is named.
  for (const auto& e : fs::directory_iterator(dir.file("logs"))) log += dir.read("logs/" + e.path().filename().string());
  // The log shows the program path in its expanded form, so the expected text is passed through
  // the same expansion.
  const std::string shown = store::ExpandConfigPath(program, "");
  // The command as configured: the subject inserted into the argument is
  // not logged.
  EXPECT_NE(log.find("Executable " + shown + " %%Subject%% Success [0]"), std::string::npos) << log;
  // The real subject is "hi". Finding it in front of "Success" would mean that the log shows the
  // inserted value and not the mark.
  EXPECT_EQ(log.find(" hi Success"), std::string::npos) << log;
  // No logon source is installed, so the run-as start fails.
  EXPECT_NE(log.find("Executable " + shown + " x Failure"), std::string::npos) << log;
  EXPECT_NE(log.find("Executable  Failure"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

// Calls the address twice, first directly with the whole text and then through an account that has
// it split over fields 80 and 81. The log of the server shows what was really asked for.
TEST_F(SpecialAccountsTest, WebAddressWithEncodedValues) {
  dir.write("www/ok.txt", "fine");
  const uint16_t port = testsupport::FreeLoopbackPort();
  server = testsupport::StartChild({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                                    std::to_string(port), "--directory", dir.file("www")},
                                   dir.file("http.log"));
  // The server needs time to start, so the port is tried up to 100 times with 50 ms between, about
  // 5 seconds in all.
  for (int i = 0; i < 100 && !testsupport::LoopbackAccepts(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(testsupport::LoopbackAccepts(port)) << "python3 -m http.server did not start";
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  AddSpecial("web", 2, {{80, base + "/ok.txt", 0}, {81, "?s=%%Subject%%", 0}, {83, "", 3}});
  TSMTPConnection c = Context(Spool("Subject: a b&c\r\n\r\nx\r\n.\r\n"));
  // The result follows the answer of the server: a file that exists gives true, a missing one,
  // answered with 404, gives false.
  EXPECT_TRUE(delivery::CallAccountURL(c, base + "/ok.txt?s=%%Subject%%"));
  EXPECT_FALSE(delivery::CallAccountURL(c, base + "/missing.txt"));
  ASSERT_TRUE(Deliver("<web@one.test>;", "Subject: a b&c\r\n\r\nx\r\n.\r\n"));
  // Stopped before its log is read, so that nothing is still being added to the file.
  testsupport::StopChild(server);
  const std::string log = dir.read("http.log");
  // In "a b&c" the blank becomes %20 and the ampersand %26, which keeps the subject inside the one
  // value s. The blank at the end of the searched text is the one that follows the address in a
  // request line, so nothing else may come after "c".
  EXPECT_NE(log.find("GET /ok.txt?s=a%20b%26c "), std::string::npos) << log;
  EXPECT_EQ(log.find("a b&c"), std::string::npos) << log;
}

// Builds notifications from different choices of fields and compares the subject and body of each
// with the exact text expected. Field 160 is the target and 166 puts the body of the message in.
TEST_F(SpecialAccountsTest, NotificationParts) {
  const std::string body(400, 'x');
  struct Case {
    const char* name;
    std::vector<Field> fields;
    int32_t partLength;
    std::string message;
    std::vector<std::string> expected;
  };
  // The first line starts with a dot on purpose: it must be doubled in the stored file and come
  // out single when Python reads it. The account names the file without a folder, and it is found
  // in config.
  dir.write("config/pre.txt", ".dot line\r\nsecond\r\n");
  const std::string msg = "From: Joe <joe@remote.test>\r\nSubject: Report\r\n\r\n" + body + "\r\n.\r\n";
  // With a part length of 160 the 400 characters give parts of 160, 160 and 80, numbered in the
  // subject. With 161 set, the same text goes into the subject too, its line breaks turned into
  // blanks. In the last case 166 is not set, so ".line" does not appear; the order is text, file,
  // then fields, and the message has no From header, so the address after "F:" comes from
  // elsewhere.
  const std::vector<Case> cases = {
      {"three parts",
       {{160, "bob@one.test", 0}, {166, "", 1}, {172, "", 3}},
       160,
       msg,
       {"SUBJECT Report 1/3", "BODY " + body.substr(0, 160) + "|", "SUBJECT Report 2/3",
        "BODY " + body.substr(0, 160) + "|", "SUBJECT Report 3/3", "BODY " + body.substr(0, 80) + "|"}},
      {"text in subject",
       {{160, "bob@one.test", 0}, {161, "", 1}, {165, "", 1}, {166, "", 1}},
       0,
       "Subject: Hi\r\n\r\nfirst line\r\nsecond line\r\n.\r\n",
       {"SUBJECT S: Hi first line second line", "BODY S: Hi first line|second line|"}},
      {"header text, text file and fields",
       {{160, "bob@one.test", 0}, {164, "", 1}, {176, "Note for %%Recipient%%", 0},
        {175, "New: %%Subject%%", 0}, {177, "pre.txt", 0}},
       0,
       "Subject: Hi\r\n\r\n.line\r\n.\r\n",
       {"SUBJECT New: Hi", "BODY Note for <note@one.test>;|.dot line|second|F: <sender@remote.test> |"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Starts each case with an empty mailbox, as Read returns all that is stored there.
    fs::remove_all(dir.file("mail/one.test/bob"));
    fs::create_directories(dir.file("mail/one.test/bob"));
    AddSpecial("note", 3, k.fields, k.partLength);
    ASSERT_TRUE(Deliver("<note@one.test>;", k.message));
    EXPECT_EQ(Read("one.test/bob"), k.expected);
    // A line of the notification that starts with "." is doubled.
    for (const std::string& stored : Stored("one.test/bob", ".tmp"))
      EXPECT_EQ(stored.find("\r\n.d"), std::string::npos) << stored;
    Remove("note");
  }
}

// Field 179 is the mode, 168 whether to send when the condition holds or when it fails, and 169
// the forward list, which gets the message either way.
TEST_F(SpecialAccountsTest, NotificationConditionsAndInstantMessages) {
  // Mode 2 without a condition file: the single stored condition (field 2,
  // the subject; comparison 4, contains).
  struct Case {
    uint8_t mode;
    bool whenHolds;
    const char* subject;
    bool sent;
  };
  // Mode 0 sends without asking. In mode 2 a notification goes out when the result of the
  // condition equals whenHolds: "quiet" does not contain "alarm", so it is sent with false and not
  // with true. The unknown mode 7 sends nothing, even for a subject that matches.
  const std::vector<Case> cases = {
      {0, false, "any", true},    {1, true, "any", false},   {2, true, "alarm now", true},
      {2, true, "quiet", false},  {2, false, "quiet", true}, {7, true, "alarm", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.mode) + " " + k.subject);
    fs::remove_all(dir.file("mail/one.test/bob"));
    AddSpecial("cond", 3, {{160, "bob@one.test", 0}, {179, "", k.mode}, {168, "", k.whenHolds}, {169, "joe@two.test", 0}},
               0, {{787, "\x02"}, {788, "\x04"}, {789, "alarm"}});
    ASSERT_TRUE(Deliver("<cond@one.test>;", std::string("Subject: ") + k.subject + "\r\n\r\nb\r\n.\r\n"));
    EXPECT_EQ(Stored("one.test/bob", ".tmp").size(), k.sent ? 1u : 0u);
    Remove("cond");
  }
  // Every message still went to the forward list.
  EXPECT_EQ(Stored("two.test/joe", ".tmp").size(), cases.size());

  // As an instant message: queued for the target, no mail file left.
  fs::remove_all(dir.file("mail/one.test/bob"));
  // The folder and its last.dat are laid out by hand before delivery; the queued message then
  // appears beside them in pending.dat.
  fs::create_directories(dir.file("mail/one.test/bob/~im"));
  dir.write("mail/one.test/bob/~im/last.dat", "0\r\n");
  // Field 174 turns the notification into an instant message.
  AddSpecial("im", 3, {{160, "bob@one.test", 0}, {166, "", 1}, {174, "", 1}});
  ASSERT_TRUE(Deliver("<im@one.test>;", "From: Joe <joe@remote.test>\r\nSubject: Ping\r\n\r\nare you there\r\n.\r\n"));
  const std::string queued = dir.read("mail/one.test/bob/~im/pending.dat");
  EXPECT_NE(queued.find("to=\"bob@one.test\""), std::string::npos) << queued;
  EXPECT_NE(queued.find("are you there"), std::string::npos) << queued;
  EXPECT_EQ(Stored("one.test/bob", ".tmp").size(), 0u);
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(dir.file("temp"))) left += e.path().extension() == ".tmp";
  EXPECT_EQ(left, 0u);
}

// The single stored condition on the body, the raw content or an
// attachment name is answered by the message scan.
TEST_F(SpecialAccountsTest, NotificationSingleConditionOnMessageContent) {
  // "alarm" stands in the text part as well as in the attachment, "payload" in the attachment
  // alone. As that part is base64, "payload" cannot be found in the message without decoding it.
  const std::string attached =
      "Subject: files\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nthe alarm went off\r\n"
      "--b\r\nContent-Type: application/octet-stream; name=\"report.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      core::Base64Encode("binary alarm payload") + "\r\n--b--\r\n";
  struct Case {
    uint8_t field, comparison;
    const char* value;
    std::string message;
    bool sent;
  };
  // Field 6 is the body, 13 the raw content and 8 the attachment name. Comparison 5 is the
  // opposite of 4, so "all quiet" matches it. "payload" is not found in the body but is found in
  // the raw content, which shows that the scan decodes the attachment there.
  const std::vector<Case> cases = {
      {6, 4, "alarm", "Subject: s\r\n\r\nthe alarm went off\r\n", true},
      {6, 4, "alarm", "Subject: s\r\n\r\nall quiet\r\n", false},
      {6, 5, "alarm", "Subject: s\r\n\r\nall quiet\r\n", true},
      {6, 4, "payload", attached, false},  // only in the attachment
      {13, 4, "payload", attached, true},
      {8, 3, ".pdf", attached, true},
      {8, 3, ".exe", attached, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.field) + " " + k.value);
    fs::remove_all(dir.file("mail/one.test/bob"));
    // A string of length one makes AddSpecial store a number. Field 168 is 1, so a notification
    // goes out exactly when the condition holds.
    AddSpecial("cond", 3, {{160, "bob@one.test", 0}, {179, "", 2}, {168, "", 1}}, 0,
               {{787, std::string(1, static_cast<char>(k.field))},
                {788, std::string(1, static_cast<char>(k.comparison))},
                {789, k.value}});
    // The messages in the table end with a line end, so adding the dot line completes the spool
    // form.
    ASSERT_TRUE(Deliver("<cond@one.test>;", k.message + ".\r\n"));
    EXPECT_EQ(Stored("one.test/bob", ".tmp").size(), k.sent ? 1u : 0u);
    Remove("cond");
  }
}

TEST_F(SpecialAccountsTest, StoreAsInstantMessageSender) {
  fs::create_directories(dir.file("mail/one.test/bob/~im"));
  dir.write("mail/one.test/bob/~im/last.dat", "0\r\n");
  TSMTPConnection c = Context(Spool("From: =?utf-8?Q?J=C3=B6?= <jo@remote.test>\r\nSubject: S\r\n\r\nhi\r\n.\r\n"));
  // Succeeds although the second address of the list has no account here. The last argument is
  // false, so the spooled file stays and the next call can use it.
  EXPECT_TRUE(delivery::StoreAsInstantMessage(c, "Bob <bob@one.test>;other@x", "", false));
  // Message rules reach the same path through the delivery hook.
  ASSERT_TRUE(delivery::Hooks().storeAsInstantMessage);
  // The last argument is now true, and the message file is gone afterwards. The sender given here
  // is the one queued; the call above gave none, and its sender was made from the From header, as
  // the domain alone.
  EXPECT_TRUE(delivery::Hooks().storeAsInstantMessage(c, "bob@one.test", "<me@one.test>", true));
  EXPECT_FALSE(fs::exists(dir.file("spool/msg.tmp")));
  const std::string queued = dir.read("mail/one.test/bob/~im/pending.dat");
  EXPECT_NE(queued.find("from=\"remote.test\""), std::string::npos) << queued;
  EXPECT_NE(queued.find("from=\"me@one.test\""), std::string::npos) << queued;
  EXPECT_FALSE(delivery::StoreAsInstantMessage(c, "nobody@one.test", "", false));
}

// One active filter with one condition: the subject contains "pass me". Header type and comparison
// use the same numbers as the single condition of a notification.
const char kFailingFilter[] = R"(<?xml version="1.0"?>
<CONTENTFILTER><FILTER><TITLE>t</TITLE><ACTIVE>1</ACTIVE>
<CONDITION><EXPRESSION>0</EXPRESSION><HEADERTYPE>2</HEADERTYPE><CONTAINTYPE>4</CONTAINTYPE><CONTAIN>pass me</CONTAIN></CONDITION>
</FILTER></CONTENTFILTER>
)";

// Field 192 is the action, 193 its target and 195 the test made first: 0 a filter file, 1 a
// plug-in, 2 none. The cases with 2 show the actions alone, the others whether the test lets the
// message through.
TEST_F(SpecialAccountsTest, RoutedActions) {
  dir.write("config/route.xml", kFailingFilter);
  struct Case {
    const char* name;
    std::vector<Field> fields;
    const char* subject;
    const char* sender;
    size_t bobCount, joeCount;
    std::string handedOff, relay;
  };
  const std::vector<Case> cases = {
      {"action 0 to a list", {{192, "", 0}, {193, "bob@one.test;joe@two.test", 0}, {195, "", 2}},
       "s", "<a@remote.test>", 1, 1, "", ""},
      {"action 1 to the From local part at a domain", {{192, "", 1}, {193, "two.test", 0}, {195, "", 2}},
       "s", "<a@remote.test>", 0, 1, "", ""},
      {"action 2 through a relay host", {{192, "", 2}, {193, "relay.test", 0}, {195, "", 2}},
       "s", "<a@remote.test>", 0, 0, "<route@one.test>", "relay.test"},
      {"action 3 passes and delivers nothing", {{192, "", 3}, {193, "bob@one.test", 0}, {195, "", 2}},
       "s", "<a@remote.test>", 0, 0, "", ""},
      {"action 4 never loops; also relayed", {{192, "", 4}, {197, "", 1}, {195, "", 2}},
       "s", "<a@remote.test>", 0, 0, "<route@one.test>", ""},
      {"failing filter file", {{192, "", 0}, {193, "bob@one.test", 0}, {195, "", 0}, {194, "route.xml", 0}},
       "s", "<a@remote.test>", 0, 0, "", ""},
      {"passing filter file", {{192, "", 0}, {193, "bob@one.test", 0}, {195, "", 0}, {194, "route.xml", 0}},
       "pass me", "<a@remote.test>", 1, 0, "", ""},
      {"missing filter file passes", {{192, "", 0}, {193, "bob@one.test", 0}, {195, "", 0}, {194, "none.xml", 0}},
       "s", "<a@remote.test>", 1, 0, "", ""},
      {"plug-in test refuses", {{192, "", 0}, {193, "bob@one.test", 0}, {195, "", 1}, {196, MA_SAMPLE_FILTER, 0}, {199, "", 1}},
       "s", "<reject@remote.test>", 0, 0, "", ""},
      {"plug-in test accepts, with copies", {{192, "", 0}, {193, "bob@one.test", 0}, {195, "", 1}, {196, MA_SAMPLE_FILTER, 0}, {198, "joe@two.test", 0}},
       "s", "<fine@remote.test>", 1, 1, "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(dir.file("mail/one.test/bob"));
    fs::remove_all(dir.file("mail/two.test/joe"));
    // Both lists are members of the fixture and grow together, so entry 0 of each belongs to the
    // same message. They are cleared as a pair.
    handedOff.clear();
    relayHosts.clear();
    AddSpecial("route", 4, k.fields);
    // The envelope sender is set on the context before delivery because the plug-in decides by it:
    // "reject" is refused and "fine" accepted, with the same From header in both.
    ASSERT_TRUE(Deliver("<route@one.test>;",
                        std::string("From: <joe@remote.test>\r\nSubject: ") + k.subject + "\r\n\r\nb\r\n.\r\n",
                        [&](TSMTPConnection& c) { c.Sender = k.sender; }));
    EXPECT_EQ(Stored("one.test/bob", ".tmp").size(), k.bobCount);
    EXPECT_EQ(Stored("two.test/joe", ".tmp").size(), k.joeCount);
    if (k.handedOff.empty()) {
      EXPECT_TRUE(handedOff.empty());
    } else {
      // Fatal, since the lines below read entry 0.
      ASSERT_EQ(handedOff.size(), 1u);
      EXPECT_EQ(handedOff[0], k.handedOff);
      EXPECT_EQ(relayHosts[0], k.relay);
    }
    Remove("route");
  }
}

}  // namespace
