// The instant-message offline queue on a real installation folder: the
// element's exact form under a fixed clock, the session marker and the
// notice to the instant-messaging service (a fake service), and appends from
// many threads and processes at once that an XML parser (xmllint) reads back
// whole.
#include "store/imstore.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/services.h"
#include "core/state.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "testsupport/fakeservice.h"
#include "testsupport/installation.h"
#include "testsupport/child.h"
#include "testsupport/tempdir.h"

namespace {

namespace uo = store::useroff;

class IMStore : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    core::ResetLibraryState();
    testsupport::UseStoreInstallation(dir);
    testsupport::AddStoreDomain(dir, "one.test");
    store::InitAccountCache();
    platform::Record r(store::kUserRecordSize);
    r.SetText(uo::kAliasList, 255, "jo");
    r.SetText(uo::kMailboxName, 127, "jo");
    r.SetText(uo::kMailboxPath, 127, "one.test\\jo\\");
    int32_t index = -1;
    ASSERT_TRUE(store::WriteAccount("one.test", r, index, ""));
    r.SetText(uo::kAliasList, 255, "noim");
    r.SetText(uo::kMailboxName, 127, "noim");
    r.SetText(uo::kMailboxPath, 127, "one.test\\noim\\");
    index = -1;
    ASSERT_TRUE(store::WriteAccount("one.test", r, index, ""));
    imFolder = "mail/one.test/jo/~im/";
    platform::SetFixedUnixTime(1736067723);  // 2025-01-05 09:02:03 UTC
    scm = std::make_shared<testsupport::FakeServiceManager>(&fake);
    core::UpdateServiceSettings([&](auto& s) {
      s.runFolder = fake.runFolder();
      s.manager = scm;
    });
    im = core::GetServiceName(3);
    scm->AddRunning(im);
  }
  void TearDown() override {
    core::ResetLibraryState();
    platform::ResetClock();
  }
  void Last(const std::string& text) { dir.write(imFolder + "last.dat", text); }
  std::string Pending() { return dir.exists(imFolder + "pending.dat") ? dir.read(imFolder + "pending.dat") : ""; }
  bool Store(const std::string& to, const std::string& body = "hi",
             const store::TIMMessageAttributes& attrs = {}) {
    return store::StoreIMOfflineMessage("a@b.test", to, "Subj", body, "chat", "", "", attrs);
  }

  testsupport::TempDir dir;
  testsupport::FakeService fake;
  std::shared_ptr<testsupport::FakeServiceManager> scm;
  std::string im, imFolder;
};

TEST_F(IMStore, QueuesOnlyForAccountsWithASessionMarker) {
  EXPECT_FALSE(Store("noim@one.test"));
  EXPECT_FALSE(Store("nobody@one.test"));
  EXPECT_FALSE(Store("jo@one.test"));  // jo has no last.dat yet
  EXPECT_TRUE(fake.Commands().empty());

  Last("0\r\n");
  EXPECT_TRUE(Store("jo@one.test"));
  Last("not a number\r\n");
  EXPECT_TRUE(Store("jo@one.test"));
  EXPECT_TRUE(fake.Commands().empty());  // session 0: no notice

  Last("4711\r\nsecond line\r\n");
  platform::Record account(store::kUserRecordSize);
  std::string lastPath;
  int32_t session = -1;
  ASSERT_TRUE(store::FindIMOfflineStore("jo@one.test", account, lastPath, session));
  EXPECT_EQ(session, 4711);
  EXPECT_EQ(account.Text(uo::kAliasList, 255), "jo");
  EXPECT_TRUE(Store("jo@one.test"));
  EXPECT_EQ(fake.Commands(), (std::vector<std::string>{im + " 1281 4711 0"}));
}

TEST_F(IMStore, ElementForm) {
  Last("0");
  const std::string x = "<x from=\"a@b.test\" stamp=\"20250105T09:02:03\" xmlns=\"jabber:x:delay\"/>";
  // Two messages back to back, the second right after the first's end tag.
  ASSERT_TRUE(Store("jo@one.test"));
  ASSERT_TRUE(store::StoreIMOfflineMessage("a@b.test", "jo@one.test", "", "", "", "<raw a='1'/>",
                                           "note", {{"id", "7"}, {"empty", ""}}));
  EXPECT_EQ(Pending(),
            "<message from=\"a@b.test\" to=\"jo@one.test\" type=\"chat\"><subject>Subj</subject>"
            "<body>hi</body>" + x + "</message>"
            "<note from=\"a@b.test\" to=\"jo@one.test\" id=\"7\"><body/><raw a='1'/>" + x + "</note>");

  // Escaping and UTF-8.
  EXPECT_EQ(store::BuildIMOfflineElement("<a&\"b>", "jo@one.test", "", "caf\xe9 & <tag>", "", "", "", {}),
            "<message from=\"&lt;a&amp;&quot;b&gt;\" to=\"jo@one.test\"><body>caf\xc3\xa9 &amp; "
            "&lt;tag&gt;</body><x from=\"&lt;a&amp;&quot;b&gt;\" stamp=\"20250105T09:02:03\" "
            "xmlns=\"jabber:x:delay\"/></message>");
}

