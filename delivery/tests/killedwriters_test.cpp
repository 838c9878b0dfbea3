// List writers killed (SIGKILL) at random points, over and over: the
// digest's two day files, the release of a held message and the removal of
// dead members. After each kill the files must hold a state the next writer
// accepts, and nothing the killed writer was given may be lost.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/dateformat.h"
#include "core/strings.h"
#include "delivery/digest.h"
#include "delivery/mailinglist.h"
#include "delivery/tests/fixture.h"
#include "testsupport/child.h"

namespace {

namespace fs = std::filesystem;
using deliverytest::Field;
using deliverytest::Layout;

constexpr int kKills = 100;

class KilledListWriters : public ::testing::Test, public deliverytest::DeliveryFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(false));
    delivery::WireMailingLists();
    dir.write("config/team.txt", "");
  }
  void TearDown() override {
    delivery::StopListFanOuts();
    TearDownInstallation();
  }

  platform::Record ListRecord() {
    platform::Record r(store::kUserRecordSize);
    EXPECT_TRUE(store::FindAccount("team@one.test", r, true));
    return r;
  }
  // The messages (".tmp") of a folder below mail\one.test\.
  std::vector<std::string> Messages(const std::string& rel) {
    std::vector<std::string> out;
    const fs::path folder = dir.file("mail/one.test/" + rel);
    if (fs::is_directory(folder))
      for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".tmp") out.push_back(dir.read("mail/one.test/" + rel + "/" + e.path().filename().string()));
    return out;
  }
  bool Post(const std::string& sender, const std::string& subject, const std::string& body) {
    const bool ok = Deliver("<team@one.test>;", "From: " + sender + "\r\nSubject: " + subject + "\r\n\r\n" + body + "\r\n.\r\n",
                            [&](delivery::TSMTPConnection& c) { c.Sender = "<" + sender + ">"; });
    return delivery::WaitForListFanOuts(60000) && ok;
  }
};

// The digest day files of one day: index subjects and text blocks must
// agree, block k headed "Message k", holding its message whole.
void ExpectDigestAgrees(const std::string& index, const std::string& texts,
                        const std::map<std::string, std::string>& bodies) {
  std::vector<std::string> subjects;
  for (std::string_view l : core::SplitLines(index))
    if (!l.empty()) subjects.emplace_back(l.substr(0, l.find(" [")));
  ASSERT_TRUE(index.empty() || (index.size() >= 2 && index.compare(index.size() - 2, 2, "\r\n") == 0))
      << "a torn index line";
  const std::string delimiter = "----------------------------\r\n";
  size_t at = 0;
  for (size_t k = 1; k <= subjects.size(); ++k) {
    const std::string head = delimiter + "Message " + std::to_string(k) + "\r\n" + delimiter + "\r\n";
    ASSERT_EQ(texts.compare(at, head.size(), head), 0) << "block " << k << " of " << subjects.size();
    const std::string& subject = subjects[k - 1];
    ASSERT_EQ(bodies.count(subject), 1u) << subject;
    const std::string rest = "From: poster@remote.test\r\nTo: \r\nSubject: " + subject + "\r\n\r\n" +
                             bodies.at(subject) + "\r\n\r\n";
    ASSERT_EQ(texts.compare(at + head.size(), rest.size(), rest), 0) << "block " << k << " cut or foreign";
    at += head.size() + rest.size();
  }
  ASSERT_EQ(at, texts.size()) << "text after the last indexed block";
}

// Appends of 128 kB messages to a digest killed 100 times while they
// write: after the next append the index and the texts name the same
// messages, numbered in order, each whole.
TEST_F(KilledListWriters, DigestAppends) {
  ASSERT_NO_FATAL_FAILURE(TeamList({{114, "", 1}}));
  platform::SetFixedUnixTime(1797000000);
  const std::string day = "mail/one.test/team/" + core::FormatDateTime("yyyymmdd", platform::Now());
  const platform::Record list = ListRecord();
  std::map<std::string, std::string> bodies;
  auto message = [&](const std::string& subject) {
    std::string body = subject + ":" + std::string(128 * 1024, static_cast<char>('a' + bodies.size() % 26));
    bodies[subject] = body;
    dir.write("spool/" + subject + ".eml", "From: poster@remote.test\r\nSubject: " + subject + "\r\n\r\n" + body + "\r\n");
    return dir.winPath() + "spool\\" + subject + ".eml";
  };
  const std::string indexFile = dir.file(day + ".lst");
  const std::string textsFile = dir.file(day + ".tmp");
  auto size = [](const std::string& f) { return fs::exists(f) ? fs::file_size(f) : 0; };
  // Most of an append is reading the message; the kill comes within a
  // millisecond after the first of the two files grew.
  testsupport::KillPace pace(1000, 65);
  int kills = 0, torn = 0;
  for (int round = 0; kills < kKills && round < kKills * 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> files;
    for (int i = 0; i < 2; ++i) files.push_back(message("r" + std::to_string(round) + "m" + std::to_string(i)));
    const uintmax_t indexBefore = size(indexFile), textsBefore = size(textsFile);
    kills += testsupport::RunAndKillAfter(
        [&] {
          for (const std::string& f : files) delivery::AppendToDigest(f, list, "one.test");
        },
        [&] { return size(indexFile) != indexBefore || size(textsFile) != textsBefore; }, pace.Next());
    const std::string before = dir.exists(day + ".tmp") ? dir.read(day + ".tmp") : "";
    // The next append accepts what the killed one left.
    delivery::AppendToDigest(message("r" + std::to_string(round) + "next"), list, "one.test");
    const std::string index = dir.read(day + ".lst");
    const std::string texts = dir.read(day + ".tmp");
    if (texts.compare(0, before.size(), before) != 0) ++torn;
    ASSERT_FALSE(index.empty());
    ASSERT_NO_FATAL_FAILURE(ExpectDigestAgrees(index, texts, bodies)) << "after kill " << kills;
    // Whatever sends the digest takes the files away now and then; the
    // next append starts new ones.
    if (round % 5 == 4) {
      fs::remove(indexFile);
      fs::remove(textsFile);
    }
  }
  EXPECT_GE(kills, kKills);
  std::printf("kills %d, digests cut back %d\n", kills, torn);
}

