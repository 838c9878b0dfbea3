// Catalog accounts end to end: commands delivered to a catalog account, the
// response delivered to a local mailbox and read back by Python's email
// package (parts, names, bytes, defects); packages unpacked by our reader.
#include "delivery/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/servertexts.h"
#include "core/strings.h"
#include "fixture.h"
#include "store/logwriter.h"
#include "store/domain_fields.h"
#include "store/domain_numbers.h"
#include "store/packages.h"
#include "testsupport/slapd.h"

namespace {

namespace fs = std::filesystem;
using deliverytest::Field;
using deliverytest::Layout;

// Prints, for each message file: "DEFECTS <n>", "TO <to>", "SUBJECT <s>",
// "TEXT <text part, lines joined by |>", and "PART <name> <hex of bytes>"
// per attachment.
const char* kReader = R"PY(
import sys, email
from email import policy
for path in sys.argv[1:]:
    raw = open(path, 'rb').read()
    if raw.endswith(b'\r\n.\r\n'):
        raw = raw[:-3]
    raw = raw.replace(b'\r\n..', b'\r\n.')
    m = email.message_from_bytes(raw, policy=policy.default)
    defects = len(m.defects) + sum(len(p.defects) for p in m.walk())
    print('DEFECTS', defects)
    print('TO', m['To'])
    print('BCC', m['Bcc'])
    print('SUBJECT', m['Subject'])
    for p in m.walk():
        if p.is_multipart():
            continue
        if p.get_filename():
            print('PART', p.get_filename(), p.get_payload(decode=True).hex())
        else:
            print('TEXT', p.get_payload(decode=True).decode('latin-1').replace('\r\n', '|'))
)PY";

