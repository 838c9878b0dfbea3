// Attachment removal for content filters and message rules over real
// messages: the Python email package's test messages and the mails of
// clamav-testfiles, each stored in spool form, with its first named
// attachment removed and with every attachment removed. Python's email
// package reads each result (antispam/tests/removal_compare.py): no new
// defects, the removed parts gone, every other part decoding to its bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "antispam/attachmentactions.h"
#include "antispam/attachments.h"
#include "delivery/filterhooks.h"
#include "delivery/tests/fixture.h"
#include "testsupport/shell.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The message as the SMTP service stores it: CR LF lines, a leading "."
// doubled, a final "." line. An mbox "From " line is not part of it.
std::string SpoolForm(const std::string& raw) {
  std::string out;
  size_t from = 0;
  if (raw.rfind("From ", 0) == 0) from = raw.find('\n') + 1;
  while (from < raw.size()) {
    size_t lf = raw.find('\n', from);
    if (lf == std::string::npos) lf = raw.size();
    std::string line = raw.substr(from, lf - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '.') line.insert(0, ".");
    out += line + "\r\n";
    from = lf + 1;
  }
  return out + ".\r\n";
}

std::vector<std::string> Corpus() {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator("/usr/lib/python3.11/test/test_email/data"))
    if (e.path().filename().string().rfind("msg_", 0) == 0) files.push_back(e.path().string());
  for (const char* f : {"clam.mail", "clam.exe.mbox.base64", "clam.exe.mbox.uu"})
    files.push_back(std::string("/usr/share/clamav-testfiles/") + f);
  std::sort(files.begin(), files.end());
  return files;
}

class AttachmentRemoval : public ::testing::Test, public deliverytest::DeliveryFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(false));
    antispam::WireAttachmentActionHooks();
  }
  void TearDown() override { TearDownInstallation(); }

  // The first attachment name the extraction finds ("" when none).
  std::string FirstName(const std::string& file) {
    antispam::TAttachmentList list;
    const std::string folder = dir.winPath() + "names\\";
    antispam::ExtractAttachments(file, -1, folder, false, true, false, list);
    std::string name;
    for (const auto& o : list)
      if (!o.Name.empty() && o.Generated == 0) {
        name = o.Name;
        break;
      }
    antispam::DeleteExtractedFiles(list);
    fs::remove_all(dir.file("names"));
    return name;
  }

  // Removes name ("" every one) through the content-filter hook; the
  // comparison's output ("" when it passed).
  std::string RemoveAndCompare(const std::string& spool, const std::string& name) {
    dir.write("orig.tmp", spool);
    delivery::TSMTPConnection c = Context(Spool(spool, "work.tmp"));
    delivery::FilterHooks().removeMessageAttachments(c, name, "");
    EXPECT_EQ(c.MessageFile, dir.winPath() + "spool\\work.tmp");
    const char* src = std::getenv("MA_SOURCE_DIR");
    if (!src) return "MA_SOURCE_DIR not set";
    int status = -1;
    const std::string out = testsupport::RunShell(
        "/usr/bin/python3 '" + std::string(src) + "/antispam/tests/removal_compare.py' '" +
            dir.file("orig.tmp") + "' '" + dir.file("spool/work.tmp") + "' '" +
            (name.empty() ? std::string("*") : name) + "' 2>&1",
        status);
    return status == 0 ? std::string() : out;
  }
};

TEST_F(AttachmentRemoval, CorpusKeepsEveryOtherPart) {
  const auto corpus = Corpus();
  ASSERT_GT(corpus.size(), 40u);
  size_t named = 0;
  for (const std::string& path : corpus) {
    SCOPED_TRACE(path);
    const std::string spool = SpoolForm(ReadFile(path));
    dir.write("probe.tmp", spool);
    const std::string name = FirstName(dir.winPath() + "probe.tmp");
    if (!name.empty()) {
      ++named;
      EXPECT_EQ(RemoveAndCompare(spool, name), "") << "removing " << name;
    }
    EXPECT_EQ(RemoveAndCompare(spool, ""), "") << "removing every attachment";
  }
  EXPECT_GE(named, 10u);  // the corpus holds attachments to remove
}

TEST_F(AttachmentRemoval, OnlyTheNamedPartChanges) {
  // Bytes before and after the removed part stay exactly as they were.
  const std::string head =
      "From: a@b\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"Q\"\r\n\r\npreamble\r\n"
      "--Q\r\nContent-Type: text/plain\r\n\r\n..stuffed line\r\nkeep\r\n";
  const std::string removed =
      "--Q\r\nContent-Type: application/octet-stream; name=\"x.bin\"\r\n"
      "Content-Disposition: attachment; filename=\"x.bin\"\r\nContent-Transfer-Encoding: base64\r\n"
      "\r\nAAEC\r\n";
  const std::string tail =
      "--Q\r\nContent-Type: application/octet-stream; name=\"y.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nAwQF\r\n--Q--\r\nepilogue\r\n.\r\n";
  delivery::TSMTPConnection c = Context(Spool(head + removed + tail, "one.tmp"));
  delivery::FilterHooks().removeMessageAttachments(c, "X.BIN", "");
  const std::string after = dir.read("spool/one.tmp");
  ASSERT_TRUE(after.starts_with(head)) << after;
  ASSERT_TRUE(after.ends_with(tail)) << after;
  EXPECT_EQ(after.find("AAEC"), std::string::npos);
  // A replacement name keeps the part under that name.
  delivery::TSMTPConnection d = Context(Spool(head + removed + tail, "two.tmp"));
  delivery::FilterHooks().removeMessageAttachments(d, "x.bin", "old-*");
  const std::string renamed = dir.read("spool/two.tmp");
  EXPECT_NE(renamed.find("filename=\"old-x.bin\""), std::string::npos) << renamed;
  EXPECT_NE(renamed.find("AAEC"), std::string::npos);
  EXPECT_TRUE(renamed.ends_with(tail));
}

}  // namespace
