// The message template engine over real message files in a temp folder.
#include <algorithm>
#include "core/templates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "core/mime.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "platform/logon.h"
#include "platform/process.h"
#include "testsupport/tempdir.h"

namespace {

using core::ExpandOptions;
using core::ExpandVariables;
using core::TemplateValues;
using testsupport::TempDir;

// Puts CR LF behind each line, the last one included. An empty item therefore writes the blank
// line that ends a message header.
std::string Crlf(std::initializer_list<std::string> lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

// 2026-03-05 14:07:09 UTC.
constexpr double kFixedTime = 1772719629;

// Gives each test its own folder tree, a stopped clock, hooks with known answers and one message
// in msg_ whose values the tables expect. Tests may point msg_.messageFile at another file before
// they expand.
class Templates : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    platform::SetFixedUnixTime(kFixedTime);
    // The order counts: mkdir makes one level at a time, so "install" has to exist before
    // "install/config".
    for (const char* f : {"install", "install/config", "mail", "spam", "outside"})
      ::mkdir(dir_.file(f).c_str(), 0755);
    auto& h = core::TemplateHooks();
    // The hooks are shared by the whole process, so they are emptied before the ones needed here
    // are set.
    h = {};
    const std::string root = dir_.path();
    // The path is captured by value because the hook is called after SetUp has returned. The
    // folder "outside" exists on disk but is not listed, and the include tests depend on that.
    h.includeFolders = [root] {
      return std::vector<std::string>{root + "/install/", root + "/install/config/",
                                      root + "/mail/", root + "/spam/"};
    };
    h.spamReasonText = [](const core::TemplateMessage& m) {
      return "reasons:" + std::to_string(m.SpamReasons());
    };
    h.attachmentNames = [](const std::string&) { return std::string("a.txt, b c.pdf"); };
    // Writes the fixed part of a generated head. The two flags leave out the Message-Id or Subject
    // line, so that a template which sets its own does not produce the header twice.
    h.writeGeneratedHeaders = [](platform::File& out, std::string_view from, std::string_view to,
                                 bool noMessageId, bool noSubject, core::SessionSocket*,
                                 std::string_view subject) {
      std::string s = "From: " + core::SafeHeaderText(from) + "\r\nTo: " +
                      core::SafeHeaderText(to) + "\r\n";
      if (!noMessageId) s += "Message-Id: <generated@test>\r\n";
      if (!noSubject) s += "Subject: " + core::SafeHeaderText(subject) + "\r\n";
      return out.TryWrite(s);
    };

    dir_.write("m.eml",
               Crlf({"Return-Path: <bounce@sender.example>",
                     "From: \"Doe, John\" <John.Doe@Example.COM>",
                     "To: =?ISO-8859-1?Q?J=F6rg_M?= <Joerg@Dest.Test>",
                     "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= from %%To%% and %%Date%%",
                     "Message-Id: <abc.123@host.example>", "X-Note: keep me",
                     "Content-Type: text/plain", "", "Body line one", ".dotted line",
                     "last"}));
    msg_.messageFile = dir_.file("m.eml");
    // Two "@" signs on purpose: the alias ends at the first and the domain begins after the last,
    // which gives "Bounce" and "relay.example".
    msg_.sender = "<Bounce@Sender@Relay.Example>";
    msg_.recipients = "<first@r.test>; <Second@Other.Test>;";
    // Counts from 0, so 1 picks the second address for Current_Recipient, while Recipient_Email
    // still gives the first.
    msg_.currentRecipient = 1;
    // 2560 bytes, which %%Size%% shows in units of 1024 as "2.50".
    msg_.messageSize = 2048 + 512;
    // Kept in hundredths of a percent: 8512 is shown as 85.12 for the percentage and as 0.85 for
    // the probability. The score below is in hundredths too, so 1234 becomes "12.34".
    msg_.spamProbability = 8512;
    msg_.spamScore = 1234;
    msg_.spamReasons = 5;
    msg_.virusName = "EICAR-Test";
    msg_.remoteIP = "192.0.2.7";
  }
  void TearDown() override {
    core::TemplateHooks() = {};
    platform::ResetClock();
  }
  // Expands a text with the values in msg_, which is read at the call, so changes a test makes to
  // msg_ beforehand take effect.
  std::string X(std::string_view text, ExpandOptions o = {}) {
    return ExpandVariables(msg_, text, o);
  }

  TempDir dir_;
  TemplateValues msg_;
};

