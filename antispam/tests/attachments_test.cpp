// Attachment extraction: what each kind of part becomes, the file limit,
// names that try to leave the folder, and the bytes against Debian's
// ripmime and munpack on the Python email test messages and the
// clamav-testfiles mails.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "antispam/attachments.h"
#include "core/codecs.h"
#include "core/mime.h"
#include "platform/path.h"
#include "core/state.h"
#include "store/config.h"
#include "testsupport/installation.h"
#include "testsupport/shell.h"
#include "testsupport/tempdir.h"

namespace fs = std::filesystem;

namespace {

using antispam::TAttachmentList;

class Extraction : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetLibraryState();
    testsupport::UseStoreInstallation(dir);
  }
  void TearDown() override { core::ResetLibraryState(); }

  // Returns the Windows form of the path, which the extraction takes. The default name matters to
  // callers: the copy of the whole message is later expected as out\msg.tmp.
  std::string Message(const std::string& bytes, const std::string& name = "msg.tmp") {
    dir.write(name, bytes);
    return dir.winPath() + name;
  }
  std::string Out() const { return dir.winPath() + "out\\"; }
  // The flags come in another order than in ExtractAttachments: here whole, overwrite, noHtml,
  // there overwrite, noHtml, whole. A failed call is recorded, but the list is still returned, so
  // the caller's own checks run too.
  TAttachmentList Extract(const std::string& bytes, bool whole = false, bool overwrite = false,
                          bool noHtml = false) {
    TAttachmentList list;
    EXPECT_TRUE(antispam::ExtractAttachments(Message(bytes), -1, Out(), overwrite, noHtml, whole, list));
    return list;
  }
  // File holds a Windows path, so it is converted before opening. A file that can't be opened
  // reads as an empty string, which shows up as a mismatch wherever content is expected.
  std::string Read(const antispam::TAttachmentObject& o) {
    std::ifstream in(platform::NativePath(o.File), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> FilesInside() {
    std::vector<std::string> out;
    // Iterating a missing folder would throw; with nothing extracted the answer is an empty list.
    if (!fs::exists(dir.file("out"))) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir.file("out")))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir.file("out")).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Every regular file of the test folder (to see nothing landed outside).
  std::vector<std::string> AllFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir.path()).string());
    // Sorted because directory order is unspecified and std::set_difference needs sorted ranges.
    std::sort(out.begin(), out.end());
    return out;
  }

  // As a member it outlives TearDown, so the library state is reset while the folder still exists.
  testsupport::TempDir dir;
};

// Each part holds its own headers, blank line and body, and must end with a line break, since the
// next delimiter is appended directly. The preamble and epilogue lie outside the parts and must
// not turn up as files, which the exact list sizes in the tests check.
std::string Multipart(const std::vector<std::string>& parts, const std::string& b = "BOUND") {
  std::string m = "From: a@x.test\r\nTo: b@y.test\r\nSubject: t\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\npreamble\r\n";
  for (const std::string& p : parts) m += "--" + b + "\r\n" + p;
  m += "--" + b + "--\r\nepilogue\r\n";
  return m;
}

// Splits the encoded text at the given width, which must not be 0 or the loop would never advance.
// 5000 bytes encode to 6668 characters: 88 lines at width 76, 7 lines at width 1000. At width 70
// the groups of four characters straddle line ends, so a decoder has to carry the rest over.
std::string Base64Lines(const std::string& data, size_t width) {
  const std::string enc = core::Base64Encode(data);
  std::string out;
  for (size_t i = 0; i < enc.size(); i += width) out += enc.substr(i, width) + "\r\n";
  return out;
}

// Repeatable test bytes, the same on each run. With seed 1 they start 7, 138, 13. The i >> 5 term
// keeps the data from repeating every 256 bytes: byte 256 is 15, not 7 again, so a lost or doubled
// block changes the comparison.
std::string Binary(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 5)) & 0xff);
  return s;
}

// The name goes between the quotes unescaped, so backslashes and quotes in it reach the header
// parser raw. It appears only in Content-Type; there is no Content-Disposition header.
std::string Attachment(const std::string& name, const std::string& data, size_t width = 76) {
  return "Content-Type: application/octet-stream; name=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64Lines(data, width);
}

