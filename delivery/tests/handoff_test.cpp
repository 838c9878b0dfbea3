// The hand-off of remote recipients: queue files (envelope lines, bundling,
// retry folder, source routes, SRS senders), sender limits and statistics,
// the wake-up and dial commands, and the envelope values that are refused.
#include "delivery/handoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "core/services.h"
#include "core/strings.h"
#include "delivery/listfiles.h"
#include "delivery/queuefiles.h"
#include "delivery/srs.h"
#include "delivery/tests/fixture.h"
#include "platform/fs.h"
#include "store/mailboxrecords.h"
#include "store/userstats.h"
#include "testsupport/fakeservice.h"

namespace {

using namespace deliverytest;

// Checks the hand-off of remote recipients against a throwaway installation by reading back the
// queue files it writes. A typical test builds a connection around a spool file with Message,
// calls HandOffRemote, then looks at the result through Queue, Files and Envelope; two tests come
// in through Deliver instead, so that the driver calls the hand-off. Configuration, hooks, service
// settings and clock are process-wide state, so SetUp prepares them afresh and TearDown resets
// library state, clock and sleeper. Wake-up and dial commands go to a fake service that records
// them, and tests compare that record as text.
class HandOffTest : public ::testing::Test, public DeliveryFixture {
 protected:
  void SetUp() override {
    // A fatal assertion inside a helper returns from that helper alone; this wrapper makes SetUp
    // stop as well. It has to run first, because it resets the library state that the following
    // lines fill in.
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(false));
    {
      auto& st = store::Config();
      // The folder fields are written directly, so the store's mutex is held for the writes. The
      // enclosing block releases it before the later setup calls run.
      std::unique_lock<std::shared_mutex> l(st.mu);
      st.forwardFolder = dir.winPath() + "mail\\forward\\";
      st.retryFolder = dir.winPath() + "mail\\forward\\retry\\";
    }
    // SetUpInstallation has just installed a hook that merely records recipient lists. Replacing
    // it here lets the tests that go through the driver reach the real queue writer; set any
    // earlier, it would be overwritten.
    delivery::Hooks().handOffRemote = delivery::HandOffRemote;
    core::UpdateServiceSettings([&](core::ServiceSettings& s) {
      s.runFolder = fake.runFolder();
      s.manager = scm;
    });
    // The fake needs a window of this class and a running service under this name before a
    // hand-off, since the tests expect the wake-up as a post to that window and the dial command
    // at that service.
    fake.AddWindow(core::GetServiceWindowClass(0));
    scm->AddRunning(core::GetServiceName(2));
    platform::SetFixedUnixTime(1797000000);  // 2026-12-10 ...
  }
  void TearDown() override { TearDownInstallation(); }

  // name -> contents of the files of a folder below mail\forward\.
  std::map<std::string, std::string> Queue(const std::string& sub = "") {
    // The map sorts by file name. Names begin with the time and a counter, so iterating it gives
    // the files in the order they were written, which the bundling test relies on.
    std::map<std::string, std::string> out;
    const fs::path p = dir.file("mail/forward" + sub);
    // Tests remove the whole forward folder between cases, and a hand-off that queues nothing may
    // not bring it back, so a folder that is absent counts as empty.
    if (!fs::is_directory(p)) return out;
    for (const auto& e : fs::directory_iterator(p))
      if (e.is_regular_file()) out[e.path().filename().string()] = dir.read("mail/forward" + sub + "/" + e.path().filename().string());
    return out;
  }
  std::vector<std::string> Files(const std::string& sub = "") {
    std::vector<std::string> out;
    for (const auto& [name, body] : Queue(sub)) out.push_back(body);
    return out;
  }
  // Every call writes the same spool/msg.tmp, so a connection made earlier sees the new bytes too.
  // No recipients are set on the connection; the tests pass the list straight to HandOffRemote.
  delivery::TSMTPConnection Message(const std::string& bytes, const std::string& sender = "<joe@one.test>") {
    const std::string file = Spool(bytes);
    delivery::TSMTPConnection c;
    c.MessageFile = file;
    c.MessageSize = static_cast<int32_t>(bytes.size());
    c.Sender = sender;
    return c;
  }
  // The envelope lines of a queue file (up to the last "To: " line).
  static std::string Envelope(const std::string& file) {
    // A queue file has no separator between envelope and message. The walk therefore moves end
    // past each complete line that starts with one of the keys, compared with case, and stops at
    // the first other line. A message whose own first line starts with a key would be counted in.
    size_t end = 0;
    for (size_t pos = 0; pos < file.size();) {
      const size_t lf = file.find('\n', pos);
      if (lf == std::string::npos) break;
      const std::string_view line(file.data() + pos, lf - pos);
      bool key = false;
      for (std::string_view k : {"ListFile: ", "EnvID: ", "Ret: ", "MsgID: ", "Host: ", "From: ", "To: "})
        key = key || line.substr(0, k.size()) == k;
      if (!key) break;
      pos = lf + 1;
      end = pos;
    }
    return file.substr(0, end);
  }

  // Members are built in the order they are declared. The manager below receives a pointer to this
  // object, so the fake has to come first; it is then also destroyed after that member.
  testsupport::FakeService fake;
  std::shared_ptr<testsupport::FakeServiceManager> scm = std::make_shared<testsupport::FakeServiceManager>(&fake);
  const std::string body = "Subject: hello\r\n\r\nbody\r\n.\r\n";
};