TEST_F(Templates, SimpleVariables) {
  // The literal is split after \x9F because the following e is a hex digit and would otherwise
  // become part of the escape.
  const std::string subject = "Gr\xC3\xBC\xC3\x9F" "e from %%To%% and %%Date%%";
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"%%From%%", "\"Doe, John\" <John.Doe@Example.COM>"},
      {"%%To%%", "J\xF6rg M <Joerg@Dest.Test>"},
      {"%%Sender%%", "<Bounce@Sender@Relay.Example>"},
      {"%%Recipient%%", "<first@r.test>; <Second@Other.Test>;"},
      {"%%Current_Recipient%%", "Second@Other.Test"},
      {"%%From_Email%%", "John.Doe@Example.COM"},
      {"%%To_Email%%", "Joerg@Dest.Test"},
      {"%%Sender_Email%%", "Bounce@Sender@Relay.Example"},
      {"%%Recipient_Email%%", "first@r.test"},
      {"%%Message-Id%%", "<abc.123@host.example>"},
      {"%%MessageFile%%", "M"},
      {"%%VirusName%%", "EICAR-Test"},
      {"%%SpamProbability%%", "0.85"},
      {"%%SpamPercentage%%", "85.12"},
      {"%%SpamHits%%", "12.34"},
      {"%%SpamScore%%", "12.34"},
      {"%%SpamReason%%", "reasons:5"},
      {"%%From_Alias%%", "John.Doe"},
      {"%%Sender_Alias%%", "Bounce"},
      {"%%From_Domain%%", "example.com"},
      {"%%Sender_Domain%%", "relay.example"},  // cut after the last "@"
      {"%%To_Alias%%", "Joerg"},
      {"%%Recipient_Alias%%", "first"},
      {"%%To_Domain%%", "dest.test"},
      {"%%Recipient_Domain%%", "r.test"},
      {"%%From_Name%%", "Doe, John"},
      {"%%To_Name%%", "J\xF6rg M"},
      {"%%Date%%", "3/5/2026"},
      {"%%RFC822_Date%%", "Thu, 05 Mar 2026 14:07:09 -0000"},
      {"%%Time%%", "2:07:09 PM"},
      {"%%Size%%", "2.50"},
      {"%%IP%%", "192.0.2.7"},
      {"%%Body%%", "Body line one\r\ndotted line\r\nlast\r\n"},  // dots unstuffed
      {"%%Body_HTML%%", ""},
      // Letter case of the name does not matter; unknown names stay.
      {"[%%sUbJeCt%%]", "[" + subject + "]"},
      {"%%FROM_EMAIL%% %%Nope%%", "John.Doe@Example.COM %%Nope%%"},
      // No "%%": unchanged, also with a lone "%".
      {"50% off", "50% off"},
      // The escape gives the literal name.
      {"%%\\From%%", "%%From%%"},
      // "%%VirusDBDate%%" stays while no engine answers.
      {"db %%VirusDBDate%%", "db %%VirusDBDate%%"},
  };
  for (auto& c : cases) {
    // The path of the message file is known only at run time, so the table writes "M" for it and
    // it is filled in here.
    std::string want = c.want == "M" ? msg_.messageFile : c.want;
    EXPECT_EQ(X(c.text), want) << c.text;
  }
  // The header is inserted as it stands in the file: encoded words stay encoded, and the blank
  // line that ends the header is not part of it.
  EXPECT_EQ(X("%%Header%%"),
            Crlf({"Return-Path: <bounce@sender.example>",
                  "From: \"Doe, John\" <John.Doe@Example.COM>",
                  "To: =?ISO-8859-1?Q?J=F6rg_M?= <Joerg@Dest.Test>",
                  "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= from %%To%% and %%Date%%",
                  "Message-Id: <abc.123@host.example>", "X-Note: keep me",
                  "Content-Type: text/plain"}));

  core::TemplateHooks().antivirusInfo = [](std::string& d) {
    d = "2026-03-01";
    return true;
  };
  EXPECT_EQ(X("db %%VirusDBDate%%"), "db 2026-03-01");

  // A missing message file gives empty header and body values.
  TemplateValues none;
  none.messageFile = dir_.file("missing.eml");
  EXPECT_EQ(ExpandVariables(none, "[%%Subject%%|%%Header%%|%%Body%%|%%From_Name%%]"), "[|||]");
}