// A value whose escaped form passes 255 characters is cut so that the cut
// never ends inside an entity or a UTF-8 sequence.
TEST_F(IMStore, LongEscapedValuesAreCutWhole) {
  for (const std::string& value : {std::string(253, 'a') + "&b", std::string(254, 'a') + "\xe9",
                                   std::string(100, '"') + std::string(200, 'x')}) {
    const std::string xml = store::BuildIMOfflineElement("f", "t", "", "", "", "", "", {{"v", value}});
    const size_t start = xml.find(" v=\"") + 4;
    const std::string v = xml.substr(start, xml.find('"', start) - start);
    EXPECT_LE(v.size(), 255u);
    const size_t amp = v.rfind('&');
    if (amp != std::string::npos) {
      EXPECT_NE(v.find(';', amp), std::string::npos) << v;
    }
    EXPECT_FALSE(!v.empty() && (static_cast<unsigned char>(v.back()) & 0xC0) == 0xC0) << v;
  }
}

// A writer killed half-way leaves a torn tail: every cut of a last element
// (tricky raw XML included) is taken off by the next read and the next
// append, which then follows the whole elements.
TEST_F(IMStore, TornTailIsCutOffBeforeTheNextAppend) {
  Last("0");
  const std::string whole[] = {
      store::BuildIMOfflineElement("a@b.test", "jo@one.test", "s", "one > two", "chat", "", "", {}),
      store::BuildIMOfflineElement("a@b.test", "jo@one.test", "", "", "", "<raw a='x>y'/>", "note", {}),
  };
  const std::string last = store::BuildIMOfflineElement(
      "a@b.test", "jo@one.test", "", "b", "", "<![CDATA[</message>]]><!-- <x> --><?pi ?>", "",
      {{"v", "q\"</x>"}});
  const std::string head = whole[0] + "\r\n" + whole[1];
  EXPECT_EQ(store::WholeIMElementsEnd(head + last), head.size() + last.size());
  const std::string queue = dir.winPath() + "mail\\one.test\\jo\\~im\\pending.dat";
  for (size_t cut = 1; cut < last.size(); ++cut) {
    SCOPED_TRACE(last.substr(0, cut));
    const std::string torn = head + last.substr(0, cut);
    EXPECT_EQ(store::WholeIMElementsEnd(torn), head.size());
    dir.write(imFolder + "pending.dat", torn);
    if (cut % 2) {
      std::string read;
      ASSERT_TRUE(store::ReadIMOfflineQueue(queue, read));
      EXPECT_EQ(read, head);
      EXPECT_EQ(Pending(), head);
    }
    ASSERT_TRUE(Store("jo@one.test"));
    const std::string after = Pending();
    ASSERT_EQ(after.substr(0, head.size()), head);
    EXPECT_EQ(store::WholeIMElementsEnd(after), after.size());
    EXPECT_NE(after.find("<body>hi</body>", head.size()), std::string::npos);
  }
  // Bytes that are no element at all are not taken for one.
  for (const std::string& junk : {std::string("junk"), std::string("</message>"), std::string("<a></b></a></a>")})
    EXPECT_EQ(store::WholeIMElementsEnd(head + junk), head.size()) << junk;
}

