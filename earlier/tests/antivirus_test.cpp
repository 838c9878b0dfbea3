// The earlier anti-virus bindings beside the current ones: the engine
// information, the engines it tries, the attachment names and the import of
// the old scan settings.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "antispam/attachments.h"
#include "antispam/avengines.h"
#include "core/codecs.h"
#include "core/mime.h"
#include "core/state.h"
#include "earlier/antivirus.h"
#include "earlier/library.h"
#include "earlier/variables.h"
#include "platform/fs.h"
#include "store/config.h"
#include "testsupport/installation.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;

class EarlierAntivirusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    earlier::ResetEarlierState();
    testsupport::UseStoreInstallation(dir);
    setenv("FAKE_AV_LOG", dir.file("calls.log").c_str(), 1);
  }
  void TearDown() override {
    antispam::DoneAntivirusEngines();
    core::ResetLibraryState();
  }
  // The three stand-in engines in a host folder of their own.
  std::string InstallEngines() {
    Copy(MA_FAKE_AVAST, "host/avast/libaswengin.so");
    Copy(MA_FAKE_SYMC, "host/symcsapi/libsymcsapi.so");
    Copy(MA_FAKE_RVAV, "host/librvav.so");
    return dir.winPath() + "host\\";
  }
  void Copy(const std::string& from, const std::string& rel) {
    fs::create_directories(fs::path(dir.file(rel)).parent_path());
    fs::copy_file(from, dir.file(rel), fs::copy_options::overwrite_existing);
  }
  testsupport::TempDir dir;
};

TEST(EarlierEngineInfo, FortyByteRecord) {
  const platform::Record r = earlier::EngineInfoRecord({std::string(40, 'd'), 0x1A2B3C4D, -2});
  ASSERT_EQ(r.size(), earlier::kEngineInfoSize);
  EXPECT_EQ(r.U8(0), 31);
  EXPECT_EQ(r.Text(0, 31), std::string(31, 'd'));
  EXPECT_EQ(r.I32(32), 0x1A2B3C4D);
  EXPECT_EQ(r.I32(36), -2);
  const platform::Record empty = earlier::EngineInfoRecord({});
  EXPECT_EQ(empty.Bytes(0, 40), std::string(40, '\0'));
}