TEST_F(Templates, InsertedValuesAreNotReadAsReferences) {
  // The subject holds "%%To%%" and "%%Date%%": inserted, not expanded ...
  EXPECT_EQ(X("%%Subject%%"), "Gr\xC3\xBC\xC3\x9F" "e from %%To%% and %%Date%%");
  // ... except by a simple variable the text itself names after it (plain
  // replacement over the working text).
  EXPECT_EQ(X("%%Subject%% %%Date%%"),
            "Gr\xC3\xBC\xC3\x9F" "e from %%To%% and 3/5/2026 3/5/2026");
  // A parameterised reference is found where the text has it, even when an
  // inserted value before it holds the same name.
  dir_.write("h.eml", Crlf({"Subject: %%Header X-Note%%", "X-Note: note", "", "b"}));
  msg_.messageFile = dir_.file("h.eml");
  EXPECT_EQ(X("%%Subject%% / %%Header X-Note%%"), "%%Header X-Note%% / note");
  // An inserted "%" never closes a parameter: the whole inserted value is
  // part of it.
  dir_.write("p.eml", Crlf({"Subject: 50% off", "X-50% offA: found", "", "b"}));
  msg_.messageFile = dir_.file("p.eml");
  // The inner reference is replaced first and gives the header name "X-50% offA", which the file
  // has. If the "%" in the subject closed the parameter, the name would end at "X-50" and nothing
  // would be found.
  EXPECT_EQ(X("%%Header X-%%Subject%%A%%"), "found");
}

TEST_F(Templates, ParameterisedReferences) {
  // Copy and Delete take a header name, a start counted from 0 and a count: on "keep me", start 0
  // and count 4 copy "keep" or leave " me". With a negative start both give the whole value. A
  // start past the end copies nothing and deletes nothing, and a count that is too large stops at
  // the end. FormatDateTime keeps the blank before its format, hence the leading space.
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"%%Header X-Note%%", "keep me"},
      {"%%Header X-Note:%%", "keep me"},  // the colon may be written
      {"%%header subject%%", "Gr\xC3\xBC\xC3\x9F" "e from %%To%% and %%Date%%"},
      {"%%Header X-Missing%%", ""},
      {"%%Copy X-Note 0 4%%", "keep"},
      {"%%Delete X-Note   0  4%%", " me"},
      {"%%Copy Subject 0 5%%", "Gr\xC3\xBC\xC3"},  // bytes are characters
      {"%%Copy X-Note -1 4%%", "keep me"},
      {"%%Delete X-Note -1 4%%", "keep me"},
      {"%%Copy X-Note 5 99%%", "me"},
      {"%%Copy X-Note 99 5%%", ""},
      {"%%Delete X-Note 99 5%%", "keep me"},
      {"%%Delete X-Missing 0 5%%", ""},
      {"%%Body 6%%", "Body l"},
      {"%%Body_HTML 6%%", ""},
      {"%%Body 0%%", ""},
      {"%%AttachmentNames%% / %%attachmentnames%%", "a.txt, b c.pdf / a.txt, b c.pdf"},
      {"%%FormatDateTime yyyy-mm-dd hh:nn%%", " 2026-03-05 14:07"},
      {"%%FormatDateTime%%", "3/5/2026 2:07:09 PM"},
      {"a %%Header X-Note%% b %%Header X-Note%% c", "a keep me b keep me c"},
      // No closing "%": left as written.
      {"%%Header X-Note", "%%Header X-Note"},
  };
  for (auto& c : cases) EXPECT_EQ(X(c.text), c.want) << c.text;

  // The first option restricts files and commands, the second encodes for a URL. Encoding touches
  // what is inserted and not the template's own "?n=" or "&f=". The escaped name counts as
  // inserted, so its "%%" becomes "%25%25".
  ExpandOptions url{false, true};
  EXPECT_EQ(X("?n=%%From_Name%%&f=%%Header X-Note%%&e=%%\\x", url),
            "?n=Doe%2C%20John&f=keep%20me&e=%25%25x");
}

TEST_F(Templates, DirectiveLinesAreNotKept) {
  struct Case {
    const char* text;
    bool keep;
    std::string result;
  } cases[] = {
      {"$$SetSubject Hello$", false, " Hello$"},
      {"$$setheader X-A: 1$", false, "header X-A: 1$"},
      {"costs $$5", true, "costs $$5"},
      {"$$SetSubject without end", true, "$$SetSubject without end"},
      {"plain", true, "plain"},
  };
  for (auto& c : cases) {
    // Starts as true, so a false afterwards comes from the call.
    bool keep = true;
    std::string r = core::ExpandVariablesCore(msg_, c.text, keep, nullptr);
    EXPECT_EQ(keep, c.keep) << c.text;
    // A directive line is recognised by its closing "$" and is not kept, so its returned text is
    // not compared. A "$$" without a known directive, or a directive without its end, stays
    // ordinary text.
    if (c.keep) {
      EXPECT_EQ(r, c.result) << c.text;
    }
  }
}