// Pins the order of the envelope lines: list file, envelope id, return mode, message id, sender,
// recipient, with the message bytes following directly. The semicolon that ends the recipient item
// does not reach the To line, while its NOTIFY parameter does.
TEST_F(HandOffTest, EnvelopeLinesThenTheMessage) {
  delivery::TSMTPConnection c = Message(body);
  c.FromList = true;
  c.ListFile = "C:\\mail\\list\\members.dat";
  c.EnvelopeId = "env-1";
  c.ReturnMode = "HDRS";
  delivery::SetMessageId(c, "ABC12345");
  ASSERT_TRUE(delivery::HandOffRemote(c, "<user@remote.test> NOTIFY=SUCCESS,FAILURE;"));
  const auto q = Queue();
  ASSERT_EQ(q.size(), 1u);
  const auto& [name, file] = *q.begin();
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
  EXPECT_EQ(file,
            "ListFile: C:\\mail\\list\\members.dat\r\nEnvID: env-1\r\nRet: HDRS\r\nMsgID: ABC12345\r\n"
            "From: <joe@one.test>\r\nTo: <user@remote.test> NOTIFY=SUCCESS,FAILURE\r\n" + body);
  EXPECT_EQ(dir.read("spool/msg.tmp"), body) << "the message file stays";
  // One hand-off posts exactly one wake-up, and with dialling not set up no further command
  // follows.
  EXPECT_EQ(fake.Commands(), (std::vector<std::string>{"post " + core::GetServiceWindowClass(0) + " 1536 0 0"}));
}

TEST_F(HandOffTest, BundlingBySettings41And421) {
  struct Case {
    const char* what;
    bool byDomain;
    int further;
    std::string list;
    std::vector<std::string> files;  // the To: lines of each file, in order of writing
  };
  // Setting 41 keeps domains in separate files, and 421 limits how many recipients join the first
  // one. Values 0 and 1 both give two per file: three recipients end up as two and one. With 41
  // on, the file of the first domain collects its later recipients from behind other domains, so
  // x, y, x, y gives x|x and y|y.
  const Case cases[] = {
      {"same domain, room for all", true, 10, "<a@r.test>;<b@r.test>;<c@r.test>;",
       {"<a@r.test>|<b@r.test>|<c@r.test>"}},
      {"same domain, 421 at 0", true, 0, "<a@r.test>;<b@r.test>;<c@r.test>;",
       {"<a@r.test>|<b@r.test>", "<c@r.test>"}},
      {"domains kept apart", true, 10, "<a@x.test>;<b@y.test>;<c@x.test>;<d@y.test>",
       {"<a@x.test>|<c@x.test>", "<b@y.test>|<d@y.test>"}},
      {"a longer domain is another domain", true, 10, "<a@x.test>;<b@mx.x.test>;<c@x.test.org>",
       {"<a@x.test>", "<b@mx.x.test>", "<c@x.test.org>"}},
      {"without 41 any domain", false, 10, "<a@x.test>;<b@y.test>;<c@x.test>", {"<a@x.test>|<b@y.test>|<c@x.test>"}},
      {"without 41, 421 at 1", false, 1, "<a@x.test>;<b@y.test>;<c@x.test>", {"<a@x.test>|<b@y.test>", "<c@x.test>"}},
      {"further recipients keep NOTIFY and lose routes", true, 10,
       "<a@x.test>;<@relay.test:b@x.test> NOTIFY=NEVER", {"<a@x.test>|<b@x.test> NOTIFY=NEVER"}},
      {"empty items skipped", true, 10, ";;<a@x.test>; ;", {"<a@x.test>"}},
  };
  for (const Case& c : cases) {
    // Without this the files of the previous case would be counted with those of the present one.
    fs::remove_all(dir.file("mail/forward"));
    store::SetConfigInt(41, c.byDomain);
    store::SetConfigInt(421, c.further);
    delivery::TSMTPConnection m = Message(body);
    ASSERT_TRUE(delivery::HandOffRemote(m, c.list)) << c.what;
    std::vector<std::string> got;
    for (const auto& [name, file] : Queue()) {  // names sort in writing order
      std::string tos;
      const std::string env = Envelope(file);
      for (std::string_view line : core::SplitLines(env))
        if (line.substr(0, 4) == "To: ") tos += (tos.empty() ? "" : "|") + std::string(line.substr(4, line.size() - 5));
      got.push_back(tos);
    }
    EXPECT_EQ(got, c.files) << c.what;
  }
}

