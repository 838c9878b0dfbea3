// Messages generated from templates through the wired library: the head
// delivery writes, the reason text of anti-spam, the folders includes may
// come from, and delivery's own expansion hook. Generated messages are
// read back by Python's email parser.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "api/state.h"
#include "api/wiring.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/templates.h"
#include "delivery/context.h"
#include "delivery/hooks.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "store/config.h"
#include "store/setting_numbers.h"
#include "testsupport/installation.h"
#include "testsupport/tempdir.h"

namespace {

// Ends each line with CRLF, the last one included; an empty string gives the blank line between
// head and body.
std::string Crlf(std::initializer_list<std::string> lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

// Turns pairs of hex digits back into bytes, "4869" into "Hi"; an odd last digit is dropped. As
// hex, a value with tabs or line breaks cannot upset the field splitting in Parse.
std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

struct Parsed {
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> defects;
  std::string body;
  int Count(const std::string& name) const {
    int n = 0;
    for (auto& h : headers) n += h.first == name;
    return n;
  }
  // The first match counts and case matters. A missing header gives an empty string, just like an
  // empty one; the tests tell the two apart by counting names.
  std::string Value(const std::string& name) const {
    for (auto& h : headers)
      if (h.first == name) return h.second;
    return "";
  }
};

class WiredTemplates : public ::testing::Test {
 protected:
  // The reset comes before Wire so that it cannot clear what Wire installs, and the store is
  // pointed at the temporary folder before a setting is changed.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    core::ResetLibraryState();
    api::Wire();
    testsupport::UseStoreInstallation(dir_);
    store::SetConfigText(store::setting::kHostName, "mx.one.test");
    // Once decoded, this subject contains a line break and text shaped like a Bcc header. The
    // tests expect the break to become one space, so no such header may appear.
    dir_.write("in.eml", Crlf({"From: =?ISO-8859-1?Q?J=F6rg?= <joerg@remote.test>",
                               "To: help@one.test",
                               "Subject: =?UTF-8?B?SGVsbG8NCkJjYzogZXZpbEB4LnRlc3Q=?=",
                               "", "question"}));  // Subject "Hello\r\nBcc: evil@x.test"
    in_.MessageFile = dir_.file("in.eml");
    in_.Sender = "<joerg@remote.test>";
    in_.Recipients = "<help@one.test>;";
    // The score is in hundredths: 725 prints as 7.25. With these values the reason text reads
    // SpamAssassin=7.25,Bypass=04, the bypass value 0x4 shown with two digits.
    in_.SpamReasons = 0x201;
    in_.SpamScore = 725;
    in_.SpamBypass = 0x4;
  }
  void TearDown() override { core::ResetLibraryState(); }

  // A reply generated from the template, as the autoresponder builds it.
  std::string Generate(const std::string& tmpl, delivery::TSMTPConnection& reply) {
    // Every call uses the same file name, so a reply has to be parsed before the next one is
    // generated.
    const std::string file = dir_.file("reply.eml");
    platform::File out;
    EXPECT_TRUE(out.Open(file, platform::OpenMode::Create));
    std::string from = "postmaster@one.test", to = "joerg@remote.test", subject = "Auto reply";
    // var supplies values from the incoming message, while newMessage takes what directives set.
    // It works on the caller's reply, so a $$SetSender shows up in reply.Sender afterwards.
    delivery::TemplateContext newMessage(reply), var(in_);
    EXPECT_TRUE(
        core::CreateMessageFromTemplate(&newMessage, tmpl, &var, out, from, to, subject, nullptr));
    // This blank line ends the head; whatever is written after it is body.
    EXPECT_TRUE(out.TryWrite("\r\n"));
    for (std::string_view line : core::SplitLines(tmpl)) {
      // The templates use CRLF and the write below adds it again, so a carriage return left here
      // would be doubled.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      bool keep = true;
      std::string r = core::ExpandVariablesCore(var, line, keep, &out, {true, false});
      // If the expansion clears keep, the line is left out completely, without an empty line in
      // its place.
      if (keep) {
        EXPECT_TRUE(out.TryWrite(r + "\r\n"));
      }
    }
    out.Close();
    return file;
  }

  // Runs the Python script and reads its tab-separated lines: H with a name and hex value, D with
  // a defect, B with the hex body. Lines of another shape are ignored.
  Parsed Parse(const std::string& file) {
    const char* src = std::getenv("MA_SOURCE_DIR");
    platform::CaptureOptions opt;
    opt.captureStderr = false;
    opt.timeoutMs = 60000;
    auto run = platform::RunArgsAndCapture(
        {"/usr/bin/python3", std::string(src ? src : ".") + "/api/tests/templates_parse.py", file},
        opt);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    Parsed p;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
      if (f.size() == 3 && f[0] == "H") p.headers.emplace_back(f[1], Unhex(f[2]));
      if (f.size() == 2 && f[0] == "D") p.defects.push_back(f[1]);
      if (f.size() == 2 && f[0] == "B") p.body = Unhex(f[1]);
    }
    return p;
  }

  testsupport::TempDir dir_;
  delivery::TSMTPConnection in_;
};