class CatalogTest : public ::testing::Test, public deliverytest::DeliveryFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(false));
    delivery::WireCatalogAccounts();
    store::UpdateLogSettings([&](auto& s) {
      s.logsFolder = dir.winPath() + "logs\\";
      s.levels.fill(1);
    });
    dir.write("reader.py", kReader);
    ASSERT_NO_FATAL_FAILURE(AddUser("one.test", "bob", Layout::kPop3));
    ASSERT_NO_FATAL_FAILURE(AddUser("one.test", "ann", Layout::kPop3));
    dir.write("files/readme.txt", "Read me first.\r\n");
    dir.write("files/price.csv", std::string(5000, 'p') + "\x01\xff");
    dir.write("files/sub/inner.txt", "inner file");
    dir.write("files/sub/deeper/z.bin", std::string(70000, '\x07'));
    dir.write("secret/outside.txt", "must never be sent");
    fs::create_symlink(dir.file("secret/outside.txt"), dir.file("files/link.txt"));
    fs::create_symlink(dir.file("secret"), dir.file("files/linkdir"));
    const std::string files = dir.winPath() + "files\\";
    dir.write("config/catalog.xml",
              "<CATALOGS>\r\n"
              "<CATALOG><NAME>Docs</NAME><PATHENABLED>1</PATHENABLED><PATH>" + files +
                  "</PATH><ITEMS>readme|" + files + "readme.txt\nmissing|" + files +
                  "nothing.txt\n</ITEMS></CATALOG>\r\n"
              "<CATALOG><NAME>Two Words</NAME><PASS>Pa55</PASS><ITEMS>price|" + files +
                  "price.csv</ITEMS></CATALOG>\r\n"
              "<CATALOG><NAME>Deep</NAME><PATHENABLED>true</PATHENABLED><RECURSIVE>1</RECURSIVE><PATH>" +
                  files + "</PATH></CATALOG>\r\n"
              "<CATALOG><NAME>Bundle</NAME><PATHENABLED>1</PATHENABLED><RECURSIVE>1</RECURSIVE>"
              "<PACKAGE>1</PACKAGE><PACKAGENAME>c:\\x\\bundle</PACKAGENAME><PATH>" +
                  files + "</PATH></CATALOG>\r\n"
              "<CATALOG><NAME>Plain</NAME><PACKAGE>1</PACKAGE><PATHENABLED>1</PATHENABLED><PATH>" +
                  files + "</PATH></CATALOG>\r\n"
              "</CATALOGS>\r\n");
    Catalog({});
  }
  void TearDown() override { TearDownInstallation(); }

  // The catalog account files@one.test with the switches on and these
  // fields on top.
  void Catalog(const std::vector<Field>& extra) {
    platform::Record r(store::kUserRecordSize);
    r.SetU8(store::useroff::kAccountType, 5);
    r.SetText(store::useroff::kAliasList, 255, "files");
    std::vector<Field> fields = {{210, "", 1}, {211, "", 1}, {214, "", 1}, {213, "catalog.xml", 0}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    for (const Field& f : fields) Set(r, f.number, f.text, f.value);
    // Rewritten in place: deleting a catalog account deletes its file.
    int32_t index = store::FindAccountIndex("one.test", "files");
    ASSERT_TRUE(store::WriteAccount("one.test", r, index, "test"));
  }

  // Sends the body lines (or the subject) from bob; answers what bob (or
  // `box`) received, read by Python, and empties the mailbox.
  std::vector<std::string> Ask(const std::string& commands, const std::string& box = "bob",
                               const std::string& headers = "From: Bob <bob@one.test>\r\n") {
    EXPECT_TRUE(Deliver("<files@one.test>;", headers + "Subject: " +
                                                 (commands.find('\n') == std::string::npos ? commands : "x") +
                                                 "\r\n\r\n" + commands + "\r\n.\r\n"));
    return Received(box);
  }
  std::vector<std::string> Received(const std::string& box) {
    const fs::path p = dir.file("mail/one.test/" + box);
    std::vector<std::string> names;
    if (fs::is_directory(p))
      for (const auto& e : fs::directory_iterator(p))
        if (e.path().extension() == ".tmp") names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    if (names.empty()) return {};
    std::vector<std::string> argv = {"/usr/bin/python3", dir.file("reader.py")};
    argv.insert(argv.end(), names.begin(), names.end());
    std::string out;
    EXPECT_EQ(testsupport::RunProgram(argv, out), 0) << out;
    for (const std::string& n : names) fs::remove(n);
    std::vector<std::string> lines;
    for (std::string_view l : core::SplitLines(out)) lines.emplace_back(l);
    return lines;
  }
  static std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : bytes) {
      out += digits[ch >> 4];
      out += digits[ch & 15];
    }
    return out;
  }
  std::string Log() {
    store::FlushLogBuffers();
    std::string log;
    if (fs::is_directory(dir.file("logs")))
      for (const auto& e : fs::directory_iterator(dir.file("logs")))
        log += dir.read("logs/" + e.path().filename().string());
    return log;
  }
  std::string Line(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& l : lines)
      if (l.rfind(prefix, 0) == 0) return l;
    return "";
  }
};

TEST_F(CatalogTest, GetsAttachFilesInCommandOrder) {
  const auto got = Ask("GET Docs readme\nget docs price.csv\nGET \"Two Words\" price Pa55\n.\nGET Docs readme");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], "DEFECTS 0");
  EXPECT_EQ(Line(got, "TO "), "TO bob@one.test");
  EXPECT_EQ(Line(got, "SUBJECT "), "SUBJECT Catalog server response");
  EXPECT_EQ(Line(got, "TEXT "),
            "TEXT Enclosed item readme [readme.txt] from the catalog Docs||"
            "Enclosed item price.csv [price.csv] from the catalog Docs||"
            "Enclosed item price [price.csv] from the catalog Two Words||");
  std::vector<std::string> parts;
  for (const std::string& l : got)
    if (l.rfind("PART ", 0) == 0) parts.push_back(l);
  EXPECT_EQ(parts, (std::vector<std::string>{
                       "PART readme.txt " + Hex("Read me first.\r\n"),
                       "PART price.csv " + Hex(std::string(5000, 'p') + "\x01\xff"),
                       "PART price.csv " + Hex(std::string(5000, 'p') + "\x01\xff")}));
}

