// Writers of files that several processes and threads share, each run by
// two writers side by side many times, once as two processes (fork) and
// once as two threads of one process: the queue's file names, the quota
// warning flag, the hash-test counter, the instant-message queue, the user
// statistics with their year roll-over, and the spam.dat and calendar.dat
// saves. Nothing may be lost or counted twice. Also the lock the reset of
// login.dat waits for, and the leftovers of killed writers that the next
// delivery into a folder sweeps away.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "antispam/spamcheck.h"
#include "antispam/spamsettings.h"
#include "core/dateformat.h"
#include "core/services.h"
#include "core/fileops.h"
#include "core/strings.h"
#include "delivery/handoff.h"
#include "delivery/hooks.h"
#include "delivery/listserver.h"
#include "delivery/mailinglist.h"
#include "delivery/tests/fixture.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "store/calendar.h"
#include "store/config.h"
#include "store/imstore.h"
#include "store/mailboxrecords.h"
#include "store/setting_numbers.h"
#include "store/userstats.h"
#include "testsupport/child.h"
#include "testsupport/fakeservice.h"

namespace {

using namespace deliverytest;
using delivery::TSMTPConnection;

constexpr int64_t kNow = 1797000000;  // 2026-12-10, 12:40 UTC

// Property numbers of the mailbox limit.
constexpr int kLimitSwitch = 39;
constexpr int kMailboxLimit = 40;

enum class Mode { kProcesses, kThreads };

class SharedWriters;

// One shared file's writers. Each round the two writers start together
// and run `each` operations; an operation answers false when it reported a
// failure. `prepare` runs before each round, `checkRound` after it, `check`
// after the last.
struct Writer {
  const char* name;
  int rounds;
  int each;
  bool threads;  // also as two threads (false: the held copy is one per process)
  std::function<void(SharedWriters&, int round)> prepare;
  std::function<bool(SharedWriters&, int who, int i)> op;
  std::function<void(SharedWriters&, int round)> checkRound;
  std::function<void(SharedWriters&)> check;
};

class SharedWriters : public ::testing::Test, public DeliveryFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(false));
    {
      auto& st = store::Config();
      std::unique_lock<std::shared_mutex> l(st.mu);
      st.forwardFolder = dir.winPath() + "mail\\forward\\";
      st.retryFolder = dir.winPath() + "mail\\forward\\retry\\";
    }
    delivery::Hooks().handOffRemote = delivery::HandOffRemote;
    core::UpdateServiceSettings([&](core::ServiceSettings& s) {
      s.runFolder = fake.runFolder();
      s.manager = scm;
    });
    fake.AddWindow(core::GetServiceWindowClass(0));
    platform::SetFixedUnixTime(kNow);
  }
  void TearDown() override { TearDownInstallation(); }

 public:
  // Runs the writers of `w` side by side; failures reported by operations
  // are counted.
  void Run(const Writer& w, Mode mode) {
    for (int round = 0; round < w.rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      if (w.prepare) {
        ASSERT_NO_FATAL_FAILURE(w.prepare(*this, round));
      }
      int failed = 0;
      if (mode == Mode::kThreads) {
        std::latch start(2);
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int who = 0; who < 2; ++who)
          threads.emplace_back([&, who] {
            start.arrive_and_wait();
            for (int i = 0; i < w.each; ++i)
              if (!w.op(*this, who, i)) ++bad;
          });
        for (auto& t : threads) t.join();
        failed = bad.load();
      } else {
        const std::vector<int> codes = testsupport::RunTogether(2, [&](int who) {
          int bad = 0;
          for (int i = 0; i < w.each; ++i)
            if (!w.op(*this, who, i)) ++bad;
          return bad;
        });
        for (int code : codes) {
          ASSERT_TRUE(code >= 0 && code < 128) << "writer ended by signal " << code - 128;
          failed += code;
        }
      }
      EXPECT_EQ(failed, 0) << "operations that reported a failure";
      if (w.checkRound) {
        ASSERT_NO_FATAL_FAILURE(w.checkRound(*this, round));
      }
    }
    if (w.check) w.check(*this);
  }

  // The names of the regular files of a folder below the temp folder.
  std::vector<std::string> Names(const std::string& rel) {
    std::vector<std::string> out;
    if (!fs::is_directory(dir.file(rel))) return out;
    for (const auto& e : fs::directory_iterator(dir.file(rel)))
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    return out;
  }
  static bool EndsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
  }
  platform::Record Account(const std::string& address) {
    platform::Record r(store::kUserRecordSize);
    EXPECT_TRUE(store::FindAccount(address, r, true)) << address;
    return r;
  }
  static double Day(int y, int m, int d) { return std::floor(platform::EncodeDate(y, m, d)); }

  testsupport::FakeService fake;
  std::shared_ptr<testsupport::FakeServiceManager> scm =
      std::make_shared<testsupport::FakeServiceManager>(&fake);
};