// The domain index answers what a scan of the remaining list text answers.
TEST_F(HandOffTest, DomainIndexEqualsTheScan) {
  // The scan: "@" + domain followed by " ", ";", ">" or the end; the item
  // around it is taken out with its ";".
  auto scan = [](std::string& list, const std::string& domain, std::string& out) {
    // The hit must be a whole domain: "@a.test" is also found inside "@a.test.org", but there a
    // dot follows, so the search goes on one character later. "@mx.a.test" does not match at all,
    // because the "@" is part of the needle.
    for (size_t at = list.find("@" + domain); at != std::string::npos; at = list.find("@" + domain, at + 1)) {
      const size_t end = at + 1 + domain.size();
      if (end < list.size() && list[end] != ' ' && list[end] != ';' && list[end] != '>') continue;
      const size_t from = list.rfind(';', at);
      // The item runs from behind the previous semicolon, or from the start of the list, to the
      // next semicolon or the end. It thus includes its NOTIFY text, and erasing it together with
      // its semicolon leaves a well-formed list for the next search.
      const size_t start = from == std::string::npos ? 0 : from + 1;
      size_t stop = list.find(';', at);
      out = core::Trim(list.substr(start, (stop == std::string::npos ? list.size() : stop) - start));
      list.erase(start, stop == std::string::npos ? std::string::npos : stop + 1 - start);
      return true;
    }
    return false;
  };
  // A fixed seed makes every run use the same lists, so a failure can be repeated.
  std::mt19937 rng(29);
  const std::vector<std::string> domains = {"a.test", "b.test", "a.test.org", "mx.a.test"};
  for (int round = 0; round < 200; ++round) {
    std::string list;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i)
      list += "<u" + std::to_string(i) + "@" + domains[rng() % domains.size()] + ">" +
              (rng() % 4 == 0 ? " NOTIFY=NEVER" : "") + ";";
    delivery::QueueRecipients q(list);
    std::string text = list;
    // A step takes out at most one recipient, so n + 2 steps include at least two that find
    // nothing. Index and text both shrink as the steps go on, which compares them on partly used
    // lists and not just on fresh ones.
    for (int step = 0; step < n + 2; ++step) {
      const std::string& d = domains[rng() % domains.size()];
      std::string a, b;
      const bool fromScan = scan(text, d, a);
      ASSERT_EQ(q.NextQueueRecipient(d, true, b), fromScan) << list << " " << d;
      // Both strings start empty in each step, so this also checks that a miss leaves the output
      // untouched.
      EXPECT_EQ(a, b) << list;
    }
  }
}

TEST_F(HandOffTest, SourceRoutesAndRelayHosts) {
  // The first host of the route becomes the queue host: "#2525" turns into ":2525" and the
  // brackets of an address literal are dropped. Further hosts stay in the address, so
  // "@a.test,@b.test:user@remote" leaves "<@b.test:user@remote>". Where no route is recognised,
  // the text comes back unchanged and the host stays empty.
  const struct {
    std::string in;
    bool routed;
    std::string host, address;
  } routes[] = {
      {"@relay#2525:user@remote", true, "relay:2525", "<user@remote>"},
      {"<@relay.test:user@remote>", true, "relay.test", "<user@remote>"},
      {"<@[10.0.0.1]:user@remote>", true, "10.0.0.1", "<user@remote>"},
      {"@a.test,@b.test:user@remote", true, "a.test", "<@b.test:user@remote>"},
      {"user@remote", false, "", "user@remote"},
      {"<user@remote:25>", false, "", "<user@remote:25>"},
      {"x@relay:user@remote", false, "", "x@relay:user@remote"},
  };
  for (const auto& r : routes) {
    std::string a = r.in, host;
    EXPECT_EQ(delivery::ParseSourceRoute(a, host), r.routed) << r.in;
    EXPECT_EQ(host, r.host) << r.in;
    EXPECT_EQ(a, r.address) << r.in;
  }
  const struct {
    const char* host;
    bool ok;
  } hosts[] = {{"relay.test", true},  {"relay:2525", true},   {"[10.0.0.1]", true},
               {"[::1]:25", true},    {"10.0.0.1", true},     {"relay test", false},
               {"relay:25x", false},  {"", false},            {"a/b", false},
               {"relay:123456", false}, {"[x]", false},       {".relay", false}};
  for (const auto& h : hosts) EXPECT_EQ(delivery::IsQueueHost(h.host), h.ok) << h.host;

  delivery::TSMTPConnection c = Message(body);
  ASSERT_TRUE(delivery::HandOffRemote(c, "<@relay#2525:user@remote.test>"));
  auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Envelope(files[0]), "Host: relay:2525\r\nFrom: <joe@one.test>\r\nTo: <user@remote.test>\r\n");

  fs::remove_all(dir.file("mail/forward"));
  // A fresh connection is needed here because the next lines set a relay host. With it set, the
  // Host line comes from the connection although the recipient names no route.
  c = Message(body);
  c.UseRelayHost = true;
  delivery::SetRelayHost(c, "smart.relay.test:587");
  ASSERT_TRUE(delivery::HandOffRemote(c, "<user@remote.test>"));
  files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Envelope(files[0]), "Host: smart.relay.test:587\r\nFrom: <joe@one.test>\r\nTo: <user@remote.test>\r\n");
}