TEST_F(Extraction, EachKindOfPartBecomesItsFile) {
  const std::string bin = Binary(5000, 1);
  struct Case {
    std::string label;
    std::string part;
    bool whole;
    std::string name;   // object name; "" generated
    std::string bytes;  // file content
    std::string ext;    // extension of a generated name
  };
  // Parts without a transfer encoding keep the line break before the boundary, so "hello\r\n"
  // stays seven bytes, while the quoted-printable part loses it. In the uuencoded line the leading
  // # announces three bytes, the length of "abc".
  const std::vector<Case> cases = {
      {"base64 in 76-character lines", Attachment("a.bin", bin), false, "a.bin", bin, ""},
      // Lines far beyond 255 characters, and lines not a multiple of four.
      {"base64 in 1000-character lines", Attachment("long.bin", bin, 1000), false, "long.bin", bin, ""},
      {"base64 in 70-character lines", Attachment("odd.bin", bin, 70), false, "odd.bin", bin, ""},
      {"quoted-printable with a soft break",
       "Content-Type: text/plain; name=\"q.txt\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "caf=E9 =\r\nsoft\r\nline two\r\n",
       false, "q.txt", "caf\xe9 soft\r\nline two", ""},  // the last break is the boundary's
      {"uuencoded part", "Content-Type: application/octet-stream; name=\"u.bin\"\r\n"
       "Content-Transfer-Encoding: x-uuencode\r\n\r\nbegin 644 u.bin\r\n#86)C\r\n`\r\nend\r\n",
       false, "u.bin", "abc", ""},
      {"dot-stuffed text line keeps one dot",
       "Content-Type: text/plain; name=\"d.txt\"\r\n\r\n..starts with a dot\r\nplain\r\n", false,
       "d.txt", ".starts with a dot\r\nplain\r\n", ""},
      {"unnamed html part under a generated name", "Content-Type: text/html\r\n\r\n<p>x</p>\r\n",
       false, "", "<p>x</p>\r\n", ".html"},
      {"unnamed text part only with the whole message", "Content-Type: text/plain\r\n\r\nhello\r\n",
       true, "", "hello\r\n", ".tmp"},
      {"name from filename= with RFC 2047",
       "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
       "filename=\"=?utf-8?B?w6lk?=.txt\"\r\nContent-Transfer-Encoding: base64\r\n\r\nYWJj\r\n",
       false, "\xc3\xa9" "d.txt", "abc", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case starts without an output folder, so no file of an earlier case can take a name.
    fs::remove_all(dir.file("out"));
    TAttachmentList list = Extract(Multipart({c.part}), c.whole);
    // With whole set, the copy of the message follows the part, hence two entries instead of one.
    ASSERT_EQ(list.size(), c.whole ? 2u : 1u);
    EXPECT_EQ(list[0].Name, c.name);
    EXPECT_EQ(list[0].Generated, c.name.empty() ? 1 : 0);
    EXPECT_EQ(Read(list[0]), c.bytes);
    EXPECT_EQ(list[0].Size, c.bytes.size());
    EXPECT_EQ(list[0].PartTag, -1);
    EXPECT_EQ(list[0].MessageFile, dir.winPath() + "msg.tmp");
    // A generated file name can't be predicted, so only its extension is checked.
    if (!c.ext.empty()) {
      EXPECT_TRUE(list[0].File.ends_with(c.ext)) << list[0].File;
    }
    if (c.whole) {
      EXPECT_EQ(list[1].Generated, 1);
      EXPECT_EQ(list[1].File, Out() + "msg.tmp");
    }
  }
}

TEST_F(Extraction, UnnamedPartsAndNoHtml) {
  const std::string m = Multipart({"Content-Type: text/plain\r\n\r\nbody\r\n",
                                   "Content-Type: text/html\r\n\r\n<b>x</b>\r\n"});
  // The unnamed text part is skipped here; it becomes a file only when the whole message is asked
  // for.
  EXPECT_EQ(Extract(m).size(), 1u);                  // the html part
  fs::remove_all(dir.file("out"));
  EXPECT_EQ(Extract(m, false, false, true).size(), 0u);  // no html parts
  fs::remove_all(dir.file("out"));
  EXPECT_EQ(Extract(m, true).size(), 3u);  // both parts and the message
}

// Name is what the message says, File is where the bytes went. They differ when a name is taken:
// the second file gets a unique prefix and a dot before "same.bin". Code that needs the bytes must
// therefore use File and not build a path from Name.
TEST_F(Extraction, TakenNameGetsAUniqueFileButKeepsItsName) {
  const std::string m = Multipart({Attachment("same.bin", "one"), Attachment("same.bin", "two")});
  TAttachmentList list = Extract(m);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "same.bin");
  EXPECT_EQ(list[1].Name, "same.bin");
  EXPECT_EQ(list[0].File, Out() + "same.bin");
  EXPECT_NE(list[1].File, list[0].File);
  EXPECT_TRUE(list[1].File.ends_with(".same.bin"));
  EXPECT_EQ(Read(list[0]), "one");
  EXPECT_EQ(Read(list[1]), "two");
  // With overwrite the second replaces the first.
  fs::remove_all(dir.file("out"));
  // Overwriting doesn't merge entries: the list still holds two, though the second part was
  // written to the path of the first.
  list = Extract(m, false, true);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].File, Out() + "same.bin");
  EXPECT_EQ(Read(list[1]), "two");
}