// ---- the writers ----

constexpr const char* kWarningSubject = "Subject: Warning: mailbox close to quota";

std::vector<Writer> Writers() {
  std::vector<Writer> w;

  // Queue files named in the same second by two processes: each hand-off
  // gets a file of its own, none replaced.
  w.push_back({"QueueFiles", 1, 150, true,
               [](SharedWriters& t, int) {
                 for (int who = 0; who < 2; ++who)
                   t.Spool("Subject: q\r\n\r\nbody " + std::to_string(who) + "\r\n.\r\n",
                           "q" + std::to_string(who) + ".tmp");
               },
               [](SharedWriters& t, int who, int i) {
                 TSMTPConnection c;
                 c.MessageFile = t.dir.winPath() + "spool\\q" + std::to_string(who) + ".tmp";
                 c.MessageSize = 30;
                 c.Sender = "<joe@one.test>";
                 return delivery::HandOffRemote(
                     c, "<w" + std::to_string(who) + "n" + std::to_string(i) + "@r.test>");
               },
               nullptr,
               [](SharedWriters& t) {
                 std::multiset<std::string> to;
                 for (const std::string& n : t.Names("mail/forward")) {
                   EXPECT_TRUE(SharedWriters::EndsWith(n, ".tmp")) << n << " left behind";
                   const std::string file = t.dir.read("mail/forward/" + n);
                   const size_t at = file.find("To: ");
                   to.insert(file.substr(at + 4, file.find('\r', at) - at - 4));
                 }
                 EXPECT_EQ(to.size(), 300u);
                 EXPECT_EQ(std::set<std::string>(to.begin(), to.end()).size(), to.size());
               }});

  // Two deliveries cross the quota warning level at once: one warning per
  // crossing, however the warning's own delivery interleaves.
  w.push_back({"QuotaWarnings", 15, 1, true,
               [](SharedWriters& t, int round) {
                 if (round == 0) {
                   store::SetConfigInt(store::setting::kQuotaCheckByte, 90);
                   platform::Record r(store::kUserRecordSize);
                   r.SetText(store::useroff::kAliasList, 255, "box");
                   r.SetText(store::useroff::kMailboxName, 127, "box");
                   r.SetText(store::useroff::kMailboxPath, 127, "one.test\\box\\");
                   r.SetU8(store::FindUserField(kLimitSwitch)->field.offset, 1);
                   r.SetU32(store::FindUserField(kMailboxLimit)->field.offset, 100);
                   int32_t index = -1;
                   ASSERT_TRUE(store::WriteAccount("one.test", r, index, "test"));
                   for (int who = 0; who < 2; ++who)
                     t.Spool("Subject: s\r\n\r\n" + std::string(1100, 'm') + "\r\n.\r\n",
                             "m" + std::to_string(who) + ".tmp");
                 }
                 // 89 kB: one more message crosses 90 %.
                 fs::remove_all(t.dir.file("mail/one.test/box"));
                 fs::create_directories(t.dir.file("mail/one.test/box"));
                 t.dir.write("mail/one.test/box/old.tmp", std::string(89 * 1024, 'o'));
                 t.dir.write("mail/one.test/box/flags.dat", "0\r\n");
               },
               [](SharedWriters& t, int who, int) {
                 TSMTPConnection c;
                 c.MessageFile = t.dir.winPath() + "spool\\m" + std::to_string(who) + ".tmp";
                 c.MessageSize = 1120;  // with the message, 90 %
                 c.Sender = "<far@remote.test>";
                 delivery::SetContextRecipients(c, "<box@one.test>");
                 return delivery::DeliverMessage(c, false);
               },
               [](SharedWriters& t, int) {
                 int warnings = 0, messages = 0;
                 for (const std::string& n : t.Names("mail/one.test/box")) {
                   if (!SharedWriters::EndsWith(n, ".tmp") || n == "old.tmp") continue;
                   const std::string m = t.dir.read("mail/one.test/box/" + n);
                   if (m.find(kWarningSubject) != std::string::npos) ++warnings;
                   else ++messages;
                 }
                 EXPECT_EQ(messages, 2);
                 EXPECT_EQ(warnings, 1);
               },
               nullptr});

  // The hash test's counter: every sighting counts once.
  w.push_back({"HashCounts", 1, 300, true,
               [](SharedWriters& t, int) {
                 fs::create_directories(t.dir.file("spam"));
                 antispam::SetSpamFolder(t.dir.winPath() + "spam\\");
                 antispam::UpdateSpamSettings([](antispam::SpamSettings& s) {
                   s.SpamHashThreshold = 1000000;
                   s.SpamHashThresholdExpire = 60;
                 });
                 for (int who = 0; who < 2; ++who)
                   t.Spool("From: ann@remote.test\r\nSubject: same\r\n\r\nbody\r\n.\r\n",
                           "h" + std::to_string(who) + ".tmp");
               },
               [](SharedWriters& t, int who, int) {
                 TSMTPConnection c;
                 c.MessageFile = t.dir.winPath() + "spool\\h" + std::to_string(who) + ".tmp";
                 delivery::SetContextRecipients(c, "<a@one.test>");
                 return !antispam::CheckMessageHash(c);
               },
               nullptr,
               [](SharedWriters& t) {
                 const std::vector<std::string> files = t.Names("spam/hash");
                 std::string count;
                 for (const std::string& n : files)
                   if (n.size() == 32) count = core::ExtractField(t.dir.read("spam/hash/" + n), 0, '\r');
                 EXPECT_EQ(count, "600");
               }});

  // The instant-message queue: whole elements, each once.
  w.push_back({"InstantMessageQueue", 1, 300, true,
               [](SharedWriters& t, int) {
                 ASSERT_NO_FATAL_FAILURE(t.AddUser("one.test", "im", Layout::kPop3));
                 fs::create_directories(t.dir.file("mail/one.test/im/~im"));
                 t.dir.write("mail/one.test/im/~im/last.dat", "0\r\n");
               },
               [](SharedWriters&, int who, int i) {
                 return store::StoreIMOfflineMessage(
                     "w" + std::to_string(who) + "@b.test", "im@one.test", "",
                     "m" + std::to_string(who) + "-" + std::to_string(i) + std::string(i % 50 * 40, '&'),
                     "chat", "", "", {});
               },
               nullptr,
               [](SharedWriters& t) {
                 std::string queue;
                 ASSERT_TRUE(store::ReadIMOfflineQueue(
                     t.dir.winPath() + "mail\\one.test\\im\\~im\\pending.dat", queue));
                 EXPECT_EQ(queue.size(), t.dir.read("mail/one.test/im/~im/pending.dat").size());
                 std::set<std::string> bodies;
                 size_t elements = 0;
                 for (size_t at = queue.find("<body>"); at != std::string::npos;
                      at = queue.find("<body>", at + 1)) {
                   ++elements;
                   bodies.insert(queue.substr(at + 6, queue.find_first_of("&<", at + 6) - at - 6));
                 }
                 EXPECT_EQ(elements, 600u);
                 EXPECT_EQ(bodies.size(), 600u);
               }});

  // The user statistics, the first additions of the year rolling last
  // year's days over: each day moved once, each message counted once.
  w.push_back({"UserStatistics", 1, 200, true,
               [](SharedWriters& t, int) {
                 ASSERT_NO_FATAL_FAILURE(t.AddUser("one.test", "st", Layout::kPop3));
                 std::string last;
                 for (int d = 1; d <= 30; ++d) {
                   platform::Record rec(store::kUserStatRecordSize);
                   rec.SetF64(store::statoff::kDay, SharedWriters::Day(2025, 11, d));
                   rec.SetU32(store::statoff::kReceived, 10);
                   last += rec.ToBytes();
                 }
                 fs::create_directories(t.dir.file("mail/one.test/st"));
                 t.dir.write("mail/one.test/st/userstat.dat", last);
               },
               [](SharedWriters& t, int, int) {
                 const platform::Record account = t.Account("st@one.test");
                 platform::Record inc(store::kUserStatRecordSize);
                 inc.SetU32(store::statoff::kReceived, 1);
                 store::AddUserStatistics(account, inc);
                 return true;
               },
               nullptr,
               [](SharedWriters& t) {
                 auto sum = [&](const std::string& rel, size_t& records) {
                   const std::string data = t.dir.read(rel);
                   EXPECT_EQ(data.size() % store::kUserStatRecordSize, 0u) << rel;
                   records = data.size() / store::kUserStatRecordSize;
                   uint64_t total = 0;
                   for (size_t off = 0; off + store::kUserStatRecordSize <= data.size();
                        off += store::kUserStatRecordSize)
                     total += platform::RecordView(const_cast<char*>(data.data()) + off,
                                                   store::kUserStatRecordSize)
                                  .U32(store::statoff::kReceived);
                   return total;
                 };
                 size_t records = 0;
                 EXPECT_EQ(sum("mail/one.test/st/~stat/2025.dat", records), 300u);
                 EXPECT_EQ(records, 30u);
                 EXPECT_EQ(sum("mail/one.test/st/userstat.dat", records), 400u);
                 EXPECT_EQ(records, 1u);
               }});

  // spam.dat saved by two writers, each changing a key of its own: each
  // save keeps the other's latest value.
  w.push_back({"SpamSettingsSaves", 1, 60, true,
               [](SharedWriters& t, int) {
                 fs::create_directories(t.dir.file("spam"));
                 ASSERT_TRUE(antispam::LoadOrSaveSpamSettings(t.dir.winPath() + "spam\\spam.dat", 1));
               },
               [](SharedWriters& t, int who, int i) {
                 antispam::UpdateSpamSettings([&](antispam::SpamSettings& s) {
                   (who == 0 ? s.SpamHashThreshold : s.SpamHashExpire) = 1000 + i;
                 });
                 return antispam::LoadOrSaveSpamSettings(t.dir.winPath() + "spam\\spam.dat", 1);
               },
               nullptr,
               [](SharedWriters& t) {
                 const std::string file = t.dir.read("spam/spam.dat");
                 EXPECT_NE(file.find("\r\nSpamHashThreshold=1059\r\n"), std::string::npos);
                 EXPECT_NE(file.find("\r\nSpamHashExpire=1059\r\n"), std::string::npos);
               }});

  // calendar.dat likewise (the held settings are read, changed and set
  // whole, one copy per process: two processes only).
  w.push_back({"CalendarSaves", 1, 60, false,
               [](SharedWriters& t, int) {
                 fs::create_directories(t.dir.file("calendar"));
                 store::SaveCalendarSettings(t.dir.winPath() + "calendar\\calendar.dat");
               },
               [](SharedWriters& t, int who, int i) {
                 store::CalendarSettings s = store::GetCalendarSettings();
                 (who == 0 ? s.CalendarSender : s.CalendarFrom) = "w" + std::to_string(i);
                 store::SetCalendarSettings(s);
                 store::SaveCalendarSettings(t.dir.winPath() + "calendar\\calendar.dat");
                 return true;
               },
               nullptr,
               [](SharedWriters& t) {
                 store::LoadCalendarSettings(t.dir.winPath() + "calendar\\calendar.dat");
                 EXPECT_EQ(store::GetCalendarSettings().CalendarSender, "w59");
                 EXPECT_EQ(store::GetCalendarSettings().CalendarFrom, "w59");
               }});
  return w;
}