TEST_F(HandOffTest, EnvelopeInjectionIsRefused) {
  struct Case {
    const char* what;
    std::function<void(delivery::TSMTPConnection&)> edit;
    std::string list;
    size_t files;
  };
  const Case cases[] = {
      {"sender with CR LF", [](auto& c) { c.Sender = "<joe@one.test>\r\nTo: <victim@x.test>"; },
       "<a@r.test>", 0},
      {"envelope id with LF", [](auto& c) { c.EnvelopeId = "id\nTo: <victim@x.test>"; }, "<a@r.test>", 0},
      {"return mode with NUL", [](auto& c) { c.ReturnMode = std::string("FULL\0x", 6); }, "<a@r.test>", 0},
      {"list file with CR", [](auto& c) { c.FromList = true; c.ListFile = "a\rb"; }, "<a@r.test>", 0},
      {"one recipient with LF", [](auto&) {}, "<a@r.test>\nTo: <victim@x.test>;<b@s.test>", 1},
      {"NOTIFY with CR", [](auto&) {}, "<a@r.test> NOTIFY=SUCCESS\rTo: <v@x>;<b@s.test>", 1},
      {"relay host with a blank", [](auto& c) { c.UseRelayHost = true; c.RelayHost = "relay x"; }, "<a@r.test>", 0},
      {"route host with a slash", [](auto&) {}, "<@relay/x:a@r.test>;<b@s.test>", 1},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir.file("mail/forward"));
    delivery::TSMTPConnection m = Message(body);
    c.edit(m);
    // The answer is false even when one file was written, so the caller learns that a recipient
    // was not handed off.
    EXPECT_FALSE(delivery::HandOffRemote(m, c.list)) << c.what;
    const auto files = Files();
    ASSERT_EQ(files.size(), c.files) << c.what;
    for (const std::string& f : files) {
      EXPECT_EQ(f.find("victim"), std::string::npos) << c.what;
      EXPECT_NE(f.find("To: <b@s.test>\r\n"), std::string::npos) << c.what;
    }
  }
}

TEST_F(HandOffTest, MessageStartingLikeAnEnvelopeLineGetsATraceLine) {
  // Envelope and message are told apart only by how lines begin, so a message starting with "From:
  // " would read as more envelope. A Received line put in front ends the envelope. The "to:" case
  // shows that the comparison with the message ignores case.
  for (const std::string first : {"From: a@x.test\r\n", "to: b@x.test\r\n", "Host: evil\r\n"}) {
    fs::remove_all(dir.file("mail/forward"));
    const std::string message = first + "Subject: s\r\n\r\nbody\r\n.\r\n";
    delivery::TSMTPConnection c = Message(message);
    ASSERT_TRUE(delivery::HandOffRemote(c, "<a@r.test>"));
    const auto files = Files();
    ASSERT_EQ(files.size(), 1u);
    const std::string env = Envelope(files[0]);
    EXPECT_EQ(env, "From: <joe@one.test>\r\nTo: <a@r.test>\r\n") << first;
    const std::string rest = files[0].substr(env.size());
    EXPECT_EQ(rest.substr(0, 15), "Received: from ") << first;
    // The original bytes must still be there, complete, at the end of the file; the added line
    // goes in front and replaces nothing.
    EXPECT_EQ(rest.substr(rest.size() - message.size()), message) << first;
  }
  fs::remove_all(dir.file("mail/forward"));
  delivery::TSMTPConnection c = Message("Received: from x\r\n" + body);
  ASSERT_TRUE(delivery::HandOffRemote(c, "<a@r.test>"));
  // A message that already starts with a Received line needs no separator and is copied as it is.
  EXPECT_EQ(Files()[0].substr(Envelope(Files()[0]).size()), "Received: from x\r\n" + body);
}

