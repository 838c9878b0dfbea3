// QDP through the automation runtime: packing a folder, unpacking it with
// the store's reader, listing packages of every format version, and the
// extended methods whose dispatch ids run against their slot order.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "client/com/tests/comhost.h"
#include "store/packages.h"

namespace {

using comhost::Bstr;

// Lowest byte first, so 5 becomes 05 00 00 00. The cast to unsigned keeps the shifts well defined
// for negative values.
std::string LE32(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
  return s;
}

// One stored entry: a 256-byte name field (versions 0 and 1) or a length
// byte and the name (version 2), the size and the data.
std::string PackEntry(int version, const std::string& name, const std::string& data) {
  // The name must fit the one-byte length, so at most 255 characters. Version 2 packs "a" with
  // "hello" into 1 + 1 + 4 + 5 = 11 bytes; version 0 packs "one.txt" with "12345" into 256 + 4 + 5
  // = 265.
  std::string out;
  if (version < 2) {
    std::string field(256, '\0');
    field[0] = static_cast<char>(name.size());
    // Replaces as many zero bytes as the name is long, so the field stays 256 bytes whatever the
    // name.
    field.replace(1, name.size(), name);
    out = field;
  } else {
    out = std::string(1, static_cast<char>(name.size())) + name;
  }
  return out + LE32(static_cast<int32_t>(data.size())) + data;
}

// 13 bytes: the mark, the number 5, one flag byte and the version. The flag at offset 8 is 0 here
// for stored data. It is appended as a character because a "\0" literal would add nothing.
std::string Header(int version) { return std::string("QPAK") + LE32(5) + '\0' + LE32(version); }

// The temporary stream is closed at the end of its statement, so the bytes can be read by the next
// call. An existing file is replaced.
void Write(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A missing file reads as empty, so comparing with non-empty content also proves that the file
// exists.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class QdpComTest : public comhost::ClientComTest {};

TEST_F(QdpComTest, AddFilesUnpacksWithTheStoreReaderAndLists) {
  Write(dir.file("src/a.txt"), "alpha alpha alpha alpha");
  Write(dir.file("src/sub/b.txt"), std::string(5000, 'b'));
  IDispatch* q = Create("QuorvelCOM.QDP");
  ASSERT_NE(q, nullptr);
  const std::string pkg = dir.file("out.pak");
  EXPECT_EQ(Text(q, "AddFiles", {sh_text(pkg.c_str()), sh_text(dir.file("src").c_str())}), "True");

  // Unpacking with the store's own function first means that a mistake shared by AddFiles and
  // RestoreFiles cannot hide itself.
  ASSERT_TRUE(store::ExtractPackage(pkg, dir.file("back"), true, "", 0, ""));
  EXPECT_EQ(Read(dir.file("back/a.txt")), "alpha alpha alpha alpha");
  EXPECT_EQ(Read(dir.file("back/sub/b.txt")), std::string(5000, 'b'));

  // Two lines, the stored (compressed) size after each name.
  const std::string listing = Text(q, "ListFiles", {sh_text(pkg.c_str())});
  const std::string bytes = Read(pkg);
  ASSERT_EQ(bytes.substr(0, 4), "QPAK");
  // Offset 8 is the flag byte after the mark and the four-byte number; 1 stands for compressed
  // entries.
  EXPECT_EQ(bytes[8], 1) << "AddFiles compresses";
  std::vector<std::string> lines;
  // Each entry must end in CR LF, the last one too; a remainder without it fails the test.
  for (size_t at = 0; at < listing.size();) {
    size_t end = listing.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << listing;
    lines.push_back(listing.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_EQ(lines.size(), 2u) << listing;
  // Sorted so that the checks do not depend on the order in which the folder was read.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0].substr(0, 6), "a.txt;");
  EXPECT_EQ(lines[1].substr(0, 10), "sub\\b.txt;");
  // The prefix "sub\b.txt;" is 10 characters long, so the number starts at index 10. 5000 equal
  // bytes must come out smaller when compressed.
  EXPECT_LT(std::stoi(lines[1].substr(10)), 5000) << "the compressed size";

  // RestoreFiles into a fresh folder gives the same files.
  EXPECT_EQ(Text(q, "RestoreFiles", {sh_text(pkg.c_str()), sh_text(dir.file("again").c_str())}), "True");
  EXPECT_EQ(Read(dir.file("again/sub/b.txt")), std::string(5000, 'b'));
}

TEST_F(QdpComTest, ListsEveryFormatVersion) {
  // A damaged package lists the entries before the damage and reports no error. In the cut case
  // the second entry takes 11 bytes and 7 are kept: length, name, size and one byte of data, so
  // "b" is dropped although its size is readable. Names are listed with the separator they were
  // stored with.
  struct Case {
    const char* what;
    std::string bytes;
    std::string listing;
  } cases[] = {
      {"version 0, no header", PackEntry(0, "one.txt", "12345") + PackEntry(0, "dir/two", ""),
       "one.txt;5\r\ndir/two;0\r\n"},
      {"version 1", Header(1) + PackEntry(1, "x", "abc"), "x;3\r\n"},
      {"version 2", Header(2) + PackEntry(2, "a\\b.dat", "hello") + PackEntry(2, "c", "z"), "a\\b.dat;5\r\nc;1\r\n"},
      {"cut inside the second entry's data", Header(2) + PackEntry(2, "a", "hello") + PackEntry(2, "b", "world").substr(0, 7),
       "a;5\r\n"},
      {"cut inside a name field", PackEntry(0, "first", "1") + std::string(100, '\0'), "first;1\r\n"},
      {"empty file", "", ""},
  };
  IDispatch* q = Create("QuorvelCOM.QDP");
  ASSERT_NE(q, nullptr);
  for (const Case& c : cases) {
    Write(dir.file("p.pak"), c.bytes);
    EXPECT_EQ(Text(q, "ListFiles", {sh_text(dir.file("p.pak").c_str())}), c.listing) << c.what;
  }
  // A missing package gives the same empty list as an empty file, and the call itself still
  // succeeds.
  EXPECT_EQ(Text(q, "ListFiles", {sh_text(dir.file("missing.pak").c_str())}), "");
}

TEST_F(QdpComTest, RestoreStaysInsideTheTargetFolder) {
  IDispatch* q = Create("QuorvelCOM.QDP");
  ASSERT_NE(q, nullptr);
  // The good entry stands before the bad one, so finding no ok.txt later shows that the names are
  // checked before anything is written.
  Write(dir.file("evil.pak"), Header(2) + PackEntry(2, "ok.txt", "fine") + PackEntry(2, "..\\escaped.txt", "bad"));
  EXPECT_EQ(Text(q, "RestoreFiles", {sh_text(dir.file("evil.pak").c_str()), sh_text(dir.file("t").c_str())}),
            "False");
  // From folder t, one step up is dir itself, so this is where the second entry would have landed.
  EXPECT_FALSE(std::filesystem::exists(dir.file("escaped.txt")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("t/ok.txt"))) << "the whole package is refused";
  EXPECT_EQ(Text(q, "RestoreFiles", {sh_text(dir.file("missing.pak").c_str()), sh_text(dir.file("t").c_str())}),
            "False");
}

TEST_F(QdpComTest, ExtendedMethodsBySlotAndByDispatchId) {
  IDispatch* d = Create("QuorvelCOM.QDP");
  ASSERT_NE(d, nullptr);
  // Slot 4 is RestoreFilesEx (dispid 205), slot 5 AddFilesEx (dispid 204).
  for (auto [name, id] : {std::pair<std::u16string, DISPID>{u"RestoreFilesEx", 205}, {u"AddFilesEx", 204}}) {
    // GetIDsOfNames wants a pointer to writable characters, which the loop's own copy of the pair
    // supplies.
    OLECHAR* wide = name.data();
    DISPID got = 0;
    EXPECT_EQ(d->lpVtbl->GetIDsOfNames(d, &IID_NULL, &wide, 1, 0, &got), S_OK);
    EXPECT_EQ(got, id);
  }
  IQDP* q = Query<IQDP>(d, IID_IQDP);
  ASSERT_NE(q, nullptr);
  Write(dir.file("src/keep.txt"), "new keep");
  Write(dir.file("src/skip.log"), "log");
  Write(dir.file("src/fresh.txt"), "new fresh");
  VARIANT_BOOL ok = VARIANT_FALSE;
  const std::string pkg = dir.file("x.pak");
  // By position after the folder: no append, the prefix put before each name, no compression, and
  // the pattern to leave out. "*.LOG" has to match skip.log, so the comparison ignores case.
  EXPECT_EQ(q->lpVtbl->AddFilesEx(q, Bstr(pkg), Bstr(dir.file("src")), VARIANT_FALSE, Bstr("pre\\"), VARIANT_FALSE,
                                  Bstr("*.LOG"), &ok),
            S_OK);
  EXPECT_EQ(ok, VARIANT_TRUE);
  EXPECT_EQ(Read(pkg)[8], 0) << "Zlib false stores";
  BSTR listing = nullptr;
  ASSERT_EQ(q->lpVtbl->ListFiles(q, Bstr(pkg), &listing), S_OK);
  const std::string text = comhost::Utf8(listing);
  SysFreeString(listing);
  // "new keep" is 8 bytes and is stored uncompressed, so the listed size equals the file's size.
  EXPECT_NE(text.find("pre\\keep.txt;8\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("skip.log"), std::string::npos) << text;

  // Append on a missing package: false, nothing created.
  ok = VARIANT_TRUE;
  // ok starts as true here, so reading false proves that the method set it. The failure is told
  // through ok while the call returns S_OK.
  EXPECT_EQ(q->lpVtbl->AddFilesEx(q, Bstr(dir.file("none.pak")), Bstr(dir.file("src")), VARIANT_TRUE, Bstr(""),
                                  VARIANT_TRUE, Bstr(""), &ok),
            S_OK);
  EXPECT_EQ(ok, VARIANT_FALSE);
  EXPECT_FALSE(std::filesystem::exists(dir.file("none.pak")));

  // Overwrite false with an empty keep list writes only new files.
  Write(dir.file("t/pre/keep.txt"), "old keep");
  ok = VARIANT_FALSE;
  // The stored prefix "pre\" becomes the folder t/pre. Leaving the existing keep.txt alone does
  // not count as a failure, so ok is still true.
  EXPECT_EQ(q->lpVtbl->RestoreFilesEx(q, Bstr(pkg), Bstr(dir.file("t")), VARIANT_FALSE, Bstr(""), 0, Bstr(""), &ok),
            S_OK);
  EXPECT_EQ(ok, VARIANT_TRUE);
  EXPECT_EQ(Read(dir.file("t/pre/keep.txt")), "old keep");
  EXPECT_EQ(Read(dir.file("t/pre/fresh.txt")), "new fresh");

  // A package that starts at an offset of its file, restored by name list.
  Write(dir.file("off.bin"), std::string(17, 'J') + Read(pkg));
  // The last argument picks entries by their full stored name, ignoring case: "PRE\FRESH.TXT"
  // selects pre\fresh.txt and keep.txt is not written.
  EXPECT_EQ(Text(d, "RestoreFilesEx",
                 {sh_text(dir.file("off.bin").c_str()), sh_text(dir.file("u").c_str()), sh_bool(1), sh_text(""),
                  sh_int(17), sh_text("PRE\\FRESH.TXT")}),
            "True");
  EXPECT_EQ(Read(dir.file("u/pre/fresh.txt")), "new fresh");
  EXPECT_FALSE(std::filesystem::exists(dir.file("u/pre/keep.txt")));
  q->lpVtbl->Release(q);
}

}  // namespace

namespace {

// A link inside the target that leads out of it is never written through:
// a package naming a file below it is refused whole, nothing is created
// outside, and a link in the file's own place is replaced, not followed.
TEST_F(QdpComTest, RestoreNeverWritesThroughALinkOutOfTheTarget) {
  IDispatch* q = Create("QuorvelCOM.QDP");
  ASSERT_NE(q, nullptr);
  // A second interface on the same object, so that each package is restored both by name and
  // through the function table.
  IQDP* face = Query<IQDP>(q, IID_IQDP);
  ASSERT_NE(face, nullptr);
  std::filesystem::create_directories(dir.file("outside"));
  std::filesystem::create_directories(dir.file("t"));
  // The target holds two links that lead out of it: the folder t/sub and, below, the file
  // t/linked.txt.
  std::filesystem::create_directory_symlink(dir.file("outside"), dir.file("t/sub"));
  Write(dir.file("outside/kept.txt"), "outside");
  std::filesystem::create_symlink(dir.file("outside/kept.txt"), dir.file("t/linked.txt"));
  // In the first case ok.txt would be harmless alone and must still be refused with its neighbour.
  // The second needs a new folder below the link, so outside/deeper is checked as well as the
  // file.
  struct Case {
    const char* what;
    std::string package;
    const char* answer;
  } cases[] = {
      {"a file below the link", Header(2) + PackEntry(2, "ok.txt", "fine") + PackEntry(2, "sub\\planted.txt", "x"),
       "False"},
      {"a folder below the link", Header(2) + PackEntry(2, "sub/deeper/planted.txt", "x"), "False"},
      {"a file in a link's place", Header(2) + PackEntry(2, "linked.txt", "new"), "True"},
  };
  for (const Case& c : cases) {
    // Both calls use the same target in turn. In the last case RestoreFiles has already replaced
    // the link, and RestoreFilesEx then overwrites a plain file.
    Write(dir.file("p.pak"), c.package);
    EXPECT_EQ(Text(q, "RestoreFiles", {sh_text(dir.file("p.pak").c_str()), sh_text(dir.file("t").c_str())}),
              c.answer)
        << c.what;
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(face->lpVtbl->RestoreFilesEx(face, Bstr(dir.file("p.pak")), Bstr(dir.file("t")), VARIANT_TRUE,
                                           Bstr(""), 0, Bstr(""), &ok),
              S_OK);
    // One side is a std::string, so the texts are compared and not the addresses of two literals.
    EXPECT_EQ(ok == VARIANT_TRUE ? "True" : "False", std::string(c.answer)) << c.what << " (RestoreFilesEx)";
    EXPECT_FALSE(std::filesystem::exists(dir.file("outside/planted.txt"))) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir.file("outside/deeper"))) << c.what;
    // Unchanged content shows that linked.txt was replaced in the target and not written through
    // to the file it pointed at.
    EXPECT_EQ(Read(dir.file("outside/kept.txt")), "outside") << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("t/ok.txt"))) << "the whole package is refused";
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file("t/linked.txt")));
  EXPECT_EQ(Read(dir.file("t/linked.txt")), "new");
  face->lpVtbl->Release(face);
}

}  // namespace