TEST_F(Templates, IncludesStayInsideTheInstallation) {
  // The file has a bare line feed, a line that starts with a dot and no line end at its last line.
  // When it is inserted the line ends become CR LF, the dot is doubled as in mail transfer, the
  // last line is closed, and the variable inside is expanded.
  dir_.write("install/config/part.txt", "Hi %%From_Name%%\r\n.line\nend");
  dir_.write("mail/m.txt", "mail folder\r\n");
  // This file can be read but lies outside the include folders. The link to it made below lies
  // inside them, so the check has to go by the link's target and not by its name.
  dir_.write("outside/secret.txt", "secret\r\n");
  ::symlink(dir_.file("outside/secret.txt").c_str(), dir_.file("install/link.txt").c_str());
  const std::string root = dir_.path();
  // A refused include looks the same as a missing file: the reference goes and the file name stays
  // as it was written. Backslashes and slashes both separate folders.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"%%Include config\\part.txt%%", "Hi Doe, John\r\n..line\r\nend\r\n"},
      {"%%Include config/part.txt%%", "Hi Doe, John\r\n..line\r\nend\r\n"},
      {"%%Include " + root + "/mail/m.txt%%", "mail folder\r\n"},
      {"%%Include /etc/passwd%%", "/etc/passwd"},
      {"%%Include ..\\outside\\secret.txt%%", "..\\outside\\secret.txt"},
      {"%%Include config\\..\\..\\outside\\secret.txt%%", "config\\..\\..\\outside\\secret.txt"},
      {"%%Include " + root + "/outside/secret.txt%%", root + "/outside/secret.txt"},
      {"%%Include link.txt%%", "link.txt"},
      {"%%Include missing.txt%%", "missing.txt"},
      {"%%Include config%%", "config"},  // a folder
  };
  for (auto& c : cases) EXPECT_EQ(X(c.text), c.want) << c.text;

  // Restricted expansion leaves file and command references as written.
  ExpandOptions restricted{true, false};
  EXPECT_EQ(X("%%Include config\\part.txt%% %%Exec touch x%%", restricted),
            "%%Include config\\part.txt%% %%Exec touch x%%");

  // A file that includes itself: nesting stops, deeper references stay.
  dir_.write("install/self.txt", "x%%Include self.txt%%\r\n");
  std::string r = X("%%Include self.txt%%");
  std::string want = "%%Include self.txt%%";
  // Builds the wanted text from the inside out. Each level puts "x" in front and its own line end
  // behind, and the innermost reference, one level too deep, is left as written.
  for (int i = 0; i < core::kMaxIncludeDepth; ++i) want = "x" + want + "\r\n";
  EXPECT_EQ(r, want);

  // No folders known: nothing can be included.
  core::TemplateHooks().includeFolders = nullptr;
  EXPECT_EQ(X("%%Include config\\part.txt%%"), "config\\part.txt");
}

// A file that includes itself six times per line would grow by six at
// every level; one expansion opens a bounded number of files and adds a
// bounded number of bytes.
TEST_F(Templates, IncludeFanOutIsBounded) {
  std::string line;
  for (int i = 0; i < 6; ++i) line += "%%Include bomb.txt%%";
  dir_.write("install/bomb.txt", std::string(1000, 'b') + line + "\r\n");
  const std::string r = X("%%Include bomb.txt%%");
  // Without a limit the text would grow about sixfold with each level. The check allows 64 KiB
  // above the byte limit, and the lower bound shows that the first file did get in.
  EXPECT_LE(r.size(), core::kMaxIncludedBytes + 64 * 1024);
  EXPECT_GE(r.size(), 1000u);
  // A wide fan-out of small files stops at the number of openings.
  dir_.write("install/small.txt", "s\r\n");
  std::string many;
  for (size_t i = 0; i < core::kMaxIncludeOpenings + 50; ++i) many += "%%Include small.txt%%";
  const std::string m = X(many);
  // Each opened file adds one "s". The reference and the file name contain an "s" too, so an exact
  // count also shows that the 50 references beyond the limit leave neither behind.
  EXPECT_EQ(std::count(m.begin(), m.end(), 's'), static_cast<std::ptrdiff_t>(core::kMaxIncludeOpenings));
}

// A long line of many references expands whole (and in one pass: the time
// for it belongs to the benchmarks).
TEST_F(Templates, LongLinesOfReferences) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "%%Sender%%|";
  const std::string r = X(text);
  std::string want;
  for (int i = 0; i < 20000; ++i) want += "<Bounce@Sender@Relay.Example>|";
  EXPECT_EQ(r, want);
  // Empty values inside a command line still leave their argument.
  msg_.remoteIP = "";
  // An empty value is still a replacement: both references vanish, whatever their letter case, and
  // the text around them closes up.
  EXPECT_EQ(X("a%%IP%%b%%ip%%c"), "abc");
}