// Every engine of the host folder is tried whatever the settings say; the
// date and version stay as the engine gives them.
TEST_F(EarlierAntivirusTest, EnginesOfTheHostFolderBesideTheCurrentOnes) {
  earlier::SetEngineFolder(InstallEngines());
  for (int n : {309, 310, 311, 312}) store::SetConfigInt(n, 0);
  const fs::path cwd = fs::current_path();
  earlier::EngineInfo info;
  ASSERT_TRUE(earlier::GetAntivirusEngineInfo(info));
  EXPECT_EQ(info.date, "17.12.2026");
  EXPECT_EQ(info.version, 0x1A2B3C4D);
  EXPECT_EQ(info.count, 4321);
  EXPECT_EQ(fs::current_path(), cwd);  // loaded by full path
  const std::string calls = dir.read("calls.log");
  EXPECT_NE(calls.find("rvav RVAV_Init"), std::string::npos) << calls;
  for (const char* lib : {"host/avast/libaswengin.so", "host/symcsapi/libsymcsapi.so", "host/librvav.so"}) {
    void* h = dlopen(dir.file(lib).c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(h, nullptr) << lib;
    if (h) dlclose(h);
  }
  earlier::WireAntivirusHooks();
  core::TemplateValues m;
  EXPECT_EQ(earlier::ExpandVariables(m, "[%%VirusDBDate%%]"), "[17.12.2026]");

  // The current build asks only the engines switched on, from the
  // installation folder, and shows the date in the short date form.
  antispam::DoneAntivirusEngines();
  core::ResetLibraryState();
  testsupport::UseStoreInstallation(dir);
  Copy(MA_FAKE_AVAST, "avast/libaswengin.so");
  for (int n : {309, 310, 311, 312}) store::SetConfigInt(n, 0);
  antispam::AntivirusEngineInfo current;
  EXPECT_FALSE(antispam::GetAntivirusEngineInfo(current));
  store::SetConfigInt(309, 1);
  ASSERT_TRUE(antispam::GetAntivirusEngineInfo(current));
  EXPECT_EQ(current.date, "12/17/2026");
  EXPECT_EQ(current.version, "2B.3C.4D");
}

TEST_F(EarlierAntivirusTest, WithoutEnginesTheDateStaysAsWritten) {
  earlier::SetEngineFolder(dir.winPath() + "empty\\");
  earlier::EngineInfo info;
  EXPECT_FALSE(earlier::GetAntivirusEngineInfo(info));
  EXPECT_EQ(earlier::EngineInfoRecord(info).Bytes(0, 40), std::string(40, '\0'));
  earlier::WireAntivirusHooks();
  core::TemplateValues m;
  EXPECT_EQ(earlier::ExpandVariables(m, "%%VirusDBDate%%"), "%%VirusDBDate%%");
}

// The part cap of the current build holds: many parts name at most the
// capped number of files. (How long the walk takes is bench material.)
TEST_F(EarlierAntivirusTest, ManyPartsAreCapped) {
  struct Row {
    const char* what;
    int parts;
    bool uuencoded;
  } rows[] = {{"250 uuencoded blocks", 250, true}, {"100,000 MIME parts", 100000, false}};
  for (const Row& r : rows) {
    std::string msg;
    if (r.uuencoded) {
      msg = "Subject: uu\r\n\r\n";
      for (int i = 0; i < r.parts; ++i)
        msg += "begin 644 f" + std::to_string(i) + ".txt\r\n#86)C\r\n`\r\nend\r\n";
    } else {
      msg = "Subject: many\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
      for (int i = 0; i < r.parts; ++i)
        msg += "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
               "filename=\"p" + std::to_string(i) + ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJD\r\n";
      msg += "--b--\r\n";
    }
    dir.write("many.eml", msg);
    const std::string names = earlier::GetAttachmentNames(dir.winPath() + "many.eml");
    size_t count = names.empty() ? 0 : 1;
    for (size_t p = names.find(", "); p != std::string::npos; p = names.find(", ", p + 2)) ++count;
    EXPECT_GT(count, 100u) << r.what;
    EXPECT_LE(count, 201u) << r.what;
  }
}

// A part sent with the transfer encoding "mime" is Base64 to the earlier
// build and copied as it stands by the current one.
TEST_F(EarlierAntivirusTest, MimeTransferEncodingIsBase64ToTheEarlierBuild) {
  struct Row {
    const char* encoding;
    int earlierCode;
  } rows[] = {{"mime", core::kEncodingBase64},   {" MIME ", core::kEncodingBase64},
              {"base64", core::kEncodingBase64}, {"quoted-printable", core::kEncodingQuotedPrintable},
              {"7bit", core::kEncodingNone},     {"x-uuencode", core::kEncodingUUEncode}};
  for (const Row& r : rows) EXPECT_EQ(earlier::EncodingCode(r.encoding), r.earlierCode) << r.encoding;
  EXPECT_EQ(core::TransferEncodingCode("mime"), core::kEncodingNone);

  dir.write("mime.eml",
            "Subject: m\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
            "--b\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
            "Content-Transfer-Encoding: mime\r\n\r\nQUJD\r\n--b--\r\n");
  for (const bool earlierForm : {true, false}) {
    antispam::TAttachmentList list;
    const std::string folder = dir.winPath() + (earlierForm ? "x1\\" : "x2\\");
    ASSERT_TRUE(antispam::ExtractAttachments(dir.winPath() + "mime.eml", -1, folder, false, true,
                                             false, list,
                                             earlierForm ? antispam::EncodingCodeFn(earlier::EncodingCode)
                                                         : antispam::EncodingCodeFn()));
    ASSERT_EQ(list.size(), 1u);
    std::string bytes;
    ASSERT_TRUE(platform::ReadWholeFile(list[0].File, bytes));
    EXPECT_EQ(bytes, earlierForm ? "ABC" : "QUJD\r\n");
    antispam::DeleteExtractedFiles(list, folder);
  }
}

TEST_F(EarlierAntivirusTest, OldScanSettingsImport) {
  struct Row {
    const char* what;
    int bytes;        // record length written; -1: no file
    uint8_t byte508, byte509;
    int before14, before15;
    int after14, after15;
  } rows[] = {
      {"whole message, delete", 512, 1, 1, 0, 0, 2, 1},
      {"neither", 512, 0, 0, 0, 7, 1, 0},
      {"another value of 509", 512, 3, 9, 0, 0, 2, 3},
      {"no file", -1, 0, 0, 0, 7, 1, 7},
      {"short file", 300, 1, 1, 0, 7, 1, 7},
      {"setting 14 already set", 512, 1, 1, 3, 5, 3, 5},
  };
  for (const Row& r : rows) {
    platform::DeleteFile(store::ConfigFolder() + "scan.cfg");
    if (r.bytes >= 0) {
      std::string rec(static_cast<size_t>(r.bytes), '\0');
      if (rec.size() > 509) {
        rec[508] = static_cast<char>(r.byte508);
        rec[509] = static_cast<char>(r.byte509);
      }
      dir.write("config/scan.cfg", rec);
    }
    store::SetConfigInt(14, r.before14);
    store::SetConfigInt(15, r.before15);
    earlier::ImportOldScanSettings();
    EXPECT_EQ(store::ConfigInt(14), r.after14) << r.what;
    EXPECT_EQ(store::ConfigInt(15), r.after15) << r.what;
    // A later load does not read the file again.
    dir.write("config/scan.cfg", std::string(512, '\0'));
    earlier::ImportOldScanSettings();
    EXPECT_EQ(store::ConfigInt(14), r.after14) << r.what;
  }
}

// The engine information initialises the avast engine once: one work
// handle, kept (not closed) until the engines stop; a second request makes
// none.
TEST_F(EarlierAntivirusTest, EngineInformationInitialisesAvastOnce) {
  earlier::SetEngineFolder(InstallEngines());
  auto count = [&](const std::string& call) {
    const std::string calls = dir.exists("calls.log") ? dir.read("calls.log") : std::string();
    size_t n = 0;
    for (size_t p = calls.find(call); p != std::string::npos; p = calls.find(call, p + 1)) ++n;
    return n;
  };
  earlier::EngineInfo info;
  ASSERT_TRUE(earlier::GetAntivirusEngineInfo(info));
  ASSERT_TRUE(earlier::GetAntivirusEngineInfo(info));
  EXPECT_EQ(count("avworkInitialize"), 1u);
  EXPECT_EQ(count("avworkClose"), 0u);
  antispam::DoneAntivirusEngines();
  EXPECT_EQ(count("avworkClose"), 1u);
}

}  // namespace