// Another process holds the queue's lock while an append waits for it,
// and takes the queue away or puts another in its place: the append goes
// into the queue the folder holds once the lock is free, never into the
// file that went.
TEST_F(IMStore, AppendWaitingForTheLockFollowsAQueueDeletedOrReplaced) {
  Last("0");
  const std::string kept =
      store::BuildIMOfflineElement("k@b.test", "jo@one.test", "", "kept", "chat", "", "", {});
  struct Case {
    const char* what;
    bool replace;  // else deleted
  };
  for (const Case& c : {Case{"deleted", false}, Case{"replaced", true}}) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Store("jo@one.test", "before"));
    const std::string queue = dir.file(imFolder + "pending.dat");
    bool stored = false;
    const testsupport::LockHolding held = testsupport::WhileAnotherProcessHoldsTheLock(
        queue,
        [&] {
          if (c.replace) {
            dir.write(imFolder + "new.tmp", kept);
            return ::rename(dir.file(imFolder + "new.tmp").c_str(), queue.c_str()) == 0 ? 0 : 4;
          }
          return ::unlink(queue.c_str()) == 0 ? 0 : 4;
        },
        [&] { stored = Store("jo@one.test", "after"); });
    EXPECT_TRUE(held.waiterSeen);
    EXPECT_EQ(held.holderExit, 0);
    EXPECT_TRUE(stored);
    const std::string now = Pending();
    EXPECT_EQ(now.substr(0, c.replace ? kept.size() : 0), c.replace ? kept : "");
    EXPECT_EQ(now.find("<body>before</body>"), std::string::npos);
    EXPECT_NE(now.find("<body>after</body>"), std::string::npos);
    EXPECT_EQ(store::WholeIMElementsEnd(now), now.size());
    std::filesystem::remove(queue);
  }
}

// What an append notes of the queue (this process's note, or the one kept
// with the queue by the process that appended last) never lets a torn tail
// through when the queue was changed behind it: torn in place with its
// size kept, replaced by a torn copy with the same size and write time,
// cut short.
TEST_F(IMStore, NoteOfTheLastAppendMissesNoChangeBehindIt) {
  Last("0");
  dir.write("mail/one.test/noim/~im/last.dat", "0");
  const std::string queue = dir.file(imFolder + "pending.dat");
  struct Change {
    const char* what;
    void (*apply)(const std::string& queue, const std::string& bytes);
  };
  const Change changes[] = {
      {"torn in place, same size",
       [](const std::string& q, const std::string& bytes) {
         usleep(20000);  // past the file system's clock tick
         const int fd = ::open(q.c_str(), O_WRONLY);
         (void)!::pwrite(fd, "xxxxxxxxxx", 10, static_cast<off_t>(bytes.size() - 10));
         ::close(fd);
       }},
      {"replaced by a torn copy, same size and time",
       [](const std::string& q, const std::string& bytes) {
         struct stat st;
         ::stat(q.c_str(), &st);
         const std::string tmp = q + ".new";
         std::ofstream(tmp, std::ios::binary) << bytes.substr(0, bytes.size() - 10) << "xxxxxxxxxx";
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, tmp.c_str(), times, 0);
         ::rename(tmp.c_str(), q.c_str());
       }},
      {"cut short", [](const std::string& q, const std::string& bytes) {
         (void)!::truncate(q.c_str(), static_cast<off_t>(bytes.size() - 10));
       }},
  };
  for (const Change& c : changes) {
    for (const bool otherProcess : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (otherProcess ? ", another process appended last" : ""));
      std::filesystem::remove(queue);
      ASSERT_TRUE(Store("jo@one.test", "first"));
      if (otherProcess) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          // Another queue first: what this process knew of jo's goes.
          _exit(Store("noim@one.test") && Store("jo@one.test", "second") ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      } else {
        ASSERT_TRUE(Store("jo@one.test", "second"));
      }
      const std::string whole = Pending();
      const size_t second = whole.find("<message", 1);
      ASSERT_NE(second, std::string::npos);
      c.apply(queue, whole);
      ASSERT_TRUE(Store("jo@one.test", "third"));
      const std::string after = Pending();
      EXPECT_EQ(after.substr(0, second), whole.substr(0, second));
      EXPECT_EQ(store::WholeIMElementsEnd(after), after.size());
      EXPECT_EQ(after.find("<body>second</body>"), std::string::npos);
      EXPECT_NE(after.find("<body>third</body>", second), std::string::npos);
    }
  }
}

TEST_F(IMStore, ConcurrentAppendsStayWholeElements) {
  Last("0");
  constexpr int kEach = 1000;
  auto work = [](int who) {
    for (int i = 0; i < kEach; ++i)
      store::StoreIMOfflineMessage("s" + std::to_string(who) + "@b.test", "jo@one.test", "subject",
                                   std::string(static_cast<size_t>(50 + (i % 400)), 'b') + " & <x>",
                                   "chat", "", "", {});
  };
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      work(100 + p);
      _exit(0);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back(work, t);
  for (auto& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  dir.write("wrapped.xml", "<queue>" + Pending() + "</queue>");
  const std::string cmd = "xmllint --noout --xpath 'count(/queue/message)' " + dir.file("wrapped.xml") + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  const int status = pclose(p);
  EXPECT_EQ(std::string(buf, n), "10000\n");
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