// The list writers (below) beside these.
std::vector<Writer> ListWriters();
std::vector<Writer> AllWriters() {
  std::vector<Writer> all = Writers(), lists = ListWriters();
  all.insert(all.end(), lists.begin(), lists.end());
  return all;
}

// Every writer as two processes; those whose held copy is not one per
// process also as two threads.
std::vector<std::tuple<std::string, Mode>> SideBySideRuns() {
  std::vector<std::tuple<std::string, Mode>> runs;
  for (const Writer& w : AllWriters()) {
    runs.emplace_back(w.name, Mode::kProcesses);
    if (w.threads) runs.emplace_back(w.name, Mode::kThreads);
  }
  return runs;
}

class SideBySide : public SharedWriters,
                   public ::testing::WithParamInterface<std::tuple<std::string, Mode>> {};

TEST_P(SideBySide, NothingLostNothingTwice) {
  const auto& [name, mode] = GetParam();
  for (const Writer& w : AllWriters()) {
    if (name != w.name) continue;
    Run(w, mode);
    return;
  }
  FAIL() << "no writer " << name;
}

INSTANTIATE_TEST_SUITE_P(
    Writers, SideBySide, ::testing::ValuesIn(SideBySideRuns()),
    [](const auto& info) {
      return std::get<0>(info.param) +
             (std::get<1>(info.param) == Mode::kThreads ? "_TwoThreads" : "_TwoProcesses");
    });

