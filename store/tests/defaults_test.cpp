/*
 * Checks how a default.ini of key=value lines is applied to the fixed-offset binary records of
 * accounts and domains. Most tests write the file into a temporary configuration folder, run
 * ApplyDefaultsIni on a record and read the result back by byte offset, so the record layout
 * itself is under test. Where "left alone" must be told from "set to zero", the bytes are filled
 * first. The line syntax and the choice between a domain's own file and the common one are covered
 * too. The clock is fixed because expiry keys are turned into dates counted from today.
 */
#include "store/defaults.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include "core/state.h"
#include "platform/datetime.h"
#include "platform/record.h"
#include "store/config.h"
#include "testsupport/tempdir.h"

namespace {

using store::ApplyDefaultsIni;
using store::DefaultsMode;

class DefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    core::ResetLibraryState();
    store::SetFolders(dir_.winPath(), dir_.winPath() + "config\\");
    // 2025-03-10 15:30:00 UTC
    platform::SetFixedUnixTime(1741620600.0);
  }
  void TearDown() override {
    platform::ResetClock();
    core::ResetLibraryState();
  }
  // sub is put directly before the file name, so it needs its own trailing slash: "sales.test/"
  // gives config/sales.test/default.ini.
  void WriteIni(const std::string& text, const std::string& sub = "") {
    dir_.write("config/" + sub + "default.ini", text);
  }
  platform::Record Account(const std::string& domain = "") {
    // Bytes that no key touched are expected to read as zero, which several checks on neighbouring
    // fields rely on.
    platform::Record r(store::kDefaultsAccountRecordSize);
    ApplyDefaultsIni(DefaultsMode::Account, domain, r);
    return r;
  }

  testsupport::TempDir dir_;
};

TEST_F(DefaultsTest, AccountKeysReachTheirFields) {
  // Each line is tried alone in the file with a predicate on the record, since one key can fill
  // two fields: 131075 is 2 * 65536 + 3, so NumberSendLimit puts 2 at 1018 and 3 at 1024.
  struct Case {
    const char* line;
    std::function<bool(const platform::Record&)> check;
  } cases[] = {
      {"AntiSpamIndex=$1234", [](auto& r) { return r.U16(2) == 0x1234; }},
      {"SpamFilter=1", [](auto& r) { return r.U16(2) == 2; }},
      {"IMAP4=3", [](auto& r) { return r.U8(665) == 3; }},
      {"RespondWith=2", [](auto& r) { return r.U8(1293) == 2; }},
      {"Responder=1", [](auto& r) { return r.U8(1293) == 1; }},
      {"RespondWithFile=resp.txt", [](auto& r) { return r.Text(1552, 127) == "resp.txt"; }},
      {"ValidityWarningFile=warn.txt", [](auto& r) { return r.Text(2064, 255) == "warn.txt"; }},
      {"ForwardTo=a@b.test;c@d.test",
       [](auto& r) { return r.Text(1296, 255) == "a@b.test;c@d.test"; }},
      {"LimitMailboxSize=1", [](auto& r) { return r.U8(1285) == 1; }},
      {"LimitMailboxSizeValue=70000", [](auto& r) { return r.U32(1288) == 70000; }},
      {"MegabyteSendLimit=300", [](auto& r) { return r.U16(1026) == 300; }},
      {"NumberSendLimit=131075",
       [](auto& r) { return r.U16(1018) == 2 && r.U16(1024) == 3; }},
      {"MaxMessageSize=1024", [](auto& r) { return r.U32(760) == 1024; }},
      {"LocalMailOnly=1", [](auto& r) { return r.U8(1294) == 0x01; }},
      {"DeleteMailOlder=1", [](auto& r) { return r.U8(2320) == 1; }},
      {"DeleteMailOlderValue=30", [](auto& r) { return r.U32(2324) == 30; }},
      {"IncomingCopy=in@x.test", [](auto& r) { return r.Text(1808, 127) == "in@x.test"; }},
      {"OutgoingCopy=out@x.test", [](auto& r) { return r.Text(1936, 127) == "out@x.test"; }},
      {"ExpiresIfInactive=90", [](auto& r) { return r.U32(660) == (90u << 16); }},
      {"DeleteAccountWhenExpired=1", [](auto& r) { return r.U8(770) == 1; }},
      {"XEnvelopeTo=1", [](auto& r) { return r.U8(656) == 1; }},
      {"NoMailingList=1", [](auto& r) { return r.U8(765) == 1; }},
      {"AuthMode=2", [](auto& r) { return r.U8(664) == 2; }},
      {"AuthModeValue=ldap://x", [](auto& r) { return r.Text(900, 116) == "ldap://x"; }},
      {"ServicesAccessSMTP=0", [](auto& r) { return r.U8(1294) == 0x02; }},
      {"ServicesAccessPOP3IMAP=0", [](auto& r) { return r.U8(1294) == 0x04; }},
      {"ServicesAccessIM=0", [](auto& r) { return r.U8(1294) == 0x08; }},
      {"ServicesAccessWebMail=0", [](auto& r) { return r.U8(1294) == 0x10; }},
      {"ServicesAccessInstantAntiSpam=0", [](auto& r) { return r.U8(1294) == 0x20; }},
      {"ServicesAccessCalendar=0", [](auto& r) { return r.U8(1294) == 0x40; }},
      {"ServicesAccessChallengeResponse=0", [](auto& r) { return r.U8(1294) == 0x80; }},
      {"ServicesAccessAV=1", [](auto& r) { return r.U8(259) == 0x01; }},
      {"ServicesAccessSIP=0", [](auto& r) { return r.U8(259) == 0x02; }},
      {"SpamFolderMode=2", [](auto& r) { return r.U8(766) == 2; }},
      // Numbers keep only the field's low bytes.
      {"IMAP4=$1FF", [](auto& r) { return r.U8(665) == 0xFF && r.U8(666) == 0; }},
      // A flag is 1 only for the number 1.
      {"LimitMailboxSize=2", [](auto& r) { return r.U8(1285) == 0; }},
  };
  // The services in byte 1294 have one bit each, and the value 0 sets the bit; ServicesAccessAV is
  // the other way round and sets its bit in byte 259 with 1.
  for (const Case& c : cases) {
    WriteIni(std::string(c.line) + "\r\n");
    // A number after $ is hexadecimal. $1FF is cut to 0xFF in the one-byte field at 665, and byte
    // 666 stays 0. ExpiresIfInactive=90 lands in the upper half of the four bytes at 660, so the
    // lower half stays 0.
    const platform::Record r = Account();
    EXPECT_TRUE(c.check(r)) << c.line;
  }
}

