// Header and footer texts inserted into Python's email test messages and
// generated plain, HTML, quoted-printable and Base64 messages (single part,
// multipart/alternative, multipart/mixed with attachments), each decoded
// again by Python's email package (delivery/tests/mime_oracle.py) and by
// munpack (delivery/tests/munpack_oracle.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/codecs.h"
#include "delivery/mailbox.h"
#include "delivery/rewrite.h"
#include "delivery/tests/fixture.h"
#include "platform/fs.h"
#include "testsupport/shell.h"

namespace {

using namespace deliverytest;

std::string WithCRLF(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

std::string Spooled(const std::string& m) {
  std::string out;
  bool lineStart = true;
  for (char ch : m) {
    if (lineStart && ch == '.') out += '.';
    out += ch;
    lineStart = ch == '\n';
  }
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  return out + ".\r\n";
}

std::string Lines(int code, const std::string& text) {
  std::string out;
  for (const std::string& l : core::EncodeBodyLines(code, text)) out += l + "\r\n";
  return out;
}

std::vector<std::string> Generated() {
  const std::string text = "Hello,\r\n.a line with a dot\r\n" + std::string(120, 'w') +
                           " caf\xe9 =x\r\nlast line";  // odd length for Base64
  const std::string html = "<html><body><p>Hello</p>\r\n<p>caf\xe9</p></body></html>";
  static const char kBin[] = "\x89PNG\r\n\x1a\n\0\0\0binary";
  const std::string bin(kBin, sizeof kBin - 1);
  auto single = [&](const std::string& type, const std::string& cte, int code,
                    const std::string& body) {
    return "Subject: t\r\nMIME-Version: 1.0\r\nContent-Type: " + type +
           "\r\nContent-Transfer-Encoding: " + cte + "\r\n\r\n" + Lines(code, body);
  };
  auto part = [&](const std::string& type, const std::string& cte, int code,
                  const std::string& body, const std::string& extra = "") {
    return "Content-Type: " + type + extra + "\r\nContent-Transfer-Encoding: " + cte +
           "\r\n\r\n" + Lines(code, body);
  };
  const std::string alt = "--alt\r\n" + part("text/plain; charset=iso-8859-1", "quoted-printable", 3, text) +
                          "--alt\r\n" + part("text/html", "base64", 0, html) + "--alt--\r\n";
  std::vector<std::string> out = {
      single("text/plain", "7bit", 2, "plain\r\nbody\r\n"),
      single("text/html", "8bit", 2, html + "\r\n"),
      single("text/plain; charset=iso-8859-1", "quoted-printable", 3, text),
      single("text/plain", "base64", 0, text),
      single("text/html", "base64", 0, html),
      "Subject: t\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=alt\r\n\r\n" + alt,
      "Subject: t\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n"
      "--mix\r\n" + part("text/plain", "base64", 0, text) +
          "--mix\r\n" + part("image/png", "base64", 0, bin, "; name=\"a.png\"") +
          "--mix\r\n" + part("text/plain", "7bit", 2, "attached text\r\n", "; name=\"b.txt\"") +
          "--mix--\r\n",
      "Subject: t\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n"
      "--mix\r\nContent-Type: multipart/alternative; boundary=alt\r\n\r\n" + alt +
          "--mix\r\n" + part("application/octet-stream", "base64", 0, bin, "; name=\"x.bin\"") +
          "--mix--\r\n",
  };
  return out;
}

class MimeOracleTest : public ::testing::Test, public DeliveryFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(SetUpInstallation(false)); }
  void TearDown() override { TearDownInstallation(); }
};

TEST_F(MimeOracleTest, PythonAndMunpackDecodeHeaderOriginalFooter) {
  std::vector<std::string> corpus = Generated();
  size_t python = 0;
  for (const auto& d : fs::directory_iterator("/usr/lib")) {
    const fs::path data = d.path() / "test" / "test_email" / "data";
    if (d.path().filename().string().rfind("python3", 0) != 0 || !fs::is_directory(data)) continue;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(data))
      if (e.path().filename().string().rfind("msg_", 0) == 0) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& p : files) {
      // Left out: msg_19 has no header block (its first lines read as a
      // folded header here and as body to Python), and msg_38's text holds
      // its enclosing parts' boundary lines, on purpose ambiguous.
      const std::string name = p.filename().string();
      if (name == "msg_19.txt" || name == "msg_38.txt") continue;
      std::ifstream in(p, std::ios::binary);
      corpus.push_back(WithCRLF(std::string(std::istreambuf_iterator<char>(in), {})));
      ++python;
    }
    break;
  }
  ASSERT_GT(python, 40u) << "Python's email test messages (libpython3.11-testsuite) are missing";
  dir.write("config/head.txt", "HEAD line\r\n");
  dir.write("config/head.htm", "<p>HEAD</p>\r\n");
  dir.write("config/foot.txt", "FOOT line\r\n");
  dir.write("config/foot.htm", "<p>FOOT</p>\r\n");
  fs::create_directories(dir.file("oracle"));
  const std::string oracle = dir.winPath() + "oracle\\";
  size_t changed = 0;
  for (size_t i = 0; i < corpus.size(); ++i) {
    const std::string file = Spool(Spooled(corpus[i]), "m" + std::to_string(i) + ".tmp");
    std::string out;
    delivery::InsertHeaderFooter(file, "head.txt;head.htm", "foot.htm;foot.txt", out, false, false,
                                 nullptr);
    changed += out != file;
    const std::string n = std::to_string(i);
    ASSERT_TRUE(delivery::CopyUnstuffed(oracle + "orig_" + n + ".eml", file));
    ASSERT_TRUE(delivery::CopyUnstuffed(oracle + "new_" + n + ".eml", out));
    if (out != file) platform::DeleteFile(out);
  }
  EXPECT_GT(changed, corpus.size() / 2);
  const char* src = std::getenv("MA_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  // Two decoders of their own: Python's email package and munpack.
  for (const char* script : {"mime_oracle.py", "munpack_oracle.py"}) {
    SCOPED_TRACE(script);
    const std::string cmd = "/usr/bin/python3 '" + std::string(src) + "/delivery/tests/" + script +
                            "' '" + dir.file("oracle") + "' 2>&1";
    int status = -1;
    const std::string report = testsupport::RunShell(cmd, status);
    EXPECT_EQ(status, 0) << report;
  }
}

}  // namespace