TEST_F(CatalogTest, RefusalsAnswerWithTheirTexts) {
  struct Case {
    const char* command;
    const char* text;
  } cases[] = {
      {"GET Nowhere readme", "Catalog or item Nowhere not found"},
      {"GET \"Two Words\" price wrong", "Incorrect password"},
      {"GET \"Two Words\" price pa55", "Incorrect password"},  // case-sensitive
      {"GET Docs missing", "File "},                           // an item whose file is gone
      {"GET Docs absent.txt", "files\\absent.txt not found"},
      {"GET \"Two Words\" nothing Pa55", "Catalog or item nothing not found"},  // no PATHENABLED
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto got = Ask(c.command);
    EXPECT_NE(Line(got, "TEXT ").find(c.text), std::string::npos) << Line(got, "TEXT ");
    EXPECT_EQ(Line(got, "PART "), "");
  }
  // No recognised command: no response at all.
  EXPECT_TRUE(Ask("HELLO there\nFETCH Docs readme").empty());
}

// Every way out of the catalog's folder is refused: nothing is attached,
// the answer is "not found", and the log says why.
TEST_F(CatalogTest, RequestsNeverLeaveTheCatalogFolder) {
  const char* attempts[] = {
      "GET Docs ..\\secret\\outside.txt", "GET Docs ../secret/outside.txt",
      "GET Deep ..\\secret\\outside.txt", "GET Deep sub/../../secret/outside.txt",
      "GET Docs sub\\inner.txt",          "GET Docs sub/inner.txt",  // no RECURSIVE
      "GET Deep C:\\etc\\hostname",       "GET Deep c:outside.txt",
      "GET Docs link.txt",                "GET Deep linkdir/outside.txt",
      "GET Bundle ..",                    "GET Bundle linkdir",
  };
  for (const char* a : attempts) {
    SCOPED_TRACE(a);
    const auto got = Ask(a);
    EXPECT_NE(Line(got, "TEXT ").find("File "), std::string::npos) << Line(got, "TEXT ");
    EXPECT_EQ(Line(got, "PART "), "");
  }
  EXPECT_NE(Log().find("GET outside the catalog's folder refused"), std::string::npos);
  // With RECURSIVE a sub-folder is fine, with either separator; "\" as the
  // first character names the folder itself.
  for (const char* ok : {"GET Deep sub/inner.txt", "GET Deep sub\\inner.txt", "GET Docs \\readme.txt"}) {
    const auto got = Ask(ok);
    EXPECT_NE(Line(got, "PART "), "") << ok;
  }
  // A directory listing shows no link that leads out, nor a sub-folder
  // outside.
  const auto dirList = Ask("DIR Deep\nDIR Deep ../secret");
  const std::string text = Line(dirList, "TEXT ");
  EXPECT_NE(text.find("readme.txt, readme.txt, 16 bytes, "), std::string::npos) << text;
  EXPECT_EQ(text.find("link.txt"), std::string::npos) << text;
  EXPECT_EQ(text.find("outside.txt"), std::string::npos) << text;
}

TEST_F(CatalogTest, DirectoryListings) {
  const auto got = Ask("DIR Docs\nDIR Deep sub");
  const std::string text = Line(got, "TEXT ");
  // Docs: its ITEMS (the missing file left out), then PATH's files.
  EXPECT_EQ(text.find("The Docs catalog contains the following files:||readme, readme.txt, 16 bytes, "), 5u)
      << text;
  EXPECT_NE(text.find("price.csv, price.csv, 5002 bytes, "), std::string::npos) << text;
  EXPECT_EQ(text.find("missing,"), std::string::npos) << text;
  // Deep with a sub-folder: only that folder's files, no sub-folders.
  EXPECT_NE(text.find("The Deep catalog contains the following files:||inner.txt, inner.txt, 10 bytes, "),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("z.bin"), std::string::npos) << text;
}