// Starts each case from a nonzero byte, which exposes the values that write nothing.
TEST_F(DefaultsTest, MappedAndOneWayConversions) {
  // MailboxType is mapped rather than copied, 1 becoming 2 and 2 becoming 1, and an unknown 5
  // leaves the 7. Service keys only add bits: 0x01 with ServicesAccessSMTP=0 becomes 0x03.
  struct Case {
    const char* lines;
    uint8_t before;
    size_t offset;
    uint8_t after;
  } cases[] = {
      {"MailboxType=0", 7, 665, 0},
      {"MailboxType=1", 7, 665, 2},
      {"MailboxType=2", 7, 665, 1},
      {"MailboxType=5", 7, 665, 7},           // other numbers leave it
      {"ServicesAccessSMTP=1", 0x02, 1294, 0x02},  // bits are never cleared
      {"ServicesAccessSMTP=0", 0x01, 1294, 0x03},
      {"LocalMailOnly=0", 0x01, 1294, 0x01},
      {"ServicesAccessAV=0", 0x01, 259, 0x01},
      {"ServicesAccessSIP=1", 0x02, 259, 0x02},
      {"SpamFilter=0", 5, 2, 5},
  };
  for (const Case& c : cases) {
    WriteIni(std::string(c.lines) + "\n");
    platform::Record r(store::kDefaultsAccountRecordSize);
    r.SetU8(c.offset, c.before);
    ApplyDefaultsIni(DefaultsMode::Account, "", r);
    EXPECT_EQ(r.U8(c.offset), c.after) << c.lines;
  }
}