TEST_F(Templates, IncludeBase64WritesToTheOutput) {
  dir_.write("install/a.bin", std::string(100, 'A'));
  platform::File out;
  ASSERT_TRUE(out.Open(dir_.file("out.txt"), platform::OpenMode::Create));
  bool keep = true;
  // The encoded file goes straight to the output, after the rest of the line. The line is then
  // already written, so keep comes back false and the caller must not write it again.
  core::ExpandVariablesCore(msg_, "pre %%Include_Base64 a.bin%% post", keep, &out);
  out.Close();
  EXPECT_FALSE(keep);
  std::string b64(72, 'Q');
  b64 += "\r\n" + std::string(64, 'Q');
  // 100 'A' bytes: 33 groups "QUFB" plus "QQ==".
  std::string expected;
  // 100 bytes are 33 groups of three and one byte over: 33 * 4 + 4 = 136 characters, written as
  // one line of 72 and one of 64.
  for (int i = 0; i < 33; ++i) expected += "QUFB";
  expected += "QQ==";
  EXPECT_EQ(dir_.read("out.txt"),
            "pre  post" + expected.substr(0, 72) + "\r\n" + expected.substr(72) + "\r\n");

  // Without an output file the parameter goes and the bare name stays.
  keep = true;
  EXPECT_EQ(core::ExpandVariablesCore(msg_, "a %%Include_Base64 a.bin%% b", keep, nullptr),
            "a %%Include_Base64  b");
  EXPECT_TRUE(keep);
}