TEST_F(CatalogTest, FolderPackagesUnpackToTheSameFiles) {
  const auto got = Ask("GET Bundle sub\nGET Plain sub");
  const std::string text = Line(got, "TEXT ");
  EXPECT_NE(text.find("Enclosed item bundle.qdp [bundle.qdp] from the catalog Bundle"), std::string::npos);
  EXPECT_NE(text.find("Enclosed item package.qdp [package.qdp] from the catalog Plain"), std::string::npos);
  std::vector<std::string> parts;
  for (const std::string& l : got)
    if (l.rfind("PART ", 0) == 0) parts.push_back(l);
  ASSERT_EQ(parts.size(), 2u);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string expectedName = i == 0 ? "bundle.qdp" : "package.qdp";
    ASSERT_EQ(parts[i].rfind("PART " + expectedName + " ", 0), 0u) << parts[i];
    const std::string hex = parts[i].substr(6 + expectedName.size());
    std::string bytes;
    for (size_t k = 0; k + 1 < hex.size(); k += 2) bytes += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
    const std::string pkg = "pkg" + std::to_string(i);
    dir.write(pkg + ".qdp", bytes);
    fs::create_directories(dir.file(pkg));
    ASSERT_TRUE(store::ExtractPackage(dir.winPath() + pkg + ".qdp", dir.winPath() + pkg + "\\", true, "", 0, ""));
    EXPECT_EQ(dir.read(pkg + "/inner.txt"), "inner file");
    EXPECT_EQ(dir.read(pkg + "/deeper/z.bin"), std::string(70000, '\x07'));
  }
  // No package file is left in the temporary folder.
  for (const auto& e : fs::directory_iterator(dir.file("temp")))
    EXPECT_NE(e.path().extension(), ".qdp") << e.path();
}

TEST_F(CatalogTest, ResponseAddressAndSender) {
  // SENDTO alone: a response with an empty text part, to that address.
  auto got = Ask("SENDTO ann@one.test", "ann");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(Line(got, "TO "), "TO ann@one.test");
  EXPECT_EQ(Line(got, "TEXT "), "TEXT ");
  EXPECT_EQ(Line(got, "PART "), "");
  // Reply-To wins over From.
  got = Ask("GET Docs readme", "ann", "From: bob@one.test\r\nReply-To: Ann <ann@one.test>\r\n");
  EXPECT_EQ(Line(got, "TO "), "TO ann@one.test");
  // Nothing to answer to: no From, no Reply-To and the null sender.
  const std::string spool = Spool("Subject: x\r\n\r\nGET Docs readme\r\n.\r\n");
  delivery::TSMTPConnection c;
  c.MessageFile = spool;
  c.Sender = "<>";
  delivery::SetContextRecipients(c, "<files@one.test>;");
  EXPECT_TRUE(delivery::DeliverMessage(c, false));
  EXPECT_TRUE(Received("bob").empty());
  EXPECT_TRUE(Received("ann").empty());
  // Commands in the subject, and a subject that tries to add a header.
  Catalog({{209, "", 1}});
  got = Ask("=?utf-8?q?SENDTO_ann@one.test=0D=0ABcc:_eve@one.test?=");
  EXPECT_EQ(Line(got, "TO "), "TO bob@one.test");
  EXPECT_EQ(Line(got, "BCC "), "BCC None");
  EXPECT_EQ(Line(got, "DEFECTS "), "DEFECTS 0");
  EXPECT_TRUE(Received("ann").empty());
  EXPECT_TRUE(handedOff.empty());
  got = Ask("GET Docs readme");
  EXPECT_NE(Line(got, "PART "), "");
}

TEST_F(CatalogTest, AccountPasswordAndSwitches) {
  Catalog({{208, "Acc0unt", 0}});
  {
    const auto ok = Ask("GET Acc0unt Docs readme");
    EXPECT_NE(Line(ok, "PART "), "") << Line(ok, "TEXT ");
  }
  EXPECT_EQ(Line(Ask("GET wrong Docs readme"), "TEXT "), "TEXT Incorrect password||");
  // The switch is looked at after the password.
  Catalog({{208, "Acc0unt", 0}, {210, "", 0}});
  EXPECT_EQ(Line(Ask("GET wrong Docs readme"), "TEXT "), "TEXT Insufficient rights||");
  EXPECT_EQ(Line(Ask("GET Acc0unt Docs readme"), "TEXT "), "TEXT Insufficient rights||");
  Catalog({{211, "", 0}, {214, "", 0}});
  EXPECT_EQ(Line(Ask("DIR Docs\nSENDTO ann@one.test"), "TEXT "),
            "TEXT Insufficient rights||Insufficient rights||");
  // Passwords are never written to the log.
  const std::string log = Log();
  EXPECT_NE(log.find("refused (password)"), std::string::npos) << log;
  EXPECT_EQ(log.find("Acc0unt"), std::string::npos) << log;
  EXPECT_EQ(log.find("wrong"), std::string::npos) << log;
}