TEST_F(HandOffTest, DeferredDeliveryGoesToTheRetryFolder) {
  const struct {
    const char* value;
    double expected;  // days, 0: none
  } cases[] = {
      {"Mon, 14 Dec 26 22:00:00 +0100", platform::EncodeDate(2026, 12, 14) + 22 / 24.0},
      {"14 Dec 2026 22:00:30", platform::EncodeDate(2026, 12, 14) + (22 * 3600 + 30) / 86400.0},
      {"Mon, 14 Foo 26 22:00:00", 0},
      {"Mon, 31 Feb 26 22:00:00", 0},
      {"Mon, 14 Dec 26 25:00:00", 0},
      {"Mon, 14 Dec", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    const std::string file = Spool(std::string("Deferred-Delivery: ") + c.value + "\r\n" + body, "d.tmp");
    // Times are fractions of a day, so a tolerance of 1e-7 is about a hundredth of a second,
    // enough to notice a wrong second.
    EXPECT_NEAR(delivery::ParseDeferredDelivery(file), c.expected, 1e-7) << c.value;
  }
  EXPECT_EQ(delivery::ParseDeferredDelivery(dir.winPath() + "spool\\none.tmp"), 0);

  const std::string message = "Deferred-Delivery: Mon, 14 Dec 26 22:00:00 +0100\r\n" + body;
  delivery::TSMTPConnection c = Message(message);
  ASSERT_TRUE(delivery::HandOffRemote(c, "<a@r.test>"));
  EXPECT_EQ(Files().size(), 1u) << "without setting 89 the header is not read";
  fs::remove_all(dir.file("mail/forward"));
  store::SetConfigInt(89, 1);
  c = Message(message);
  ASSERT_TRUE(delivery::HandOffRemote(c, "<a@r.test>"));
  // The file went to the retry folder instead of, not in addition to, the forward folder.
  EXPECT_TRUE(Files().empty());
  const auto retry = Queue("/retry");
  ASSERT_EQ(retry.size(), 1u);
  const std::string name = retry.begin()->first;
  EXPECT_NE(name.find("-1569632256_1.tmp"), std::string::npos) << name;
  // The instance suffix (none), the time, a four-digit counter, the retry part.
  EXPECT_EQ(name.size(), 14 + 4 + std::string("-1569632256_1.tmp").size()) << name;
  EXPECT_EQ(retry.begin()->second.substr(Envelope(retry.begin()->second).size()), message);
}

// Another process names its queue files from the same clock: names it
// already took are passed over for the next free one, in the forward and
// in the retry folder, and no queued file is ever replaced or removed.
TEST_F(HandOffTest, TakenQueueNamesArePassedOver) {
  store::SetConfigInt(89, 1);
  const std::string deferred = "Deferred-Delivery: Mon, 14 Dec 26 22:00:00 +0100\r\n" + body;
  const struct {
    const char* what;
    std::string message;
    std::string sub;     // the folder the file goes to, below mail/forward
    std::string suffix;  // after the time and counter
  } cases[] = {
      {"forward folder", body, "", ".tmp"},
      {"retry folder", deferred, "/retry", "-1569632256_1.tmp"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove_all(dir.file("mail/forward"));
    fs::create_directories(dir.file("mail/forward/retry"));
    // The clock is fixed at 2026-12-11 14:40:00: the names of this second.
    char name[64];
    // Fills counters 0000 to 0030 of the fixed second. The clock does not advance, so a free name
    // can come only from a different counter.
    for (int n = 0; n <= 30; ++n) {
      std::snprintf(name, sizeof name, "20261211144000%04d", n);
      dir.write("mail/forward" + k.sub + "/" + name + k.suffix, "taken " + std::to_string(n));
    }
    delivery::TSMTPConnection c = Message(k.message);
    ASSERT_TRUE(delivery::HandOffRemote(c, "<a@r.test>"));
    const auto q = Queue(k.sub);
    // 31 files were planted and one is added. A lower number would mean that a planted file had
    // been replaced or removed.
    ASSERT_EQ(q.size(), 32u);
    int taken = 0, queued = 0;
    for (const auto& [n, text] : q) {
      EXPECT_EQ(n.substr(n.size() - k.suffix.size()), k.suffix) << n;
      if (text.rfind("taken ", 0) == 0) ++taken;
      else if (text.substr(Envelope(text).size()) == k.message) ++queued;
    }
    EXPECT_EQ(taken, 31);
    EXPECT_EQ(queued, 1);
    // Looks into the folder that this case does not use and reports whatever file is found there.
    for (const auto& [n, text] : Queue(k.sub == "" ? "/retry" : ""))
      ADD_FAILURE() << "also in the other folder: " << n;
  }
}

TEST_F(HandOffTest, SenderRewriting) {
  store::SetConfigInt(318, 1);
  store::SetConfigText(319, "secret");
  auto from = [&](const std::string& sender) {
    // Clearing the folder first means that one call leaves exactly one file, whose sender is then
    // cut out between "From: ", six characters long, and the line end.
    fs::remove_all(dir.file("mail/forward"));
    delivery::TSMTPConnection c = Message(body, sender);
    EXPECT_TRUE(delivery::HandOffRemote(c, "<a@r.test>"));
    const auto files = Files();
    if (files.size() != 1) return std::string("no file");
    const std::string env = Envelope(files[0]);
    const size_t at = env.find("From: ");
    return env.substr(at + 6, env.find("\r\n", at) - at - 6);
  };
  // No srsbypass.dat: every sender is rewritten, at the primary domain.
  const std::string primary = store::GetDomainNameByIndex(0);
  // The expected address is computed with the same key and the same fixed clock. Decoding it on
  // the next line must give back the original sender.
  EXPECT_EQ(from("<ann@remote.test>"), delivery::SRSEncode("secret", "<ann@remote.test>", primary));
  EXPECT_EQ(delivery::SRSDecode(from("<ann@remote.test>"), true), "<ann@remote.test>");
  EXPECT_EQ(from("<joe@two.test>").substr(0, 5), "<SRS0");
  EXPECT_NE(from("<joe@two.test>").find("@" + primary + ">"), std::string::npos);
  EXPECT_EQ(from("<>"), "<>") << "the null sender is never rewritten";
  // Setting 407: the sender's own local domain.
  store::SetConfigInt(407, 1);
  EXPECT_NE(from("<joe@two.test>").find("@two.test>"), std::string::npos);
  // A sender that is not local has no domain of its own here, so the primary domain still serves
  // for it.
  EXPECT_NE(from("<ann@remote.test>").find("@" + primary + ">"), std::string::npos);
  // Listed senders keep their address.
  ASSERT_TRUE(platform::WriteFileAtomic(store::ConfigFolder() + "srsbypass.dat", "s:*@remote.test\n"));
  EXPECT_EQ(from("<ann@remote.test>"), "<ann@remote.test>");
  EXPECT_EQ(from("<joe@two.test>").substr(0, 5), "<SRS0");
}

TEST_F(HandOffTest, OutgoingSpamIsDroppedWithRules2) {
  uint8_t rules = 2;
  // The hook captures rules by reference, so the later change to 1 takes effect without installing
  // the hook again.
  delivery::Hooks().spamSettings = [&] {
    delivery::SpamFolderSettings s;
    s.outgoingRules = rules;
    return s;
  };
  delivery::TSMTPConnection c = Message(body);
  c.IsSpam = true;
  // Dropping counts as success: the answer is true, although no file is written and no wake-up is
  // posted.
  EXPECT_TRUE(delivery::HandOffRemote(c, "<a@r.test>"));
  EXPECT_TRUE(Files().empty());
  EXPECT_TRUE(fake.Commands().empty());
  c.IsSpam = false;
  EXPECT_TRUE(delivery::HandOffRemote(c, "<a@r.test>"));
  EXPECT_EQ(Files().size(), 1u);
  rules = 1;
  c.IsSpam = true;
  EXPECT_TRUE(delivery::HandOffRemote(c, "<a@r.test>"));
  // The folder was not cleared, so the second file is the spam message, which rules 1 lets
  // through.
  EXPECT_EQ(Files().size(), 2u);
}

TEST_F(HandOffTest, SenderLimitsAndStatistics) {
  AddUser("one.test", "joe", Layout::kPop3);
  AddUser("one.test", "ann", Layout::kPop3);
  auto sender = [&](const std::string& alias, uint16_t mbLimit) {
    // The message is 3000 + 5 = 3005 bytes, chosen so that it is not a whole number of KB and
    // rounding shows in the totals.
    delivery::TSMTPConnection c = Message(std::string(3000, 'x') + "\r\n.\r\n", "<" + alias + "@one.test>");
    c.SenderIsLocal = true;
    c.SenderAccount = platform::Record(store::kUserRecordSize);
    EXPECT_TRUE(store::FindAccount(alias + "@one.test", c.SenderAccount, true));
    // Sets the limit in this connection's copy of the account; the stored account is not changed
    // by it.
    c.SenderAccount.SetU16(1026, mbLimit);
    return c;
  };
  // Reads the counters back as day, recipients and KB. An account without limits.dat answers
  // zeros, which the tuple comparison can handle like any other value.
  auto limits = [&](const std::string& alias) {
    platform::Record r(store::kAccountLimitsSize);
    if (!dir.exists("mail/one.test/" + alias + "/limits.dat")) return std::make_tuple(0.0, 0u, 0u);
    const std::string bytes = dir.read("mail/one.test/" + alias + "/limits.dat");
    std::memcpy(r.data(), bytes.data(), std::min(bytes.size(), r.size()));
    return std::make_tuple(r.F64(0), r.U32(8), r.U32(12));
  };
  const double today = std::floor(platform::Now());
  delivery::TSMTPConnection c = sender("joe", 5);
  ASSERT_TRUE(delivery::HandOffRemote(c, "<a@r.test>;<b@r.test>;<c@s.test>;"));
  // Size is multiplied by the recipients before dividing: 3 * 3005 / 1024 is 8, where rounding per
  // recipient would give 6.
  EXPECT_EQ(limits("joe"), std::make_tuple(today, 3u, 3u * 3005 / 1024));
  c = sender("joe", 5);
  ASSERT_TRUE(delivery::HandOffRemote(c, "<a@r.test>"));
  // Each hand-off rounds down on its own, so the total is 8 + 2 = 10 KB, not the 11 that 4 * 3005
  // / 1024 would give.
  EXPECT_EQ(limits("joe"), std::make_tuple(today, 4u, 3u * 3005 / 1024 + 3005 / 1024));
  // The next day starts again.
  platform::SetFixedUnixTime(1797000000 + 86400);
  c = sender("joe", 5);
  ASSERT_TRUE(delivery::HandOffRemote(c, "<a@r.test>"));
  EXPECT_EQ(limits("joe"), std::make_tuple(today + 1, 1u, 3005u / 1024));
  // No limit and no domain limits: nothing counted; setting 160 counts.
  c = sender("ann", 0);
  ASSERT_TRUE(delivery::HandOffRemote(c, "<a@r.test>"));
  EXPECT_FALSE(dir.exists("mail/one.test/ann/limits.dat"));
  store::SetConfigInt(160, 1);
  c = sender("ann", 0);
  ASSERT_TRUE(delivery::HandOffRemote(c, "<a@r.test>"));
  EXPECT_EQ(std::get<1>(limits("ann")), 1u);

  // Statistics: one sent-out message and its size per queue file.
  store::SetConfigInt(116, 1);
  store::SetConfigInt(41, 1);
  c = sender("ann", 0);
  ASSERT_TRUE(delivery::HandOffRemote(c, "<a@r.test>;<b@s.test>;<c@r.test>"));
  const std::string stat = dir.read("mail/one.test/ann/userstat.dat");
  ASSERT_EQ(stat.size(), store::kUserStatRecordSize);
  platform::Record r(store::kUserStatRecordSize);
  std::memcpy(r.data(), stat.data(), stat.size());
  EXPECT_EQ(r.U32(store::statoff::kSentOut), 1u);
  // With setting 41 on, a and c share one file and b gets another, so the bytes are 2 * 3005 =
  // 6010 while the message counts once. The earlier hand-offs are absent because setting 116 was
  // still off.
  EXPECT_EQ(r.U32(store::statoff::kSentOutBytes), 2u * 3005);
}

// Hand-offs of one sender on many threads count every recipient.
TEST_F(HandOffTest, SenderLimitsCountEveryConcurrentHandOff) {
  AddUser("one.test", "joe", Layout::kPop3);
  platform::Record account(store::kUserRecordSize);
  ASSERT_TRUE(store::FindAccount("joe@one.test", account, true));
  account.SetU16(1026, 5);
  const std::string file = Spool(body);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        delivery::TSMTPConnection c;
        c.MessageFile = file;
        // The size is stated as 2048, whatever the file holds, so two recipients add exactly 4 KB
        // per hand-off and no rounding blurs the sum.
        c.MessageSize = 2048;
        c.Sender = "<joe@one.test>";
        c.SenderIsLocal = true;
        c.SenderAccount = platform::Record(store::kUserRecordSize);
        // Every hand-off fills a record of its own from the shared one, which the threads only
        // read.
        std::memcpy(c.SenderAccount.data(), account.data(), account.size());
        delivery::HandOffRemote(c, "<a@r.test>;<b@r.test>;");
      }
    });
  }
  for (auto& t : threads) t.join();
  platform::Record r(store::kAccountLimitsSize);
  const std::string bytes = dir.read("mail/one.test/joe/limits.dat");
  ASSERT_EQ(bytes.size(), r.size());
  std::memcpy(r.data(), bytes.data(), r.size());
  // 8 threads times 10 hand-offs times 2 recipients make 160, and 160 * 2048 / 1024 makes 320 KB.
  // An update lost between reading and writing limits.dat would leave less.
  EXPECT_EQ(r.U32(8), 8u * 10 * 2);
  EXPECT_EQ(r.U32(12), 8u * 10 * 2 * 2048 / 1024);
  // 80 files also show that threads working within the same fixed second did not take each other's
  // names.
  EXPECT_EQ(Files().size(), 8u * 10) << "both recipients in one file";
}