// ---- login.dat ----

// A good login's reset of login.dat waits for the file's lock, so a
// failure another process is counting is never cut in half.
TEST_F(SharedWriters, LoginResetWaitsForTheFileLock) {
  store::SetConfigInt(store::setting::kLoginLockoutFailures, 3);
  ASSERT_NO_FATAL_FAILURE(AddUser("one.test", "lo", Layout::kPop3));
  const platform::Record account = Account("lo@one.test");
  fs::create_directories(dir.file("mail/one.test/lo"));
  const std::string path = dir.winPath() + "mail\\one.test\\lo\\login.dat";
  // The lock held by another thread of this process, then by another
  // process, for 300 ms.
  for (const bool otherProcess : {false, true}) {
    SCOPED_TRACE(otherProcess ? "another process" : "another thread");
    EXPECT_FALSE(store::CheckLoginFailures(account, false, true));
    ASSERT_TRUE(dir.exists("mail/one.test/lo/login.dat"));
    // The holder says when it holds the lock, and whether login.dat was
    // still there when it let go.
    int held[2], seen[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(seen), 0);
    pid_t child = -1;
    std::thread holder;
    auto hold = [&] {
      platform::FileLock lock(path, platform::LockMode::Exclusive);
      if (write(held[1], "h", 1) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const char there = platform::IsFile(path) ? 'y' : 'n';
      if (write(seen[1], &there, 1) != 1) return;
    };
    if (otherProcess) {
      child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        hold();
        _exit(0);
      }
    } else {
      holder = std::thread(hold);
    }
    char c;
    EXPECT_EQ(read(held[0], &c, 1), 1);
    store::CheckLoginFailures(account, false, false);
    EXPECT_EQ(read(seen[0], &c, 1), 1);
    EXPECT_EQ(c, 'y') << "the reset did not wait for the lock";
    EXPECT_FALSE(dir.exists("mail/one.test/lo/login.dat"));
    if (holder.joinable()) holder.join();
    if (child > 0) waitpid(child, nullptr, 0);
    for (int fd : {held[0], held[1], seen[0], seen[1]}) close(fd);
  }
}