TEST(CatalogCommands, WordsAndQuotes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(delivery::SplitCatalogCommand("GET  \"Two   Words\"   item"), (V{"GET", "Two Words", "item"}));
  EXPECT_EQ(delivery::SplitCatalogCommand("DIR x"), (V{"DIR", "x"}));
  EXPECT_EQ(delivery::SplitCatalogCommand("get \"a\"b\" c"), (V{"get", "ab c"}));
  EXPECT_EQ(delivery::SplitCatalogCommand(""), (V{""}));
}

// ---- Packages that keep to the catalog, "\" alone, bounded responses ----

class CatalogBoundsTest : public CatalogTest {
 protected:
  // The PART lines of a response, in order.
  static std::vector<std::string> Parts(const std::vector<std::string>& lines) {
    std::vector<std::string> parts;
    for (const std::string& l : lines)
      if (l.rfind("PART ", 0) == 0) parts.push_back(l);
    return parts;
  }
  // Unpacks the package a PART line carries into dir/<folder> with our
  // reader; its files with their bytes ("" and nothing when it is refused).
  std::map<std::string, std::string> Unpacked(const std::string& part, const std::string& folder) {
    const std::string hex = part.substr(part.rfind(' ') + 1);
    std::string bytes;
    for (size_t k = 0; k + 1 < hex.size(); k += 2)
      bytes += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
    dir.write(folder + ".qdp", bytes);
    std::map<std::string, std::string> files;
    if (!store::ExtractPackage(dir.winPath() + folder + ".qdp", dir.winPath() + folder + "\\", true, "", 0, ""))
      return files;
    for (const auto& e : fs::recursive_directory_iterator(dir.file(folder)))
      if (e.is_regular_file())
        files[fs::relative(e.path(), dir.file(folder)).generic_string()] =
            dir.read(folder + "/" + fs::relative(e.path(), dir.file(folder)).generic_string());
    return files;
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // The largest message of one.test, in kB.
  void DomainLargestMessage(int32_t kb) {
    SaveDomain(0, [kb](platform::RecordView r) {
      r.SetI32(store::FindDomainField(store::domainprop::kMaxMessageSize)->offset, kb);
    });
  }
  static std::string Noise(size_t n) {
    std::string out(n, '\0');
    uint32_t x = 2463534242u;
    for (char& c : out) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    return out;
  }
};

// A folder package held a file that a link in the tree led to outside the
// catalog, one odd file name made the whole package unreadable, and "\"
// alone was refused: links out and names the package cannot hold are left
// out (logged), and "\" alone names PATH itself.
TEST_F(CatalogBoundsTest, PackagesKeepToTheCatalogFolder) {
  fs::create_symlink(dir.file("secret/outside.txt"), dir.file("files/sub/leak.txt"));
  fs::create_symlink(dir.file("files/readme.txt"), dir.file("files/sub/near.txt"));
  const auto got = Ask("GET Bundle sub");
  EXPECT_NE(Line(got, "TEXT ").find("Enclosed item bundle.qdp [bundle.qdp] from the catalog Bundle"),
            std::string::npos);
  const auto parts = Parts(got);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(Unpacked(parts[0], "sub"), (std::map<std::string, std::string>{
                                           {"deeper/z.bin", std::string(70000, '\x07')},
                                           {"inner.txt", "inner file"},
                                           {"near.txt", "Read me first.\r\n"}}));
  EXPECT_NE(Log().find("leak.txt left out"), std::string::npos);

  dir.write("files/odd/ok.txt", "fine");
  for (const char* odd : {"files/odd/a:b.txt", "files/odd/cr\r\nlf.txt", "files/odd/soh\x01.txt"})
    std::ofstream(dir.file(odd), std::ios::binary) << "odd";
  const auto oddParts = Parts(Ask("GET Bundle odd"));
  ASSERT_EQ(oddParts.size(), 1u);
  EXPECT_EQ(Unpacked(oddParts[0], "odd"), (std::map<std::string, std::string>{{"ok.txt", "fine"}}));
  EXPECT_NE(Log().find("a:b.txt left out"), std::string::npos);

  const auto root = Ask("GET Bundle \\");
  const std::string text = Line(root, "TEXT ");
  EXPECT_NE(text.find("Enclosed item bundle.qdp [bundle.qdp] from the catalog Bundle"), std::string::npos) << text;
  const auto rootParts = Parts(root);
  ASSERT_EQ(rootParts.size(), 1u) << text;
  const auto whole = Unpacked(rootParts[0], "whole");
  EXPECT_EQ(whole.count("readme.txt") ? whole.at("readme.txt") : "", "Read me first.\r\n");
  EXPECT_EQ(whole.count("sub/inner.txt") ? whole.at("sub/inner.txt") : "", "inner file");
  EXPECT_EQ(whole.count("link.txt"), 0u);
  EXPECT_EQ(whole.count("sub/leak.txt"), 0u);
  EXPECT_EQ(whole.count("odd/ok.txt"), 1u);
  for (const auto& [name, bytes] : whole) EXPECT_NE(bytes, "must never be sent") << name;
  // "\" alone without PACKAGE names a folder, which is no file to send.
  EXPECT_NE(Line(Ask("GET Deep \\"), "TEXT ").find("File "), std::string::npos);
}

// 20 GETs of a 3 MB file made an 86 MB response: a response stays within
// the largest message of the catalog's domain (10,240,000 bytes when it
// sets none), and each attachment left out has a line in the text.
TEST_F(CatalogBoundsTest, ResponsesStayWithinTheLargestMessage) {
  dir.write("files/big.bin", Noise(3000000));
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "GET Docs big.bin\n";
  const auto sizeOfResponse = [&](const std::string& commands, std::vector<std::string>& lines) {
    EXPECT_TRUE(Deliver("<files@one.test>;", "From: Bob <bob@one.test>\r\nSubject: x\r\n\r\n" + commands +
                                                 "\r\n.\r\n"));
    uintmax_t size = 0;
    for (const auto& e : fs::directory_iterator(dir.file("mail/one.test/bob")))
      if (e.path().extension() == ".tmp") size += fs::file_size(e.path());
    lines = Received("bob");
    return size;
  };
  struct Case {
    int32_t domainKb;
    int64_t limit;
    std::string commands;
    size_t parts, notes;
  };
  const std::vector<Case> cases = {
      {0, delivery::kCatalogResponseLimit, twenty, 2, 18},
      {5000, 5000 * 1024, twenty, 1, 19},
      {5000, 5000 * 1024, "GET Docs big.bin\nGET Bundle \\\nGET Docs readme", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.domainKb) + " kB: " + c.commands.substr(0, 40));
    DomainLargestMessage(c.domainKb);
    EXPECT_EQ(delivery::CatalogResponseLimit("files@one.test"), c.limit);
    std::vector<std::string> lines;
    const uintmax_t size = sizeOfResponse(c.commands, lines);
    // The stored copy carries the few header lines delivery adds.
    EXPECT_LE(size, static_cast<uintmax_t>(c.limit) + 1024);
    EXPECT_EQ(Line(lines, "DEFECTS "), "DEFECTS 0");
    const auto parts = Parts(lines);
    EXPECT_EQ(parts.size(), c.parts);
    for (const std::string& p : parts) EXPECT_EQ(p.rfind("PART ", 0), 0u);
    const std::string text = Line(lines, "TEXT ");
    EXPECT_EQ(Count(text, "] left out: a response holds at most " + std::to_string(c.limit) + " bytes"), c.notes)
        << text.substr(0, 600);
  }
  EXPECT_NE(Log().find("left out, the response would pass"), std::string::npos);
  // The package made for an attachment left out is not kept.
  for (const auto& e : fs::directory_iterator(dir.file("temp"))) EXPECT_FALSE(e.is_regular_file()) << e.path();

  // Directory lines stop at the bound too.
  for (int i = 0; i < 400; ++i) dir.write("files/many/f" + std::to_string(1000 + i) + ".txt", "x");
  DomainLargestMessage(20);
  std::string dirs;
  for (int i = 0; i < 10; ++i) dirs += "DIR Deep many\n";
  std::vector<std::string> lines;
  EXPECT_LE(sizeOfResponse(dirs, lines), 20u * 1024 + 1024);
  EXPECT_NE(Line(lines, "TEXT ").find("Further files left out: a response holds at most 20480 bytes"),
            std::string::npos);
}

}  // namespace