// Blocks are found in the body of a message without MIME headers, and the text around them gives
// no entry. The closing line is accepted as "end" and as "END". The second block's length
// character $ stands for four bytes, so the padding after "defg" is dropped.
TEST_F(Extraction, UuencodedBlocksOfPlainText) {
  const std::string text =
      "From: a@x.test\r\nSubject: uu\r\n\r\nSee the files.\r\n"
      "begin 644 first.txt\r\n#86)C\r\n`\r\nend\r\n"
      "between\r\n"
      "begin 600 second.txt\r\n$9&5F9P``\r\n`\r\nEND\r\n";
  TAttachmentList list = Extract(text);
  ASSERT_EQ(list.size(), 2u);
  // A block counts as generated and has an empty Name, although its file takes the name from the
  // begin line. To learn a block's name, look at File.
  EXPECT_EQ(list[0].Name, "");
  EXPECT_EQ(list[0].Generated, 1);
  EXPECT_EQ(list[0].File, Out() + "first.txt");
  EXPECT_EQ(Read(list[0]), "abc");
  EXPECT_EQ(Read(list[1]), "defg");
  // A part tag other than -1 puts blocks into scan\.
  fs::remove_all(dir.file("out"));
  TAttachmentList tagged;
  // Called directly because the Extract helper always passes the tag -1. The tag is also copied
  // into the entries.
  ASSERT_TRUE(antispam::ExtractAttachments(Message(text), 3, Out(), false, false, false, tagged));
  ASSERT_EQ(tagged.size(), 2u);
  EXPECT_EQ(tagged[0].File, Out() + "scan\\first.txt");
  EXPECT_EQ(tagged[0].PartTag, 3);
}

TEST_F(Extraction, NamesNeverLeaveTheFolder) {
  const std::vector<std::string> names = {
      "../../escape1.bin", "..\\..\\escape2.bin", "C:\\Windows\\escape3.bin", "/etc/escape4.bin",
      "..", ".", "..\\", "sub/../../escape5.bin", "a\x01:b*?<>|\".bin"};
  std::vector<std::string> parts;
  // The content repeats the name, so the files differ from one another.
  for (const std::string& n : names) parts.push_back(Attachment(n, "x" + n));
  // The extra text part goes in before "--BOUND--", which matches just the closing delimiter, as
  // the others are followed by a line break.
  std::string m = Multipart(parts);
  // uuencoded blocks with climbing names, in a text part.
  m.insert(m.find("--BOUND--"),
           "--BOUND\r\nContent-Type: text/plain\r\n\r\nbegin 644 ../../uu1.bin\r\n#86)C\r\n`\r\nend\r\n"
           "begin 644 ..\\..\\uu2.bin\r\n#86)C\r\n`\r\nend\r\nbegin 644 ..\r\n#86)C\r\n`\r\nend\r\n");
  // Taken before Extract writes msg.tmp, which is why that name is erased from the later listing.
  const std::vector<std::string> before = AllFiles();
  TAttachmentList list = Extract(m);
  // Nine names and three blocks give twelve entries: even "..", "." and "..\" are stored under
  // some usable name instead of being dropped.
  EXPECT_EQ(list.size(), names.size() + 3);
  for (const auto& o : list) {
    EXPECT_TRUE(platform::PathIsInside(o.File, Out())) << o.File;
    EXPECT_EQ(o.Name.find_first_of("/\\:"), std::string::npos) << o.Name;
  }
  // Nothing but the extracted files was added, all of them inside out\.
  std::vector<std::string> after = AllFiles();
  std::erase(after, std::string("msg.tmp"));
  std::vector<std::string> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  for (const std::string& f : added) EXPECT_TRUE(f.starts_with("out/")) << f;
  // Equal counts show that each entry has a file of its own; two entries sharing one would make
  // this smaller.
  EXPECT_EQ(added.size(), list.size());
  // Separators and the drive colon are removed while dots stay: "../../escape1.bin" becomes
  // "....escape1.bin".
  EXPECT_TRUE(fs::exists(dir.file("out/....escape1.bin")));
  EXPECT_TRUE(fs::exists(dir.file("out/CWindowsescape3.bin")));
}