// ---- leftovers of killed writers ----

// The next delivery into a mailbox, and the next hand-off into the queue,
// remove what killed writers left there once it is old enough not to be a
// write in progress; messages and young working files stay.
TEST_F(SharedWriters, DeliverySweepsStaleLeftovers) {
  ASSERT_NO_FATAL_FAILURE(AddUser("one.test", "sw", Layout::kPop3));
  const std::string spool = Spool("Subject: x\r\n\r\nbody\r\n.\r\n");
  struct Folder {
    std::string rel;
    std::function<void()> use;
  } folders[] = {
      {"mail/one.test/sw",
       [&] {
         TSMTPConnection c = Context(spool);
         delivery::SetContextRecipients(c, "<sw@one.test>");
         ASSERT_TRUE(delivery::DeliverMessage(c, false));
       }},
      {"mail/forward",
       [&] {
         TSMTPConnection c = Context(spool);
         ASSERT_TRUE(delivery::HandOffRemote(c, "<far@r.test>"));
       }},
  };
  const std::vector<std::string> leftovers = {"~deliver-77-78-1.part", "~claim77-3.part",
                                              "20261210124000" "0001.tm$", ".flags.dat.~Ab12Cd"};
  // The same kinds of names, written just now: another process's writes in
  // progress.
  const std::vector<std::string> young = {"~deliver-77-78-2.part", "~claim77-4.part",
                                          "20261210124000" "0002.tm$", ".notes.txt.~Zz99Yy"};
  const std::vector<std::string> kept = {"20261209000000" "0001.tmp", "notes.txt"};
  for (const Folder& f : folders) {
    SCOPED_TRACE(f.rel);
    fs::create_directories(dir.file(f.rel));
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    for (const std::string& n : leftovers) {
      dir.write(f.rel + "/" + n, "left");
      fs::last_write_time(dir.file(f.rel + "/" + n), old);
    }
    for (const std::string& n : young) dir.write(f.rel + "/" + n, "in progress");
    for (const std::string& n : kept) {
      dir.write(f.rel + "/" + n, "message");
      fs::last_write_time(dir.file(f.rel + "/" + n), old);
    }
    ASSERT_NO_FATAL_FAILURE(f.use());
    const std::vector<std::string> names = Names(f.rel);
    const std::set<std::string> now(names.begin(), names.end());
    for (const std::string& n : leftovers) EXPECT_EQ(now.count(n), 0u) << n;
    for (const std::string& n : young) EXPECT_EQ(now.count(n), 1u) << n;
    for (const std::string& n : kept) EXPECT_EQ(now.count(n), 1u) << n;
  }
}

// ---- saves of the keys one process changed, from two of its threads ----

