// Mailbox layout conversion as a caller of libapi.so sees it: a change of
// an account's layout saved with SaveUser, and MailboxConvertMessages; in
// file storage and in database storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/apilib.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Drives mailbox conversion through the exported functions and checks the outcome in the files
// themselves. The fixture sets up an installation with the domain one.test and asks the library
// for its mail folder. A test then fills a raw user record, hands it to AddUser or SaveUser, and
// compares file names and bytes below that folder. The installation is initialised first, then the
// domain is added, then its users. The tests run once per storage mode, and what they expect on
// disk is the same in both.
constexpr int32_t kRecord = 2848;

struct ConvertApi : testsupport::ApiLibrary {
  int32_t (*GetConfigSetting)(int32_t, void*, int32_t);
  int32_t (*SetConfigSetting)(int32_t, const void*, int32_t);
  int32_t (*AddDomain)(const char*, const void*, int32_t);
  int32_t (*LoadUser)(const char*, int32_t, void*, int32_t);
  int32_t (*SaveUser)(const char*, int32_t, const void*, int32_t);
  int32_t (*AddUser)(const char*, const void*, int32_t);
  int32_t (*SetUserSetting)(void*, int32_t, int32_t, const void*, int32_t);
  int32_t (*MailboxConvertMessages)(const char*, int32_t, int32_t);

  // The exports are found by name, so the compiler cannot compare these pointer types with the
  // library; a changed signature has to be changed in the struct by hand as well.
  void BindAll() {
    Bind(GetConfigSetting, "GetConfigSetting");
    Bind(SetConfigSetting, "SetConfigSetting");
    Bind(AddDomain, "AddDomain");
    Bind(LoadUser, "LoadUser");
    Bind(SaveUser, "SaveUser");
    Bind(AddUser, "AddUser");
    Bind(SetUserSetting, "SetUserSetting");
    Bind(MailboxConvertMessages, "MailboxConvertMessages");
  }
};

using testsupport::Storage;

class ConvertExportsTest : public testsupport::ApiLibraryTest<ConvertApi>,
                           public ::testing::WithParamInterface<Storage> {
 protected:
  void SetUp() override {
    testsupport::ApiLibraryTest<ConvertApi>::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be tested
    // here before api is used.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(testsupport::InitSampleInstallation(api, dir, GetParam()));
    std::vector<char> domain(1169, 0);
    ASSERT_GE(api.AddDomain("one.test", domain.data(), 1169), 0);
    // The buffer is zeroed and one byte is held back from the size, so the text stays terminated
    // however long the answer is.
    char mail[256] = {};
    ASSERT_GT(api.GetConfigSetting(23, mail, sizeof mail - 1), 0);
    mailFolder = mail;
    for (char& c : mailFolder)
      if (c == '\\') c = '/';
  }
  // Directory iteration has no fixed order, hence the sort. Folders are left out, and a folder
  // that does not exist throws instead of giving an empty list.
  std::vector<std::string> Files(const std::string& rel) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(mailFolder + rel))
      if (e.is_regular_file()) out.push_back(e.path().lexically_relative(mailFolder + rel).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Binary mode keeps CRLF as stored. The marker for a file that cannot be opened makes a
  // comparison fail with a readable text.
  static std::string Read(const std::string& path) {
    std::string s;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
  }
  std::string mailFolder;  // Linux form, ending in "/"
};

INSTANTIATE_TEST_SUITE_P(BothStorageModes, ConvertExportsTest, testsupport::AllStorages(),
                         testsupport::StorageName);