TEST_F(Extraction, TwoHundredAndFiftyAttachmentsGiveTwoHundredAndOneFiles) {
  std::vector<std::string> parts;
  for (int i = 0; i < 250; ++i) parts.push_back(Attachment("f" + std::to_string(i) + ".bin", "d"));
  TAttachmentList list = Extract(Multipart(parts));
  // The limit lets through one more than 200: f0.bin to f200.bin are stored and the remaining 49
  // parts are ignored.
  EXPECT_EQ(list.size(), 201u);
  EXPECT_EQ(FilesInside().size(), 201u);
  EXPECT_EQ(list.back().Name, "f200.bin");
  // The whole-message copy comes on top of the limit.
  fs::remove_all(dir.file("out"));
  // 201 parts plus the copy of the message.
  EXPECT_EQ(Extract(Multipart(parts), true).size(), 202u);
}

TEST_F(Extraction, NestingAndUndeclaredBoundaries) {
  // Nested three deep, and an outer boundary that closes an unclosed inner
  // level.
  const std::string inner = "Content-Type: multipart/mixed; boundary=\"IN\"\r\n\r\n--IN\r\n" +
                            Attachment("inner.bin", "inner") + "\r\n";  // never closed
  // The inner level has no "--IN--" line, so the outer delimiter has to end it; otherwise
  // outer.bin would be swallowed by the inner part.
  TAttachmentList list = Extract(Multipart({inner, Attachment("outer.bin", "outer")}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(Read(list[0]), "inner");
  EXPECT_EQ(Read(list[1]), "outer");

  // Deeper than the bound: the innermost multipart is one part (not walked).
  std::string deep = Attachment("deepest.bin", "deep");
  // Each round wraps the previous text in one more multipart with its own boundary, L0, L1 and so
  // on. Multipart adds another level, so the attachment lies three levels beyond the bound.
  for (int i = 0; i < core::kMaxMimeNesting + 2; ++i) {
    const std::string b = "L" + std::to_string(i);
    deep = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n" + deep +
           "\r\n--" + b + "--\r\n";
  }
  fs::remove_all(dir.file("out"));
  list = Extract(Multipart({deep}));
  // The level that is no longer walked counts as an unnamed part, so without the whole message
  // nothing is stored.
  EXPECT_TRUE(list.empty());
  fs::remove_all(dir.file("out"));
  list = Extract(Multipart({deep}), true);
  ASSERT_EQ(list.size(), 2u);  // the deep level as one .tmp part, and the message
  // The .tmp file holds that level undecoded, so the header naming the attachment is still
  // readable in it.
  EXPECT_NE(Read(list[0]).find("deepest.bin"), std::string::npos);

  // A message without type or boundary whose body has one.
  const std::string undeclared =
      "From: a@x.test\r\nSubject: u\r\n\r\n------=_X\r\nContent-Type: text/plain\r\n\r\ntext\r\n"
      "------=_X\r\nContent-Type: application/octet-stream; name=\"u.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nYWJj\r\n------=_X--\r\n";
  fs::remove_all(dir.file("out"));
  list = Extract(undeclared, true);
  ASSERT_EQ(list.size(), 2u);  // the named part and the whole message; no text part
  EXPECT_EQ(list[0].Name, "u.bin");
  EXPECT_EQ(Read(list[0]), "abc");
}

TEST_F(Extraction, MissingMessageGivesNoList) {
  TAttachmentList list;
  // Even with the whole message requested, a message that can't be read gives false and no entry.
  EXPECT_FALSE(antispam::ExtractAttachments(dir.winPath() + "none.tmp", -1, Out(), false, false,
                                            true, list));
  EXPECT_TRUE(list.empty());
}

TEST_F(Extraction, DeleteExtractedFilesRemovesTheFolder) {
  TAttachmentList list = Extract(Multipart({Attachment("a.bin", "a")}), true);
  ASSERT_FALSE(list.empty());
  // Given the folder, the call removes it as well as the files and empties the list.
  antispam::DeleteExtractedFiles(list, Out());
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(fs::exists(dir.file("out")));
}

// Dot-stuffed as stored messages are.
std::string DotStuffed(const std::string& bytes) {
  std::string out;
  size_t from = 0;
  while (from < bytes.size()) {
    size_t lf = bytes.find('\n', from);
    // A last line without a line feed ends at the final byte. For ".a\nb" the first line becomes
    // "..a\n", then "b" is copied and from reaches the size, which ends the loop.
    if (lf == std::string::npos) lf = bytes.size() - 1;
    if (bytes[from] == '.') out += '.';
    out += bytes.substr(from, lf - from + 1);
    from = lf + 1;
  }
  return out;
}

// Extracts every sample into out/<sample>/ with a manifest line per named
// file, and lets the script compare with ripmime and munpack.
TEST_F(Extraction, SamplesMatchRipmimeAndMunpack) {
  std::vector<std::string> samples;
  for (const auto& e : fs::directory_iterator("/usr/lib/python3.11/test/test_email/data"))
    if (e.path().filename().string().starts_with("msg_")) samples.push_back(e.path());
  for (const char* f : {"clam.mail", "clam.exe.mbox.base64", "clam.exe.mbox.uu"})
    samples.push_back(std::string("/usr/share/clamav-testfiles/") + f);
  // Directory order is unspecified; sorting keeps the manifest the same from run to run.
  std::sort(samples.begin(), samples.end());
  ASSERT_GT(samples.size(), 40u);
  std::string manifest;
  size_t named = 0;
  for (const std::string& s : samples) {
    std::ifstream in(s, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const std::string base = fs::path(s).filename().string();
    // Stored messages have CR LF line ends and dot-stuffing; the peers get
    // the same CR LF text without it.
    std::string crlf;
    for (size_t i = 0; i < bytes.size(); ++i) {
      // Adds a carriage return only where it is missing: "a\r\nb\n" becomes "a\r\nb\r\n", and
      // existing pairs are not doubled.
      if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) crlf += '\r';
      crlf += bytes[i];
    }
    dir.write("peerinput/" + base, crlf);
    // Manifest lines have three tab-separated fields: input, name, our file. This one with two
    // empty fields lists the sample even if no named file comes out of it.
    manifest += dir.file("peerinput/" + base) + "\t\t\n";
    dir.write("stored/" + base, DotStuffed(crlf));
    TAttachmentList list;
    // Each sample gets a folder of its own, so equal names in different samples don't force unique
    // file names that would no longer match.
    ASSERT_TRUE(antispam::ExtractAttachments(dir.winPath() + "stored\\" + base, -1,
                                             dir.winPath() + "ours\\" + base + "\\", false, false,
                                             false, list));
    for (const auto& o : list) {
      // Blocks and unnamed parts both have an empty Name and Generated set. The extension tells
      // them apart: unnamed parts end in .html or .tmp under a made-up name, which gives nothing
      // to match by.
      if (o.Name.empty() && o.Generated && !o.File.ends_with(".html") && !o.File.ends_with(".tmp")) {
        // uuencoded blocks: named by their file.
        manifest += dir.file("peerinput/" + base) + "\t" + fs::path(platform::NativePath(o.File)).filename().string() + "\t" +
                    platform::NativePath(o.File) + "\n";
        ++named;
      } else if (!o.Generated) {
        manifest += dir.file("peerinput/" + base) + "\t" + o.Name + "\t" + platform::NativePath(o.File) + "\n";
        ++named;
      }
    }
  }
  // Keeps the comparison from passing on a manifest with hardly any files in it.
  EXPECT_GT(named, 10u);
  dir.write("manifest.txt", manifest);
  int status = 0;
  const std::string out = testsupport::RunShell(
      std::string("/usr/bin/python3 ") + MA_ANTISPAM_TESTS + "/extract_compare.py " +
          dir.file("manifest.txt") + " " + dir.file("peers") + " 2>&1",
      status);
  EXPECT_EQ(status, 0) << out;
  // Exit status 0 is not enough: the output must also mention the clam.exe sample, as proof that
  // it was compared.
  EXPECT_NE(out.find("clam.exe"), std::string::npos) << out;
}

}  // namespace