TEST_F(DefaultsTest, ExpiryIsDaysAfterTodaysMidnight) {
  WriteIni("ExpiresInDays=30\n");
  const platform::Record r = Account();
  const double today = platform::EncodeDate(2025, 3, 10);
  // With the clock at 15:30, keeping the time of day would add about 0.65 to the date. The whole
  // number expected here is 2025-04-09.
  EXPECT_DOUBLE_EQ(r.F64(648), today + 30);
  // Byte 645 is set along with the date, although the file names no key for it.
  EXPECT_EQ(r.U8(645), 1);
}

TEST_F(DefaultsTest, LineSyntax) {
  WriteIni(
      "# presets for new accounts\n"
      "  forwardto   =   first@x.test  \n"       // key in any case, blanks dropped
      "ValidityWarningFile=a=b.txt\n"            // a second "=" stays in the value
      "IncomingCopy=\"\"\n"                      // "" empties the text
      "OutgoingCopy=\n"                          // empty value: unchanged
      "MaxMessageSize=100 // in kilobytes\n"     // comments removed
      "NoSuchKey=1\n"
      "without an equals sign\n"
      "\n"
      "MegabyteSendLimit=5\r\n"
      "MegabyteSendLimit=6\r\n");                // a later line wins
  platform::Record r(store::kDefaultsAccountRecordSize);
  // Old texts make the two empty forms distinguishable: "" clears the field, while nothing after
  // the equals sign keeps the old text.
  r.SetText(1808, 127, "old-in@x.test");
  r.SetText(1936, 127, "old-out@x.test");
  ApplyDefaultsIni(DefaultsMode::Account, "", r);
  EXPECT_EQ(r.Text(1296, 255), "first@x.test");
  EXPECT_EQ(r.Text(2064, 255), "a=b.txt");
  EXPECT_EQ(r.Text(1808, 127), "");
  EXPECT_EQ(r.Text(1936, 127), "old-out@x.test");
  EXPECT_EQ(r.U32(760), 100u);
  EXPECT_EQ(r.U16(1026), 6);
}

TEST_F(DefaultsTest, TextsAreCutToTheirFields) {
  WriteIni("AuthModeValue=" + std::string(200, 'v') + "\nRespondWithFile=" +
           std::string(300, 'f') + "\n");
  platform::Record r(store::kDefaultsAccountRecordSize);
  // A text field holds a length byte and then its characters. The 116-character field at 900 thus
  // covers 900 to 1016, and the marker sits at 1017; the one at 1552 ends at 1679.
  r.SetU8(900 + 117, 0xAB);   // the byte after the 116-character field
  r.SetU8(1552 + 128, 0xCD);  // the byte after the 127-character field
  ApplyDefaultsIni(DefaultsMode::Account, "", r);
  EXPECT_EQ(r.Text(900, 116), std::string(116, 'v'));
  EXPECT_EQ(r.Text(1552, 127), std::string(127, 'f'));
  EXPECT_EQ(r.U8(900 + 117), 0xAB);
  EXPECT_EQ(r.U8(1552 + 128), 0xCD);
}

TEST_F(DefaultsTest, DomainFolderFileReplacesTheCommonOne) {
  WriteIni("MaxMessageSize=100\nForwardTo=common@x.test\n");
  WriteIni("ForwardTo=own@x.test\n", "sales.test/");
  // The domain's own file alone: nothing of the common file is merged in.
  platform::Record own = Account("sales.test");
  EXPECT_EQ(own.Text(1296, 255), "own@x.test");
  // MaxMessageSize occurs only in the common file, so a merge would show up here as 100.
  EXPECT_EQ(own.U32(760), 0u);
  // Another domain (no folder file) and no domain use the common file.
  for (const char* domain : {"other.test", ""}) {
    platform::Record r = Account(domain);
    EXPECT_EQ(r.Text(1296, 255), "common@x.test") << domain;
    EXPECT_EQ(r.U32(760), 100u) << domain;
  }
}

TEST_F(DefaultsTest, DomainTextNeverLeadsOutOfTheConfigurationFolder) {
  WriteIni("ForwardTo=common@x.test\n");
  // A default.ini beside the configuration folder.
  dir_.write("outside/default.ini", "ForwardTo=outside@x.test\n");
  const std::string absolute = dir_.winPath() + "outside";
  // The first two climb out with either kind of slash, the third enters a folder name before
  // climbing, and the last is a full path. Each aims at the outside file, but the common one must
  // be used.
  for (const std::string& domain : {std::string("..\\outside"), std::string("../outside"),
                                    std::string("x\\..\\..\\outside"), absolute}) {
    platform::Record r = Account(domain);
    EXPECT_EQ(r.Text(1296, 255), "common@x.test") << domain;
  }
}