TEST_F(HandOffTest, DialTriggers) {
  const std::string dial = "HalvoricControl 1290 0 0";
  const std::string wake = "post " + core::GetServiceWindowClass(0) + " 1536 0 0";
  size_t seen = 0;
  // Looks only at commands recorded since the previous call and then moves the mark, so each
  // question covers one hand-off. Skipping a call would let an old dial command answer for a later
  // step.
  auto dialled = [&] {
    const auto commands = fake.Commands();
    const bool any = std::count(commands.begin() + static_cast<long>(seen), commands.end(), dial) > 0;
    seen = commands.size();
    return any;
  };
  auto handOff = [&](const std::string& message) {
    delivery::TSMTPConnection c = Message(message);
    EXPECT_TRUE(delivery::HandOffRemote(c, "<a@r.test>"));
    return dialled();
  };
  auto dialUpMode = [](int mode) {
    store::WriteConfigRecord([&](platform::RecordView r) {
      r.SetU8(3900, mode == 1);
      r.SetU8(3629, mode == 2);
    });
  };
  // The dial text above spells the service name out, so a different name has to stop the test
  // here; otherwise the checks for no dialling would pass without meaning anything.
  ASSERT_EQ(core::GetServiceName(2), "HalvoricControl");
  // Dial-up mode off: never.
  store::SetConfigInt(104, 1);
  // One queued file would reach the threshold of 1, so it is the dial-up mode alone that prevents
  // dialling.
  EXPECT_FALSE(handOff(body));
  // Queue counts: forward and retry folders together.
  dialUpMode(2);
  store::SetConfigInt(104, 4);
  fs::remove_all(dir.file("mail/forward"));
  EXPECT_FALSE(handOff(body)) << "1 file";
  dir.write("mail/forward/retry/old.tmp", "x");
  dir.write("mail/forward/retry/busy.tm$", "x");
  // Two files in the forward folder and old.tmp make 3. busy.tm$ is not counted, or this hand-off
  // would already reach 4.
  EXPECT_FALSE(handOff(body)) << "3 files";
  EXPECT_TRUE(handOff(body)) << "4 files";
  EXPECT_EQ(fake.Commands().front(), wake);

  // dialheader.dat: an exact header line within the header block.
  store::SetConfigInt(104, 0);
  ASSERT_TRUE(platform::WriteFileAtomic(store::ConfigFolder() + "dialheader.dat",
                                        "# lines that make us dial\nX-Dial: Now\n\n"));
  EXPECT_FALSE(handOff(body)) << "setting 112 off";
  store::SetConfigInt(112, 1);
  // Case and trailing blanks do not matter, but the whole line has to match, as the next check
  // shows with a longer value.
  EXPECT_TRUE(handOff("x-dial: now  \r\n" + body));
  EXPECT_FALSE(handOff("X-Dial: Now please\r\n" + body));
  EXPECT_FALSE(handOff("Subject: s\r\n\r\nX-Dial: Now\r\n.\r\n")) << "only the header block";
  EXPECT_TRUE(delivery::DialTrigger("", true));
  // Confirms that the direct call really sent the command, and moves the mark so that it is not
  // taken for the result of a later hand-off.
  EXPECT_TRUE(dialled());
  EXPECT_FALSE(delivery::DialTrigger("", false));
  dialUpMode(1);
  EXPECT_TRUE(handOff("X-Dial: Now\r\n" + body)) << "either dial-up mode";
  EXPECT_FALSE(delivery::MatchesDialHeader(dir.winPath() + "none.tmp"));
  platform::DeleteFile(store::ConfigFolder() + "dialheader.dat");
  EXPECT_FALSE(handOff("X-Dial: Now\r\n" + body));
}