namespace changedkeys {

// A settings file whose saves write only the keys their process changed:
// writer 0 changes one key, writer 1 another (both held in this process).
struct Saver {
  const char* name;
  const char* file;  // below the temp folder
  std::function<void(int who, int value)> change;
  std::function<void(const std::string& path)> save;
  std::function<std::string(int who)> held;  // the held value's text
  const char* keys[2];                       // in the file
};

std::string Numbered(int value) { return std::to_string(1000 + value); }

const std::vector<Saver>& Savers() {
  static const std::vector<Saver> savers = {
      {"SpamDat", "spam/spam.dat",
       [](int who, int value) {
         antispam::UpdateSpamSettings([&](antispam::SpamSettings& s) {
           (who == 0 ? s.SpamHashThreshold : s.SpamHashExpire) = 1000 + value;
         });
       },
       [](const std::string& path) { ASSERT_TRUE(antispam::LoadOrSaveSpamSettings(path, 1)); },
       [](int who) {
         const antispam::SpamSettings s = antispam::GetSpamSettings();
         return std::to_string(who == 0 ? s.SpamHashThreshold : s.SpamHashExpire);
       },
       {"SpamHashThreshold", "SpamHashExpire"}},
      {"CalendarDat", "calendar/calendar.dat",
       [](int who, int value) {
         store::CalendarSettings s = store::GetCalendarSettings();
         (who == 0 ? s.CalendarSender : s.CalendarFrom) = Numbered(value);
         store::SetCalendarSettings(s);
       },
       [](const std::string& path) { store::SaveCalendarSettings(path); },
       [](int who) {
         const store::CalendarSettings s = store::GetCalendarSettings();
         return who == 0 ? s.CalendarSender : s.CalendarFrom;
       },
       {"CalendarSender", "CalendarFrom"}},
  };
  return savers;
}

class ChangedKeySaves : public SharedWriters, public ::testing::WithParamInterface<size_t> {
 protected:
  void SetUp() override {
    SharedWriters::SetUp();
    fs::create_directories(dir.file(FolderOf(saver().file)));
    path = dir.winPath() + saver().file;
    std::replace(path.begin(), path.end(), '/', '\\');
    ASSERT_NO_FATAL_FAILURE(saver().save(path));
  }
  void TearDown() override {
    if (other.joinable()) other.join();
    core::SettingsSaveStepHooks() = {};
    SharedWriters::TearDown();
  }
  static std::string FolderOf(const std::string& rel) { return rel.substr(0, rel.rfind('/')); }
  const Saver& saver() const { return Savers()[GetParam()]; }
  // The value of writer `who`'s key in the file.
  std::string InFile(int who) {
    const std::string text = "\r\n" + dir.read(saver().file);
    const std::string key = std::string("\r\n") + saver().keys[who] + "=";
    const size_t at = text.find(key);
    if (at == std::string::npos) return "<none>";
    const size_t from = at + key.size();
    return text.substr(from, text.find('\r', from) - from);
  }

  std::string path;
  std::thread other;  // the other thread's save, when it had to wait
  std::atomic<bool> paused{false};
};

// A save paused after taking its keys while another thread changes its key
// again and saves: that newer save is never followed by the paused one's
// older values. (The other save runs to its end while nothing stops it;
// while the paused save holds the file's lock it waits for it.)
TEST_P(ChangedKeySaves, AnOlderSaveNeverLandsLast) {
  const Saver& s = saver();
  s.change(1, 2);  // the other thread's change, not saved yet
  s.change(0, 1);
  core::SettingsSaveStepHooks().keysTaken = [&](std::string_view) {
    if (paused.exchange(true)) return;
    auto newer = [&] {
      s.change(1, 3);
      s.save(path);
    };
    if (testsupport::FileLockFree(path)) {
      std::thread t(newer);
      t.join();
    } else {
      other = std::thread(newer);
    }
  };
  s.save(path);
  if (other.joinable()) other.join();
  core::SettingsSaveStepHooks() = {};
  EXPECT_TRUE(paused.load());
  EXPECT_EQ(InFile(0), Numbered(1));
  EXPECT_EQ(InFile(1), Numbered(3)) << "an older save was written after a newer one";
  EXPECT_EQ(s.held(1), Numbered(3));
}

// Another thread changes its key while a save writes (not a key that save
// changed): the change is this process's still, and the next save writes
// it.
TEST_P(ChangedKeySaves, AChangeMadeDuringASaveIsSavedNext) {
  const Saver& s = saver();
  s.change(0, 1);
  core::SettingsSaveStepHooks().fileWritten = [&](std::string_view) {
    if (paused.exchange(true)) return;
    std::thread t([&] { s.change(1, 3); });
    t.join();
  };
  s.save(path);
  core::SettingsSaveStepHooks() = {};
  std::thread t([&] { s.save(path); });
  t.join();
  EXPECT_TRUE(paused.load());
  EXPECT_EQ(InFile(0), Numbered(1));
  EXPECT_EQ(InFile(1), Numbered(3)) << "a change made during a save was taken as saved";
  EXPECT_EQ(s.held(1), Numbered(3));
}

INSTANTIATE_TEST_SUITE_P(Savers, ChangedKeySaves, ::testing::Range<size_t>(0, Savers().size()),
                         [](const auto& info) {
                           return std::string(Savers()[info.param].name) + "_TwoThreads";
                         });

}  // namespace changedkeys

}  // namespace

// ---- the list writers ----

// The list server's member file (joins, confirmed joins, leaves and mode
// changes), a digest list's day files and the release of a held message,
// each written by two writers at once.