TEST_F(WiredTemplates, EachDirectiveAddsItsHeaderOnce) {
  struct Case {
    std::string tmpl;
    std::map<std::string, std::string> added;  // header -> value
    std::string subject;
  } cases[] = {
      {"$$SetSubject Re: %%Subject%%$\r\nThanks %%From_Name%%.\r\n", {},
       "Re: Hello Bcc: evil@x.test"},
      {"$$SetHeader X-Reason: %%SpamReason%%$\r\n$$SetHeader X-Score: %%SpamScore%%$\r\nbody\r\n",
       {{"X-Reason", "SpamAssassin=7.25,Bypass=04"}, {"X-Score", "7.25"}}, "Auto reply"},
      {"$$SetReplyTo noreply@one.test$ $$SetMessageID <fixed.1@one.test>$\r\nbody\r\n",
       {{"Reply-To", "noreply@one.test"}, {"Message-Id", "<fixed.1@one.test>"}}, "Auto reply"},
      {"$$SetContentType text/plain; charset=\"utf-8\"$\r\nbody\r\n",
       {{"Content-Type", "text/plain; charset=\"utf-8\""}, {"MIME-Version", "1.0"}}, "Auto reply"},
      {"$$SetPartBoundary ==b1==$\r\n--==b1==\r\n\r\npart\r\n--==b1==--\r\n",
       {{"Content-Type", "multipart/mixed; boundary=\"==b1==\""}, {"MIME-Version", "1.0"}},
       "Auto reply"},
      {"$$SetHeader X-S: %%Subject%%$\r\nbody\r\n", {{"X-S", "Hello Bcc: evil@x.test"}},
       "Auto reply"},
  };
  for (auto& c : cases) {
    delivery::TSMTPConnection reply;
    Parsed p = Parse(Generate(c.tmpl, reply));
    EXPECT_TRUE(p.defects.empty()) << c.tmpl;
    // These six headers are expected with every template here. Assigning 1 below keeps the count
    // for a name already listed: $$SetMessageID has to replace the default Message-Id, not add a
    // second.
    std::map<std::string, int> want = {{"Received", 1}, {"Date", 1}, {"From", 1}, {"To", 1},
                                       {"Message-Id", 1}, {"Subject", 1}};
    for (auto& [name, value] : c.added) {
      want[name] = 1;
      EXPECT_EQ(p.Value(name), value) << c.tmpl;
    }
    std::map<std::string, int> got;
    for (auto& h : p.headers) ++got[h.first];
    EXPECT_EQ(got, want) << c.tmpl;  // nothing else added, nothing twice
    EXPECT_EQ(p.Value("Subject"), c.subject) << c.tmpl;
    EXPECT_EQ(p.Value("To"), "joerg@remote.test");
    EXPECT_EQ(p.body.find("$$"), std::string::npos) << p.body;
  }
}

TEST_F(WiredTemplates, SenderRecipientAndIncludes) {
  dir_.write("config/sig.txt", "-- \r\nThe help desk\r\n");
  dir_.write("secret.txt", "not for templates\r\n");
  delivery::TSMTPConnection reply;
  Parsed p = Parse(Generate(
      "$$SetSender <>$ $$SetActualTo %%From_Email%%$\r\nHi\r\n%%Include config\\sig.txt%%", reply));
  EXPECT_EQ(reply.Sender, "<>");
  EXPECT_EQ(p.Value("To"), "joerg@remote.test");
  // Restricted body lines (the caller's choice above) leave the include.
  EXPECT_NE(p.body.find("%%Include config\\sig.txt%%"), std::string::npos) << p.body;

  delivery::TemplateContext var(in_);
  EXPECT_EQ(core::ExpandVariables(var, "%%Include config\\sig.txt%%"),
            "-- \r\nThe help desk\r\n");
  // secret.txt exists, but outside config. A refused include expands to the path it named instead
  // of the file's content.
  EXPECT_EQ(core::ExpandVariables(var, "%%Include ..\\" + dir_.path() + "/secret.txt%%"),
            "..\\" + dir_.path() + "/secret.txt");
  EXPECT_EQ(core::ExpandVariables(var, "%%Include /etc/passwd%%"), "/etc/passwd");
}

TEST_F(WiredTemplates, DeliveryExpandsThroughTheEngine) {
  auto& hook = delivery::Hooks().expandVariables;
  // The lines below call this hook, so the test stops here if Wire has not filled it.
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook(in_, "[Spam %%SpamScore%% %%SpamReason%%] from %%Sender_Domain%%"),
            "[Spam 7.25 SpamAssassin=7.25,Bypass=04] from remote.test");
  // "%%VirusDBDate%%" stays until an anti-virus engine answers.
  EXPECT_EQ(hook(in_, "db %%VirusDBDate%%"), "db %%VirusDBDate%%");
  // The same text is expanded before and after this assignment, so the second call has to look the
  // value up afresh and not reuse the earlier result.
  api::State().hooks.antivirusInfo = [](api::AntivirusInfo& info) {
    info.date = "2026-12-01";
    return true;
  };
  EXPECT_EQ(hook(in_, "db %%VirusDBDate%%"), "db 2026-12-01");
  // A value from the message is never read as a reference.
  EXPECT_EQ(hook(in_, "%%From%%"), "J\xF6rg <joerg@remote.test>");
}

}  // namespace