TEST_P(ConvertExportsTest, LayoutChangeAndExportConvertTheMailbox) {
  std::vector<char> r(kRecord, 0);
  // Writes a length byte followed by the characters, without a terminator: "pop" at 260 puts 3 in
  // r[260] and the letters in r[261] to r[263]. One byte holds the length, so a text may have at
  // most 255 characters.
  auto text = [&](size_t off, const std::string& s) {
    r[off] = static_cast<char>(s.size());
    std::memcpy(&r[off + 1], s.data(), s.size());
  };
  text(260, "pop");
  text(516, "pop");
  text(772, "pw");
  // The mailbox path is relative to the mail folder and uses backslashes; on disk it becomes
  // one.test/pop.
  text(1028, "one.test\\pop\\");
  const int32_t index = api.AddUser("one.test", r.data(), kRecord);
  ASSERT_GE(index, 0);
  // Spool form: a line that begins with a dot has it doubled, and a line with a single dot ends
  // the message.
  const std::string spooled = "Subject: a\r\n\r\n..dot\r\n.\r\n";
  fs::create_directories(mailFolder + "one.test/pop");
  std::FILE* f = std::fopen((mailFolder + "one.test/pop/m-1.tmp").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(spooled.data(), 1, spooled.size(), f);
  std::fclose(f);

  // The layout byte set to IMAP and saved: the mailbox follows.
  ASSERT_EQ(api.LoadUser("one.test", index, r.data(), kRecord), kRecord);
  const uint8_t imap = 1;
  // This changes only the record in r; the account and its files follow with SaveUser.
  ASSERT_EQ(api.SetUserSetting(r.data(), kRecord, 25, &imap, 1), 0);
  ASSERT_EQ(api.SaveUser("one.test", index, r.data(), kRecord), 0);
  // The exact list also proves that m-1.tmp is gone, and that the "-1" is not carried into the new
  // name.
  EXPECT_EQ(Files("one.test/pop"), std::vector<std::string>{"inbox/m.imap"});
  // The doubled dot is single again, and the end line is dropped together with the CRLF before it.
  EXPECT_EQ(Read(mailFolder + "one.test/pop/inbox/m.imap"), "Subject: a\r\n\r\n.dot");

  // The export converts back and answers whether it found a message.
  EXPECT_EQ(api.MailboxConvertMessages("one.test\\pop\\", 1, 0), 1);
  EXPECT_EQ(Files("one.test/pop"), std::vector<std::string>{"m.tmp"});
  // The bytes survive the round trip exactly, but the name does not: m-1.tmp has become m.tmp.
  EXPECT_EQ(Read(mailFolder + "one.test/pop/m.tmp"), spooled);
  EXPECT_EQ(api.MailboxConvertMessages("one.test\\pop\\", 1, 0), 0);
  // This path resolves to the same mailbox, so the unchanged list below shows that nothing was
  // converted.
  EXPECT_EQ(api.MailboxConvertMessages("one.test\\..\\one.test\\pop\\", 0, 0), 0);
  EXPECT_EQ(Files("one.test/pop"), std::vector<std::string>{"m.tmp"});
}

TEST_P(ConvertExportsTest, NewUserGetsTheWelcomeMessageOfItsDomain) {
  // one.test has no entry of its own, so the "*" entry applies. other.eml is never created.
  dir.write("config/messages.dat", "two.test=other.eml\r\n*=welcome.eml\r\n");
  dir.write("config/welcome.eml", "Subject: welcome\r\n\r\n.hello\r\n");
  const int32_t on = 1;
  ASSERT_EQ(api.SetConfigSetting(69, &on, 4), 0);
  for (const char* alias : {"pop", "imap"}) {
    std::vector<char> r(kRecord, 0);
    auto text = [&](size_t off, const std::string& s) {
      r[off] = static_cast<char>(s.size());
      std::memcpy(&r[off + 1], s.data(), s.size());
    };
    text(260, alias);
    text(516, alias);
    text(772, "pw");
    text(1028, std::string("one.test\\") + alias + "\\");
    // The layout is set before AddUser, because that call already stores the welcome message in
    // the form the account uses.
    const uint8_t layout = std::string(alias) == "imap" ? 1 : 0;
    ASSERT_EQ(api.SetUserSetting(r.data(), kRecord, 25, &layout, 1), 0);
    ASSERT_GE(api.AddUser("one.test", r.data(), kRecord), 0) << alias;
  }
  EXPECT_EQ(Files("one.test/pop"), std::vector<std::string>{"welcome.tmp"});
  EXPECT_EQ(Read(mailFolder + "one.test/pop/welcome.tmp"),
            "Subject: welcome\r\n\r\n..hello\r\n.\r\n");  // no empty line added
  EXPECT_EQ(Files("one.test/imap"), std::vector<std::string>{"inbox/welcome.imap"});
  // The IMAP form is the source text byte for byte, with neither a doubled dot nor an end line.
  EXPECT_EQ(Read(mailFolder + "one.test/imap/inbox/welcome.imap"),
            "Subject: welcome\r\n\r\n.hello\r\n");
}

// The welcome message's variables are expanded for the new account.
TEST_P(ConvertExportsTest, WelcomeMessageVariablesNameTheNewAccount) {
  dir.write("config/messages.dat", "*=welcome.eml\r\n");
  dir.write("config/welcome.eml", "Subject: welcome %%Recipient_Alias%%\r\n\r\nhello\r\n");
  const int32_t on = 1;
  ASSERT_EQ(api.SetConfigSetting(69, &on, 4), 0);
  std::vector<char> r(kRecord, 0);
  auto text = [&](size_t off, const std::string& s) {
    r[off] = static_cast<char>(s.size());
    std::memcpy(&r[off + 1], s.data(), s.size());
  };
  text(260, "ann");
  text(516, "ann");
  text(772, "pw");
  text(1028, "one.test\\ann\\");
  ASSERT_GE(api.AddUser("one.test", r.data(), kRecord), 0);
  EXPECT_EQ(Files("one.test/ann"), std::vector<std::string>{"welcome.tmp"});
  // The placeholder, percent signs included, gives way to the alias "ann" from the record.
  EXPECT_EQ(Read(mailFolder + "one.test/ann/welcome.tmp"),
            "Subject: welcome ann\r\n\r\nhello\r\n.\r\n");
}

}  // namespace