namespace {

using deliverytest::Field;

// The list server ls@one.test (quiet: no reports) serving team@one.test,
// whose members are config\team.txt; `list` adds settings of the list.
void ListAccounts(SharedWriters& t, const std::vector<Field>& list,
                  const std::vector<std::pair<size_t, uint8_t>>& listBytes = {}) {
  delivery::WireListServer();
  delivery::WireMailingLists();
  ASSERT_NO_FATAL_FAILURE(t.ListAccount(
      "ls", {{134, "", 1}, {135, "", 1}, {125, "", 1}, {112, "owner@one.test", 0}}, true));
  ASSERT_NO_FATAL_FAILURE(t.TeamList(list, listBytes));
  t.dir.write("config/team.txt", "");
}

// Delivers a message from `sender` to `to`, from a spool file of the
// writer's own, and waits for the list fan-outs it started.
bool Mail(SharedWriters& t, int who, const std::string& to, const std::string& sender,
          const std::string& subject, const std::string& body = "") {
  const std::string bytes = "From: " + sender + "\r\nTo: " + to + "\r\nSubject: " + subject + "\r\n\r\n" +
                            body + "\r\n.\r\n";
  TSMTPConnection c;
  c.MessageFile = t.Spool(bytes, "list" + std::to_string(who) + ".tmp");
  c.MessageSize = static_cast<int64_t>(bytes.size());
  c.Sender = "<" + sender + ">";
  delivery::SetContextRecipients(c, "<" + to + ">");
  const bool ok = delivery::DeliverMessage(c, false);
  return delivery::WaitForListFanOuts(60000) && ok;
}

// The member lines of team.txt by address (lower case), with how often
// each is there.
std::map<std::string, std::vector<std::string>> MemberLines(SharedWriters& t) {
  std::map<std::string, std::vector<std::string>> out;
  const std::string text = t.dir.read("config/team.txt");
  for (std::string_view line : core::SplitLines(text)) {
    const std::string l(line.substr(0, line.find('\r')));
    if (!l.empty()) out[l.substr(0, l.find(';'))].push_back(l);
  }
  return out;
}

// 100 members, each with one line.
void ExpectHundredMembersOnce(SharedWriters& t) {
  const auto lines = MemberLines(t);
  EXPECT_EQ(lines.size(), 100u);
  for (const auto& [address, each] : lines) EXPECT_EQ(each.size(), 1u) << address;
}

// A pending join request of config\ls.cfl, confirmed by the member.
std::string PendingJoin(const std::string& member, const std::string& token) {
  platform::Record rec(delivery::kPendingRecordSize);
  rec.SetText(0, 127, member);
  rec.SetText(128, 127, token);
  rec.SetText(256, 255, "team@one.test");
  rec.SetF64(512, platform::Now());
  rec.SetU8(521, 1);  // the member itself replies
  return rec.ToBytes();
}
std::string Token(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032x", 0x5eed0000 + i);
  return buf;
}

// The messages (".tmp") of a folder below the temp folder.
std::vector<std::string> Messages(SharedWriters& t, const std::string& rel) {
  std::vector<std::string> out;
  for (const std::string& n : t.Names(rel))
    if (SharedWriters::EndsWith(n, ".tmp")) out.push_back(n);
  return out;
}

std::vector<Writer> ListWriters() {
  std::vector<Writer> w;

  // The same 100 addresses join from two writers at once: each address
  // joins once.
  w.push_back({"ListServerJoins", 1, 100, true,
               [](SharedWriters& t, int) { ASSERT_NO_FATAL_FAILURE(ListAccounts(t, {})); },
               [](SharedWriters& t, int who, int i) {
                 return Mail(t, who, "ls@one.test", "m" + std::to_string(i) + "@remote.test", "c",
                             "JOIN team");
               },
               nullptr,
               ExpectHundredMembersOnce});

  // One writer confirms pending joins while the other joins the same
  // addresses directly: each address once, whichever comes first.
  w.push_back({"ListServerConfirmedJoins", 1, 100, true,
               [](SharedWriters& t, int) {
                 ASSERT_NO_FATAL_FAILURE(ListAccounts(t, {}));
                 std::string pending;
                 for (int i = 0; i < 100; ++i)
                   pending += PendingJoin("m" + std::to_string(i) + "@remote.test", Token(i));
                 t.dir.write("config/ls.cfl", pending);
               },
               [](SharedWriters& t, int who, int i) {
                 const std::string member = "m" + std::to_string(i) + "@remote.test";
                 return who == 0 ? Mail(t, who, "ls@one.test", member, "Re: [" + Token(i) + "]")
                                 : Mail(t, who, "ls@one.test", member, "c", "JOIN team");
               },
               nullptr,
               ExpectHundredMembersOnce});

  // Joins beside leaves and mode changes of other members: each change
  // kept.
  w.push_back({"ListServerLeavesAndModes", 1, 100, true,
               [](SharedWriters& t, int) {
                 ASSERT_NO_FATAL_FAILURE(ListAccounts(t, {}));
                 std::string members;
                 for (int i = 0; i < 100; ++i) members += "b" + std::to_string(i) + "@remote.test;1\r\n";
                 t.dir.write("config/team.txt", members);
               },
               [](SharedWriters& t, int who, int i) {
                 if (who == 0) return Mail(t, who, "ls@one.test", "a" + std::to_string(i) + "@remote.test", "c", "JOIN team");
                 return Mail(t, who, "ls@one.test", "b" + std::to_string(i) + "@remote.test", "c",
                             i % 2 ? "DIGEST team" : "LEAVE team");
               },
               nullptr,
               [](SharedWriters& t) {
                 const auto lines = MemberLines(t);
                 EXPECT_EQ(lines.size(), 150u);
                 for (int i = 0; i < 100; ++i) {
                   const std::string a = "a" + std::to_string(i) + "@remote.test";
                   const std::string b = "b" + std::to_string(i) + "@remote.test";
                   EXPECT_EQ(lines.count(a) ? lines.at(a).size() : 0u, 1u) << a;
                   if (i % 2 == 0) EXPECT_EQ(lines.count(b), 0u) << b;
                   else EXPECT_EQ(lines.count(b) ? lines.at(b) : std::vector<std::string>{},
                                  std::vector<std::string>{b + ";5"});
                 }
               }});

  // Posts to a digest list from two writers: the index and the texts hold
  // the same messages, numbered in order.
  w.push_back({"DigestAppends", 1, 40, true,
               [](SharedWriters& t, int) { ASSERT_NO_FATAL_FAILURE(ListAccounts(t, {{114, "", 1}})); },
               [](SharedWriters& t, int who, int i) {
                 const std::string s = "w" + std::to_string(who) + "-" + std::to_string(i);
                 return Mail(t, who, "team@one.test", "p@remote.test", s, "text of " + s);
               },
               nullptr,
               [](SharedWriters& t) {
                 const std::string folder =
                     "mail/one.test/team/" + core::FormatDateTime("yyyymmdd", platform::Now());
                 std::vector<std::string> index;
                 const std::string lines = t.dir.read(folder + ".lst");
                 for (std::string_view l : core::SplitLines(lines))
                   if (!l.empty()) index.emplace_back(l.substr(0, l.find(" [")));
                 const std::string texts = t.dir.read(folder + ".tmp");
                 ASSERT_EQ(index.size(), 80u);
                 EXPECT_EQ(std::set<std::string>(index.begin(), index.end()).size(), 80u);
                 size_t at = 0;
                 for (size_t k = 1; k <= index.size(); ++k) {
                   const std::string head = "\r\nMessage " + std::to_string(k) + "\r\n";
                   at = texts.find(head, at);
                   ASSERT_NE(at, std::string::npos) << head;
                   const size_t subject = texts.find("\r\nSubject: ", at);
                   EXPECT_EQ(texts.substr(subject + 11, texts.find('\r', subject + 11) - subject - 11),
                             index[k - 1]);
                   EXPECT_NE(texts.find("text of " + index[k - 1], subject), std::string::npos);
                 }
                 EXPECT_EQ(texts.find("\r\nMessage 81\r\n"), std::string::npos);
               }});

  // A held message released by two writers at once: every member gets it
  // once, and it leaves the list folder.
  auto held = std::make_shared<std::string>();  // the name of the round's held message
  w.push_back({"HeldReleases", 15, 1, true,
               [held](SharedWriters& t, int round) {
                 if (round == 0) {
                   ASSERT_NO_FATAL_FAILURE(ListAccounts(
                       t, {{122, "", 2}, {123, "pw", 0}, {112, "owner@one.test", 0}}, {{2460, 1}}));
                   for (const char* user : {"bob", "owner", "carl", "dave"})
                     ASSERT_NO_FATAL_FAILURE(t.AddUser("one.test", user, Layout::kPop3));
                   t.dir.write("config/team.txt", "carl@one.test\r\ndave@one.test\r\n");
                 }
                 for (const char* user : {"carl", "dave", "owner"}) fs::remove_all(t.dir.file("mail/one.test/" + std::string(user)));
                 ASSERT_TRUE(Mail(t, 0, "team@one.test", "bob@one.test", "Plans", "held " + std::to_string(round)));
                 ASSERT_EQ(Messages(t, "mail/one.test/team").size(), 1u);
                 *held = Messages(t, "mail/one.test/team")[0];
               },
               [held](SharedWriters& t, int who, int) {
                 return Mail(t, who, "team@one.test", "owner@one.test", "pw Re: $$Msg-Id:" + *held + "$$Plans", "ok");
               },
               [](SharedWriters& t, int round) {
                 EXPECT_TRUE(Messages(t, "mail/one.test/team").empty());
                 for (const char* user : {"carl", "dave"}) {
                   const std::vector<std::string> got = Messages(t, "mail/one.test/" + std::string(user));
                   ASSERT_EQ(got.size(), 1u) << user;
                   EXPECT_NE(t.dir.read("mail/one.test/" + std::string(user) + "/" + got[0]).find("held " + std::to_string(round)),
                             std::string::npos);
                 }
               },
               nullptr});
  return w;
}

}  // namespace