TEST_F(HandOffTest, FailedQueueFilesAnswerFalseAndLeaveNothing) {
  delivery::TSMTPConnection c = Message(body);
  c.MessageFile = dir.winPath() + "spool\\gone.tmp";
  EXPECT_FALSE(delivery::HandOffRemote(c, "<a@r.test>;<b@s.test>"));
  // The missing message file makes the hand-off fail for both recipients, and no partly written
  // queue file may stay behind.
  EXPECT_TRUE(Files().empty());
  // The queue folder cannot be created.
  dir.write("blocker", "x");
  {
    auto& st = store::Config();
    std::unique_lock<std::shared_mutex> l(st.mu);
    st.forwardFolder = dir.winPath() + "blocker\\forward\\";
  }
  c = Message(body);
  EXPECT_FALSE(delivery::HandOffRemote(c, "<a@r.test>"));
}

TEST_F(HandOffTest, SignedCopyIsQueuedAndRemoved) {
  std::vector<std::string> signedNames;
  delivery::Hooks().signDomainKey = [&](const std::string& file, const std::string& selector,
                                        const std::string& domain, bool, const std::string&,
                                        uint8_t, uint8_t, const std::string& key) {
    std::string bytes;
    platform::ReadWholeFile(file, bytes);
    // The hook stands in for the signer: it writes a signed copy beside the message and answers
    // the copy's name. Selector, domain and key go into the added line so that the queue files
    // show which values were passed.
    const std::string out = file + ".tmp";
    platform::WriteFileAtomic(out, "DomainKey-Signature: s=" + selector + "; d=" + domain + "; k=" + key + "\r\n" + bytes);
    signedNames.push_back(out);
    return out;
  };
  const std::string folder = store::ConfigFolder() + "one.test\\";
  ASSERT_TRUE(platform::CreateFolders(folder));
  // The second line supplies the selector and the fifth the key, as the signature expected at the
  // end shows.
  ASSERT_TRUE(platform::WriteFileAtomic(folder + "domainkey.dat", "1\r\nsel\r\n\r\n0\r\nKEY\r\n"));
  const std::string message = "From: <joe@one.test>\r\n" + body;
  // Separate files per domain are needed to see that one signed copy serves two queue files.
  store::SetConfigInt(41, 1);
  delivery::TSMTPConnection c = Message(message);
  ASSERT_TRUE(delivery::HandOffRemote(c, "<a@r.test>;<b@s.test>"));
  EXPECT_TRUE(signedNames.empty()) << "setting 317 off";
  fs::remove_all(dir.file("mail/forward"));
  store::SetConfigInt(317, 1);
  c = Message(message);
  ASSERT_TRUE(delivery::HandOffRemote(c, "<a@r.test>;<b@s.test>"));
  ASSERT_EQ(signedNames.size(), 1u) << "signed once per hand-off";
  EXPECT_FALSE(platform::IsFile(signedNames[0])) << "the signed copy is deleted";
  // The connection must point to the original file again, because the signed copy it used in
  // between is gone.
  EXPECT_EQ(c.MessageFile, dir.winPath() + "spool\\msg.tmp");
  EXPECT_EQ(dir.read("spool/msg.tmp"), message) << "the message file of entry is unchanged";
  const auto files = Files();
  ASSERT_EQ(files.size(), 2u);
  for (const std::string& f : files)
    EXPECT_EQ(f.substr(Envelope(f).size()), "DomainKey-Signature: s=sel; d=one.test; k=KEY\r\n" + message);
}