// A helper program that prints each argument in brackets.
class TemplateCommands : public Templates {
 protected:
  void SetUp() override {
    // The base part has to run first, because it makes the "install" folder that the script is
    // written to.
    Templates::SetUp();
    // The brackets make the borders between arguments visible, so one argument "a b" and two
    // arguments "a" and "b" print differently. The tests pass the script to /bin/sh, so it needs
    // no execute permission.
    dir_.write("install/args.sh", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
    script_ = dir_.file("install/args.sh");
  }
  std::string script_;
};

TEST_F(TemplateCommands, InsertedValuesReachTheProgramAsOneArgument) {
  // A file with this path appears only if a command hidden in a subject is carried out.
  const std::string marker = dir_.file("x");
  const std::string subjects[] = {
      "\"; touch " + marker + "; \"",
      "$(touch " + marker + ")",
      "`touch " + marker + "`",
      "a \"quoted\" \\\" value",
      "100%% sure %%From%%",
      "",
  };
  for (const std::string& s : subjects) {
    dir_.write("s.eml", "Subject: " + s + "\r\n\r\nbody\r\n");
    msg_.messageFile = dir_.file("s.eml");
    std::string r = X("%%Exec /bin/sh " + script_ + " %%Subject%% \"two words\"%%");
    // Quotes written in the template group words, while quotes, "$(" and backticks that come from
    // the value are plain characters. The empty subject still gives an argument, printed as "[]".
    EXPECT_EQ(r, "[" + s + "][two words]") << s;
    EXPECT_FALSE(platform::PathExists(marker)) << s;
  }
  // The program name never comes from a value.
  dir_.write("s.eml", "Subject: /bin/touch\r\n\r\nbody\r\n");
  // The subject is "/bin/touch", so the marker would appear if a value were accepted as the
  // program. The command is not run and its output is empty.
  EXPECT_EQ(X("%%Exec %%Subject%% " + marker + "%%"), "");
  EXPECT_FALSE(platform::PathExists(marker));
  // The run-as form: the account must come from the template itself.
  struct Alice : platform::LogonSource {
    // Accepts one account and password. The token gets the user and group of the test process
    // itself, so running as that account needs no special rights.
    bool Logon(std::string_view user, std::string_view, std::string_view password,
               platform::LogonKind, platform::LogonToken& token) override {
      token.uid = ::geteuid();
      token.gid = ::getegid();
      return user == "alice" && password == "pw";
    }
  };
  platform::SetLogonSource(std::make_shared<Alice>());
  dir_.write("s.eml", "Subject: alice\r\n\r\nbody\r\n");
  // The part after "|" holds the user, an empty middle part and the password, separated by ";". A
  // wrong password stops the command. The third form is refused although the subject gives the
  // very name "alice", because the account was inserted and not written in the template.
  EXPECT_EQ(X("%%Exec /bin/sh " + script_ + " a|alice;;pw%%"), "[a]");
  EXPECT_EQ(X("%%Exec /bin/sh " + script_ + " a|alice;;wrong%%"), "");
  EXPECT_EQ(X("%%Exec /bin/sh " + script_ + " a|%%Subject%%;;pw%%"), "");
  // The logon source is shared by the process, so it is taken out again before the test ends.
  platform::SetLogonSource(nullptr);
  // Output kept is bounded.
  std::string big = X("%%Exec head -c 200000 /dev/zero%%");
  // The command offers 200000 bytes. The size has to equal the limit exactly, so output is cut
  // there and not thrown away as a whole.
  EXPECT_EQ(big.size(), core::kTemplateOutputMax);
}

TEST_F(TemplateCommands, MessageFilesNeverRunCommands) {
  const std::string marker = dir_.file("ran");
  dir_.write("install/inc.txt", "included\r\n");
  dir_.write("list.eml", Crlf({"From: \"Doe, John\" <j@x.test>", "Subject: list", "",
                               "Hello %%From_Name%%",
                               "%%Exec /bin/touch " + marker + "%%",
                               "%%Include inc.txt%%", "$$SetSubject dropped$", "bye"}));
  msg_.messageFile = dir_.file("list.eml");
  // Without the second argument plain variables are filled in and directive lines are dropped, but
  // Exec and Include references stay in the file as text.
  ASSERT_TRUE(core::ExpandMessageFileVariables(msg_));
  EXPECT_FALSE(platform::PathExists(marker));
  EXPECT_EQ(dir_.read("list.eml"),
            Crlf({"From: \"Doe, John\" <j@x.test>", "Subject: list", "", "Hello Doe, John", "%%Exec /bin/touch " + marker + "%%",
                  "%%Include inc.txt%%", "bye"}));

  // The administrator's own file (the welcome message) may include and run.
  dir_.write("welcome.eml", Crlf({"Subject: hi", "", "%%Include inc.txt%%",
                                  "%%Exec /bin/touch " + marker + "%%"}));
  msg_.messageFile = dir_.file("welcome.eml");
  ASSERT_TRUE(core::ExpandMessageFileVariables(msg_, true));
  EXPECT_TRUE(platform::PathExists(marker));
  // The included file brings its own line end, so the line end of the reference leaves a blank
  // line. The command prints nothing, which leaves the second one.
  EXPECT_EQ(dir_.read("welcome.eml"), Crlf({"Subject: hi", "", "included", "", ""}));

  // Nothing else is left in the message's folder; a missing file is false.
  std::vector<platform::DirEntry> entries;
  ASSERT_TRUE(platform::ListFolder(dir_.path(), "*", entries));
  // A name with ".~" in it would be a work file left over from rewriting the message.
  for (auto& e : entries) EXPECT_EQ(e.name.find(".~"), std::string::npos) << e.name;
  msg_.messageFile = dir_.file("gone.eml");
  EXPECT_FALSE(core::ExpandMessageFileVariables(msg_));
  // The failed call must not create the file it could not find.
  EXPECT_FALSE(platform::PathExists(dir_.file("gone.eml")));
}

// ---- Templates ----

class GeneratedHeads : public Templates {
 protected:
  // The head CreateMessageFromTemplate writes for the template text.
  std::string Head(const std::string& tmpl, TemplateValues* newMessage = nullptr,
                   std::string* to = nullptr, bool admin = false) {
    platform::File out;
    // EXPECT is used because an ASSERT macro returns without a value and so cannot stand in a
    // function that returns a string.
    EXPECT_TRUE(out.Open(dir_.file("head.txt"), platform::OpenMode::Create));
    // These are the defaults. The call may change them through the directives, which is how a new
    // recipient gets back to the test by way of to.
    std::string from = "sys@host.test", t = "rcpt@dest.test", subject = "Default";
    EXPECT_TRUE(core::CreateMessageFromTemplate(newMessage, tmpl, &msg_, out, from, t, subject,
                                                nullptr, admin));
    // Closed before the file is read back, so that the whole head has been written.
    out.Close();
    if (to) *to = t;
    return dir_.read("head.txt");
  }
};

TEST_F(GeneratedHeads, Directives) {
  // The two parts are separate because SetMessageID drops the generated line: its rows use base
  // without gen and have their own Message-Id further down.
  const std::string base = "From: sys@host.test\r\nTo: rcpt@dest.test\r\n";
  const std::string gen = "Message-Id: <generated@test>\r\n";
  // Directives without a closing "$" are ignored. A content type adds MIME-Version unless the
  // template sets that header itself. A part boundary replaces the parameters of a multipart type,
  // so "x=1" gives way to the boundary, and without any content type it makes the message
  // multipart/mixed.
  struct Case {
    std::string tmpl;
    std::string want;
  } cases[] = {
      {"", base + gen + "Subject: Default\r\n"},
      {"no directives %%From%%", base + gen + "Subject: Default\r\n"},
      {"$$SetSubject Hello$\r\nbody", base + gen + "Subject: Hello\r\n"},
      {"$$SetHeader X-A: 1$\r\n$$SetHeader X-B: 2$\r\n",
       base + gen + "Subject: Default\r\nX-A: 1\r\nX-B: 2\r\n"},
      {"$$SetHeader X-A: 1\r\nbody without dollar", base + gen + "Subject: Default\r\n"},
      {"$$SetActualTo list@dest.test$ $$SetActualFrom %%From_Email%%$ $$SetSubject Re: %%Subject%%$",
       "From: John.Doe@Example.COM\r\nTo: list@dest.test\r\n" + gen + "Subject: Re: Gr\xC3\xBC\xC3\x9F" "e from %%To%% and %%Date%%\r\n"},
      {"$$SetReplyTo %%From_Email%%$ $$SetMessageID <own@id>$",
       base + "Subject: Default\r\nReply-To: John.Doe@Example.COM\r\nMessage-Id: <own@id>\r\n"},
      {"$$SetContentType text/html; charset=utf-8$",
       base + gen + "Subject: Default\r\nContent-Type: text/html; charset=utf-8\r\nMIME-Version: 1.0\r\n"},
      {"$$SetContentType multipart/alternative; x=1$ $$SetPartBoundary b1$",
       base + gen + "Subject: Default\r\nContent-Type: multipart/alternative; boundary=\"b1\"\r\nMIME-Version: 1.0\r\n"},
      {"$$SetPartBoundary b2$ $$SetHeader MIME-Version: 1.0$",
       base + gen + "Subject: Default\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b2\"\r\n"},
      // A directive is read once even when its value names another one.
      {"$$SetHeader X-S: %%Subject%%$",
       base + gen + "Subject: Default\r\nX-S: Gr\xC3\xBC\xC3\x9F" "e from %%To%% and %%Date%%\r\n"},
      // Only the first occurrence of the other directives counts.
      {"$$SetSubject one$ $$SetSubject two$", base + gen + "Subject: one\r\n"},
  };
  for (auto& c : cases) EXPECT_EQ(Head(c.tmpl), c.want) << c.tmpl;

  // A template file is read when the name opens.
  dir_.write("install/t.txt", "$$SetSubject From file$\r\nbody\r\n");
  // When the text is the name of a file that can be opened, the file's content is the template.
  EXPECT_EQ(Head(dir_.file("install/t.txt")), base + gen + "Subject: From file\r\n");

  // The sender and recipient directives.
  TemplateValues created;
  std::string to;
  // The sender ends up in the new message object and the recipient in the argument passed by
  // reference; both are separate from the head that is returned.
  Head("$$SetSender <bounce@host.test>$ $$SetRecipient %%From_Email%%$", &created, &to);
  EXPECT_EQ(created.sender, "<bounce@host.test>");
  EXPECT_EQ(to, "John.Doe@Example.COM");
}

TEST_F(GeneratedHeads, LineBreaksInValuesNeverStartAHeader) {
  dir_.write("crlf.eml",
             "Subject: =?UTF-8?B?" + std::string("SGVsbG8NCkJjYzogZXZpbEB4LnRlc3Q=") +
                 "?=\r\n\r\nbody\r\n");  // "Hello\r\nBcc: evil@x.test"
  msg_.messageFile = dir_.file("crlf.eml");
  for (const char* tmpl : {"$$SetSubject %%Subject%%$", "$$SetHeader X-S: %%Subject%%$",
                           "$$SetReplyTo %%Subject%%$", "$$SetMessageID %%Subject%%$",
                           "$$SetContentType %%Subject%%$", "$$SetPartBoundary %%Subject%%$"}) {
    const std::string head = Head(tmpl);
    // Text after a line break would count as a header of its own. A blank put after the break
    // makes it a continuation of the same header, so the value is kept but starts nothing new.
    EXPECT_EQ(head.find("\r\nBcc:"), std::string::npos) << tmpl << "\n" << head;
    EXPECT_NE(head.find("\r\n Bcc: evil@x.test"), std::string::npos) << tmpl << "\n" << head;
  }
  TemplateValues created;
  std::string to;
  Head("$$SetSender %%Subject%%$ $$SetRecipient %%Subject%%$", &created, &to);
  // The sender and recipient are plain values and not header lines, so the line break is removed
  // and the two parts run together.
  EXPECT_EQ(created.sender, "HelloBcc: evil@x.test");
  EXPECT_EQ(to, "HelloBcc: evil@x.test");
}

TEST_F(GeneratedHeads, ExecRunsOnlyForTheAdministratorsTemplate) {
  const std::string marker = dir_.file("exec-ran");
  const std::string tmpl = "$$Exec /bin/touch " + marker + "$\r\n";
  // The run without administrator rights comes first; after the other one the marker would exist
  // in either case.
  Head(tmpl);
  EXPECT_FALSE(platform::PathExists(marker));
  Head(tmpl, nullptr, nullptr, true);
  EXPECT_TRUE(platform::PathExists(marker));
  // An inserted value stays one argument: a Subject with blanks makes one file.
  dir_.write("s.eml", "Subject: a b\r\n\r\nx\r\n");
  msg_.messageFile = dir_.file("s.eml");
  // The fixed "f-" and the inserted "a b" join into one argument, so touch makes a single file
  // named "f-a b".
  Head("$$Exec /bin/touch " + dir_.file("f-") + "%%Subject%%$", nullptr, nullptr, true);
  EXPECT_TRUE(platform::PathExists(dir_.file("f-a b")));
  EXPECT_FALSE(platform::PathExists(dir_.file("b")));
}

// Header values checked against Python's email package on the same files.
// Two rules of the header reader differ from Python's on purpose and are
// left out of the samples: blanks between two adjacent encoded words are
// kept, and a continuation line loses its folding blank.
TEST_F(Templates, HeaderValuesAgreeWithPythonEmail) {
  // The samples cover encoded words in both encodings and several character sets, quoted names
  // with a comma, an address without a name, and text that only looks like an encoded word.
  const std::vector<std::vector<std::string>> messages = {
      {"From: John Smith <john@example.com>", "To: jane@example.org",
       "Subject: Plain subject"},
      {"From: =?ISO-8859-1?Q?Andr=E9?= Pirard <PIRARD@vm1.ulg.ac.be>",
       "To: =?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>",
       "Subject: =?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?="
       "=?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?="},
      {"From: \"Last, First\" <first.last@x.test>", "To: a@x.test, B <b@y.test>",
       "Subject: =?utf-8?q?caf=C3=A9_au_lait?= and more"},
      {"From: <bare@x.test>", "To: \"Q\" <q@x.test>",
       "Subject: =?UTF-8?B?w6TDtsO8?=x=?UTF-8?B?w5/DiQ==?= tail"},
      {"From: plain@x.test", "To: =?windows-1252?Q?=80uro?= <e@x.test>",
       "Subject: =?UTF-8?Q?a?= c =?UTF-8?Q?d?= =?x?"},
  };
  std::ostringstream list;
  for (size_t i = 0; i < messages.size(); ++i) {
    std::string body;
    for (auto& l : messages[i]) body += l + "\r\n";
    body += "\r\nbody\r\n";
    const std::string name = "py" + std::to_string(i) + ".eml";
    dir_.write(name, body);
    // The script gets one path per line and answers in the same order, so line i of its output
    // belongs to message i.
    list << dir_.file(name) << "\n";
  }
  dir_.write("list.txt", list.str());
  const char* src = std::getenv("MA_SOURCE_DIR");
  // Without the variable the script is looked for below the current folder, so the test then has
  // to start in the source folder.
  const std::string script = std::string(src ? src : ".") + "/core/tests/templates_ref.py";
  platform::CaptureOptions opt;
  // Warnings from Python would otherwise mix with the hex lines that are parsed below.
  opt.captureStderr = false;
  opt.timeoutMs = 60000;
  auto run = platform::RunArgsAndCapture({"/usr/bin/python3", script, dir_.file("list.txt")}, opt);
  ASSERT_TRUE(run.exited);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // One line per message: hex of From, To, Subject, From_Email, From_Name
  // (the last two for From only), tab-separated.
  std::istringstream lines(run.output);
  // Turns two hex digits at a time into one byte. Hex lets a value hold tabs or line breaks
  // without upsetting the layout of the lines.
  auto unhex = [](const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
      out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
  };
  for (size_t i = 0; i < messages.size(); ++i) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(unhex(x));
    f.resize(5);
    msg_.messageFile = dir_.file("py" + std::to_string(i) + ".eml");
    EXPECT_EQ(X("%%From%%"), f[0]) << i;
    EXPECT_EQ(X("%%To%%"), f[1]) << i;
    EXPECT_EQ(X("%%Subject%%"), f[2]) << i;
    EXPECT_EQ(X("%%From_Email%%"), f[3]) << i;
    EXPECT_EQ(X("%%From_Name%%"), f[4]) << i;
  }
}

}  // namespace