// Releases of a held message to 8 members, each its own 200 kB copy,
// killed 100 times while the copies go out: after each kill the message is still held or every
// member has it. A message still held is released again by the next round.
TEST_F(KilledListWriters, HeldReleases) {
  std::string members;
  for (int i = 0; i < 8; ++i) {
    ASSERT_NO_FATAL_FAILURE(AddUser("one.test", "m" + std::to_string(i), Layout::kPop3));
    members += "m" + std::to_string(i) + "@one.test\r\n";
  }
  for (const char* user : {"bob", "owner"}) ASSERT_NO_FATAL_FAILURE(AddUser("one.test", user, Layout::kPop3));
  dir.write("config/team.txt", members);
  ASSERT_NO_FATAL_FAILURE(
      TeamList({{122, "", 2}, {123, "pw", 0}, {112, "owner@one.test", 0}, {141, "", 1}}, {{2460, 1}}));
  auto held = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.file("mail/one.test/team")))
      if (e.path().extension() == ".tmp") names.push_back(e.path().filename().string());
    return names;
  };
  int post = 0;
  auto hold = [&] {
    for (int i = 0; i < 8; ++i) fs::remove_all(dir.file("mail/one.test/m" + std::to_string(i)));
    ++post;
    ASSERT_TRUE(Post("bob@one.test", "Plans", "post" + std::to_string(post) + "." + std::string(200 * 1024, 'p')));
    ASSERT_EQ(held().size(), 1u);
  };
  ASSERT_NO_FATAL_FAILURE(hold());
  // The kill comes while the members get their copies.
  const fs::path first = dir.file("mail/one.test/m0");
  testsupport::KillPace pace(30000, 66);
  int kills = 0, stillHeld = 0;
  for (int round = 0; kills < kKills && round < kKills * 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", post " + std::to_string(post));
    const std::string name = held().at(0);
    const bool killed = testsupport::RunAndKillAfter(
        [&] { Post("owner@one.test", "pw Re: $$Msg-Id:" + name + "$$Plans", "ok"); },
        [&] { return fs::exists(first) && !fs::is_empty(first); }, pace.Next());
    pace.Adapt(killed);
    kills += killed;
    if (!held().empty()) {
      ASSERT_EQ(held(), std::vector<std::string>{name});
      ++stillHeld;
      continue;  // released again next round
    }
    const std::string marker = "post" + std::to_string(post) + ".";
    for (int i = 0; i < 8; ++i) {
      const std::vector<std::string> got = Messages("m" + std::to_string(i));
      bool has = false;
      for (const std::string& m : got) has = has || m.find(marker) != std::string::npos;
      ASSERT_TRUE(has) << "the released post is lost for m" << i << " after kill " << kills;
    }
    ASSERT_NO_FATAL_FAILURE(hold());
  }
  EXPECT_GE(kills, kKills);
  std::printf("kills %d, posts still held after the kill %d\n", kills, stillHeld);
}

// The removal of 50 dead members from a member file of 5,000 lines,
// killed 100 times: each removed address is gone from the member file or
// still waits in the removal file, and the next removal finishes the work.
TEST_F(KilledListWriters, DeadMemberRemovals) {
  std::string members, removals;
  std::set<std::string> dead;
  for (int i = 0; i < 5000; ++i) {
    const std::string address = "d" + std::to_string(i) + "@remote.test";
    members += address + ";1\r\n";
    if (i % 100 == 7) {
      removals += address + "\r\n";
      dead.insert(address);
    }
  }
  const std::string memberFile = dir.winPath() + "config\\team.txt";
  testsupport::KillPace pace(20000, 67);
  int kills = 0, pending = 0;
  for (int round = 0; kills < kKills && round < kKills * 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    dir.write("config/team.txt", members);
    dir.write("config/team.txt.rem", removals);
    const bool killed =
        testsupport::RunAndKill([&] { delivery::ApplyMemberRemovals(memberFile, false, ""); }, pace.Next());
    pace.Adapt(killed);
    kills += killed;
    const std::string left = dir.read("config/team.txt");
    const std::string waiting = dir.exists("config/team.txt.rem") ? dir.read("config/team.txt.rem") : "";
    if (!waiting.empty()) ++pending;
    for (const std::string& address : dead)
      ASSERT_TRUE(left.find("\n" + address + ";") == std::string::npos ||
                  waiting.find(address + "\r\n") != std::string::npos)
          << address << " neither removed nor waiting, after kill " << kills;
    delivery::ApplyMemberRemovals(memberFile, false, "");
    EXPECT_FALSE(dir.exists("config/team.txt.rem"));
    const std::string after = dir.read("config/team.txt");
    ASSERT_EQ(after.size(), members.size() - removals.size() - 2 * dead.size()) << "after kill " << kills;
  }
  EXPECT_GE(kills, kKills);
  std::printf("kills %d, removals still waiting after the kill %d\n", kills, pending);
}

}  // namespace