// Through the driver: remote recipients of a delivery land in queue files.
TEST_F(HandOffTest, DriverHandsRemoteRecipientsOff) {
  AddUser("one.test", "local", Layout::kPop3);
  ASSERT_TRUE(Deliver("<local@one.test>;<far@remote.test>;<near@remote.test>", body,
                      [](delivery::TSMTPConnection& c) {
                        delivery::SetMessageAttribute(c, 1, 0, "success");
                        store::SetConfigInt(41, 1);
                        store::SetConfigInt(421, 5);
                      }));
  const auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Envelope(files[0]),
            "From: <sender@remote.test>\r\nTo: <far@remote.test> NOTIFY=SUCCESS\r\nTo: <near@remote.test>\r\n");
  // The local recipient is stored in its mailbox and does not appear in the queue file.
  EXPECT_EQ(Stored("one.test/local", ".tmp").size(), 1u);
}

// Setting 198: local recipients are delivered locally only when the
// message is listed in externalbypass.dat; else they go to the queue too.
TEST_F(HandOffTest, ExternalBypassListDecidesLocalDelivery) {
  AddUser("one.test", "local", Layout::kPop3);
  delivery::Hooks().checkListFile = [](delivery::TSMTPConnection& c, const std::string& file,
                                       const std::string& address) {
    // The list check answers 0 for a match, while the hook has to answer true for one, hence the
    // comparison.
    return delivery::CheckListFile(c, file, address) == 0;
  };
  store::SetConfigInt(198, 1);
  ASSERT_TRUE(platform::WriteFileAtomic(store::ConfigFolder() + "externalbypass.dat", "s:*@trusted.test\n"));
  ASSERT_TRUE(Deliver("<local@one.test>", body, [](delivery::TSMTPConnection& c) { c.Sender = "<a@trusted.test>"; }));
  EXPECT_EQ(Stored("one.test/local", ".tmp").size(), 1u);
  EXPECT_TRUE(Files().empty());
  // Deliver's default sender is at remote.test, which the list does not cover, so the same local
  // address now goes to the queue.
  ASSERT_TRUE(Deliver("<local@one.test>", body));
  EXPECT_EQ(Stored("one.test/local", ".tmp").size(), 1u) << "not listed: not stored";
  const auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Envelope(files[0]), "From: <sender@remote.test>\r\nTo: <local@one.test>\r\n");
}

}  // namespace