TEST_F(DefaultsTest, MissingFileChangesNothing) {
  platform::Record r(store::kDefaultsAccountRecordSize);
  // The pattern 0x5A makes a write of zeros visible as well.
  r.Fill(0, r.size(), 0x5A);
  const platform::Record before = r;
  ApplyDefaultsIni(DefaultsMode::Account, "sales.test", r);
  ApplyDefaultsIni(DefaultsMode::Domain, "", r);
  EXPECT_TRUE(r == before);
}

TEST_F(DefaultsTest, DomainKeysReachTheirFields) {
  WriteIni(
      "AdministratorAlias=postmaster;admin\n"
      "AdministratorEmail=boss@x.test\n"
      "InfoToAdmin=1\n"
      "ForwardUnknown=2\n"
      "ForwardUnknownTo=catch@x.test\n"
      "DomainAdminLimit=12\n"
      "DomainDiskQuota=500000\n"
      "DomainMailboxSize=1000\n"
      "DomainMBLimit=2000\n"
      "DomainNumberLimit=3000\n"
      "DomainMaxMessageSize=4000\n"
      "DomainMIAS=1\n"
      "DomainAV=1\n"
      "DomainSIP=1\n"
      "DomainGW=1\n"
      "DomainIM=1\n"
      "DomainChallengeResponse=1\n"
      "DomainExpiresInDays=7\n"
      "DeleteDomainWhenExpired=1\n"
      "DomainNotifyBeforeExpiration=1\n"
      "DomainNotifyBeforeExpirationValue=3\n"
      "AntiSpamIndex=$0707\n");  // an account key: not applied here
  platform::Record d(store::kDefaultsDomainRecordSize);
  ApplyDefaultsIni(DefaultsMode::Domain, "", d);
  EXPECT_EQ(d.Text(128, 255), "postmaster;admin");
  EXPECT_EQ(d.Text(384, 255), "boss@x.test");
  EXPECT_EQ(d.U8(897), 1);
  EXPECT_EQ(d.U8(640), 2);
  EXPECT_EQ(d.Text(641, 233), "catch@x.test");
  EXPECT_EQ(d.U16(62), 12);
  EXPECT_EQ(d.U32(57), 500000u);
  EXPECT_EQ(d.U32(881), 1000u);
  EXPECT_EQ(d.U32(885), 2000u);
  EXPECT_EQ(d.U32(889), 3000u);
  EXPECT_EQ(d.U32(893), 4000u);
  EXPECT_EQ(d.U8(879), 1);
  // DomainAV and DomainSIP share byte 61 as 0x01 and 0x02, giving 0x03. It follows directly on the
  // quota at 57 to 60, as the fields are packed without alignment.
  EXPECT_EQ(d.U8(61), 0x03);
  EXPECT_EQ(d.U8(877), 1);
  EXPECT_EQ(d.U8(876), 1);
  EXPECT_EQ(d.U8(878), 1);
  // Seven days after midnight of the fixed day is 2025-03-17, stored as eight unaligned bytes from
  // 899 to 906; the next field starts at 907.
  EXPECT_DOUBLE_EQ(d.F64(899), platform::EncodeDate(2025, 3, 10) + 7);
  EXPECT_EQ(d.U8(898), 1);
  EXPECT_EQ(d.U8(912), 1);
  EXPECT_EQ(d.U8(907), 1);
  EXPECT_EQ(d.U32(908), 3u);
  EXPECT_EQ(d.U16(2), 0);
}

TEST_F(DefaultsTest, ShortRecordTakesOnlyTheFieldsThatFit) {
  WriteIni("AntiSpamIndex=7\nOutgoingCopy=out@x.test\n");
  // Offset 2 lies inside 1000 bytes and is written. The copy address at 1936 does not, so its key
  // is dropped and the record is not enlarged.
  platform::Record r(1000);
  ApplyDefaultsIni(DefaultsMode::Account, "", r);
  EXPECT_EQ(r.U16(2), 7);
  EXPECT_EQ(r.size(), 1000u);
}

}  // namespace
