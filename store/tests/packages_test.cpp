// Data packages checked both ways against an independent reader and writer
// in Python (zlib), written here from the format: packages we build are read
// by the Python reader, packages it writes (versions 0 and 2, stored and
// compressed, at an offset of a larger file) are read by ExtractPackage.
// Damaged and hostile packages are refused whole: nothing is created or
// changed.
#include "store/packages.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "core/state.h"
#include "platform/fs.h"
#include "store/logwriter.h"
#include "testsupport/shell.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// The reference implementation. write: OUT VERSION COMPRESS PAD then
// name=file pairs (PAD bytes of filler before the package); read: PKG OFFSET
// OUTDIR prints one name per line and writes each entry below OUTDIR
// ("\" as "/"); a size field that does not match the bytes after it, or bad
// zlib data, ends with exit code 3.
const char kReference[] = R"PY(
import os, struct, sys, zlib

def write(out, version, compress, pad, pairs):
    with open(out, 'wb') as f:
        f.write(b'#' * pad)
        if version >= 1:
            f.write(b'QPAK' + struct.pack('<i', 5) + bytes([compress]) + struct.pack('<i', version))
        for pair in pairs:
            name, path = pair.split('=', 1)
            data = open(path, 'rb').read()
            if compress:
                data = zlib.compress(data)
            n = name.encode('latin-1')
            if version >= 2:
                f.write(bytes([len(n)]) + n)
            else:
                f.write(bytes([len(n)]) + n + b'\0' * (255 - len(n)))
            f.write(struct.pack('<i', len(data)) + data)

def read(pkg, offset, outdir):
    raw = open(pkg, 'rb').read()[offset:]
    pos, version, compress = 0, 0, 0
    if raw[:4] == b'QPAK':
        ext = struct.unpack('<i', raw[4:8])[0]
        compress, version = raw[8], struct.unpack('<i', raw[9:13])[0]
        pos = 8 + ext
    while pos < len(raw):
        if version >= 2:
            n = raw[pos]; name = raw[pos + 1:pos + 1 + n]; pos += 1 + n
        else:
            n = raw[pos]; name = raw[pos + 1:pos + 1 + n]; pos += 256
        if not name.strip():
            break
        size = struct.unpack('<i', raw[pos:pos + 4])[0]; pos += 4
        data = raw[pos:pos + size]
        if size < 0 or len(data) != size:
            sys.exit(3)
        pos += size
        if compress:
            d = zlib.decompressobj()
            try:
                plain = d.decompress(data) + d.flush()
            except zlib.error:
                sys.exit(3)
            if not d.eof or d.unused_data:
                sys.exit(3)
            data = plain
        text = name.decode('latin-1')
        print(text)
        path = os.path.join(outdir, text.replace('\\', '/'))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, 'wb').write(data)

if sys.argv[1] == 'write':
    write(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6:])
else:
    read(sys.argv[2], int(sys.argv[3]), sys.argv[4])
)PY";

using testsupport::RunShell;

// Every file below root: relative name ("/" separators) -> bytes.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[fs::relative(e.path(), root).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// Every entry below root, folders too (to see that nothing was created).
std::vector<std::string> Entries(const std::string& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(e.path(), root).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

void PutLE32(std::string& s, int32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF));
}

// Raw package bytes, for damaged and hostile cases.
std::string Header(bool compressed, int32_t ext = 5) {
  std::string s = "QPAK";
  PutLE32(s, ext);
  s.push_back(compressed ? 1 : 0);
  PutLE32(s, 2);
  return s;
}
std::string Entry(const std::string& name, const std::string& data) {
  std::string s(1, static_cast<char>(name.size()));
  s += name;
  PutLE32(s, static_cast<int32_t>(data.size()));
  return s + data;
}

class Packages : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetLibraryState();
    store::UpdateLogSettings([&](auto& s) { s.logsFolder = dir.winPath(); });  // failures are logged here
    dir.write("ref.py", kReference);
    fs::create_directories(dir.file("src"));
    fs::create_directories(dir.file("out"));
  }
  void TearDown() override { core::ResetLibraryState(); }

  std::string W(const std::string& rel) const { return dir.winPath() + rel; }

  // Python reads the package into dir/<outdir>; the names it printed.
  std::vector<std::string> PyRead(const std::string& pkg, const std::string& outdir,
                                  int64_t offset = 0) {
    int status = 0;
    std::string out = RunShell("/usr/bin/python3 " + dir.file("ref.py") + " read " + dir.file(pkg) + " " +
                              std::to_string(offset) + " " + dir.file(outdir),
                          status);
    EXPECT_EQ(status, 0) << "the reference reader refused " << pkg;
    std::vector<std::string> names;
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      names.push_back(out.substr(start, end - start));
      start = end + 1;
    }
    return names;
  }
  void PyWrite(const std::string& pkg, int version, bool compress, int pad,
               const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string cmd = "/usr/bin/python3 " + dir.file("ref.py") + " write " + dir.file(pkg) + " " +
                      std::to_string(version) + " " + (compress ? "1" : "0") + " " +
                      std::to_string(pad);
    for (auto& [name, file] : entries) cmd += " '" + name + "=" + dir.file(file) + "'";
    int status = 0;
    RunShell(cmd, status);
    ASSERT_EQ(status, 0);
  }

  TempDir dir;
};

TEST_F(Packages, BuiltPackagesReadByTheReference) {
  dir.write("src/a.txt", "alpha");
  dir.write("src/empty.dat", "");
  std::string big;
  for (int i = 0; i < 300000; ++i) big += static_cast<char>((static_cast<unsigned>(i) * 7919u) >> 3);
  dir.write("src/sub/big.bin", big);
  dir.write("src/sub/deeper/z.txt", "zed");
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    fs::remove_all(dir.file("py"));
    ASSERT_TRUE(store::BuildPackage(W("p.pak"), W("src"), false, "pre\\", compress, "", true, 0, 0,
                                    false));
    const auto names = PyRead("p.pak", "py");
    EXPECT_EQ(names, (std::vector<std::string>{"pre\\a.txt", "pre\\empty.dat", "pre\\sub\\big.bin",
                                               "pre\\sub\\deeper\\z.txt"}));
    EXPECT_EQ(Tree(dir.file("py/pre")), Tree(dir.file("src")));
  }
}

TEST_F(Packages, EmptyFileGivesHeaderAndOneEntry) {
  dir.write("src/e", "");
  ASSERT_TRUE(store::BuildPackage(W("s.pak"), W("src"), false, "", false, "", true, 0, 0, false));
  EXPECT_EQ(dir.read("s.pak"), Header(false) + Entry("e", ""));
  ASSERT_TRUE(store::BuildPackage(W("c.pak"), W("src"), false, "", true, "", true, 0, 0, false));
  EXPECT_EQ(dir.read("c.pak"), Header(true) + Entry("e", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)));
}

TEST_F(Packages, ReferencePackagesExtracted) {
  dir.write("src/one.txt", "first file");
  dir.write("src/two.bin", std::string(100000, '\x07') + "tail");
  dir.write("src/nested.txt", "in a folder");
  struct Case {
    const char* label;
    int version;
    bool compress;
    int pad;
  } cases[] = {
      {"version 0, no magic", 0, false, 0},
      {"version 2 stored", 2, false, 0},
      {"version 2 compressed", 2, true, 0},
      {"version 2 compressed at an offset", 2, true, 777},
      {"version 0 at an offset", 0, false, 33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir.file("out"));
    PyWrite("ref.pak", c.version, c.compress, c.pad,
            {{"one.txt", "src/one.txt"}, {"two.bin", "src/two.bin"}, {"sub/nested.txt", "src/nested.txt"}});
    ASSERT_TRUE(store::ExtractPackage(W("ref.pak"), W("out"), true, "", c.pad, ""));
    EXPECT_EQ(Tree(dir.file("out")),
              (std::map<std::string, std::string>{{"one.txt", "first file"},
                                                  {"two.bin", dir.read("src/two.bin")},
                                                  {"sub/nested.txt", "in a folder"}}));
  }
}

TEST_F(Packages, SelectionRules) {
  dir.write("src/Keep.TXT", "k");
  dir.write("src/skip.LOG", "s");
  dir.write("src/large.bin", std::string(5000, 'L'));
  dir.write("src/edge.bin", std::string(4096, 'E'));  // exactly the size limit: packed
  dir.write("src/over.bin", std::string(4097, 'O'));  // one byte over: left out
  dir.write("src/old.txt", "o");
  dir.write("src/sub/inner.txt", "i");
  fs::last_write_time(dir.file("src/old.txt"), fs::file_time_type::clock::now() - std::chrono::hours(24 * 40));
  // Lower-case exclusion skips the upper-case name; size and age limits;
  // no subfolders without Recursive.
  ASSERT_TRUE(store::BuildPackage(W("p.pak"), W("src"), false, "", true, " *.log ; nothing", false,
                                  4096, 30, false));
  std::vector<std::string> selected = PyRead("p.pak", "py");
  std::sort(selected.begin(), selected.end());
  EXPECT_EQ(selected, (std::vector<std::string>{"Keep.TXT", "edge.bin"}));
  EXPECT_EQ(dir.read("py/edge.bin"), std::string(4096, 'E'));
  fs::remove(dir.file("src/edge.bin"));
  fs::remove(dir.file("src/over.bin"));
  fs::remove_all(dir.file("py"));
  ASSERT_TRUE(store::BuildPackage(W("p.pak"), W("src"), false, "", true, " *.log ; nothing", false,
                                  4096, 30, false));
  fs::remove_all(dir.file("py"));
  EXPECT_EQ(PyRead("p.pak", "py"), (std::vector<std::string>{"Keep.TXT"}));
  // Appending a single file to the package; a missing package cannot be appended to.
  ASSERT_TRUE(store::BuildPackage(W("p.pak"), W("src\\sub\\inner.txt"), true, "x\\", true, "", false,
                                  0, 0, false));
  fs::remove_all(dir.file("py"));
  EXPECT_EQ(PyRead("p.pak", "py"), (std::vector<std::string>{"Keep.TXT", "x\\inner.txt"}));
  EXPECT_FALSE(store::BuildPackage(W("none.pak"), W("src"), true, "", true, "", true, 0, 0, false));
  EXPECT_FALSE(dir.exists("none.pak"));
  // A limit above 2^31 bytes is a limit, not a wrap to nothing.
  ASSERT_TRUE(store::BuildPackage(W("q.pak"), W("src"), false, "", false, "", false,
                                  int64_t{4096} * 1048576, 0, false));
  fs::remove_all(dir.file("py"));
  EXPECT_EQ(PyRead("q.pak", "py").size(), 4u);
}

TEST_F(Packages, ExtractChoices) {
  PyWrite("ref.pak", 2, true, 0, {});
  dir.write("src/a", "new a");
  dir.write("src/b", "new b");
  dir.write("src/c", "new c");
  PyWrite("ref.pak", 2, true, 0, {{"A", "src/a"}, {"b", "src/b"}, {"dir/C", "src/c"}});
  auto reset = [&] {
    fs::remove_all(dir.file("out"));
    fs::create_directories(dir.file("out"));
    dir.write("out/A", "old a");
    dir.write("out/b", "old b");
  };
  reset();  // Overwrite false, no keep list: only new files
  ASSERT_TRUE(store::ExtractPackage(W("ref.pak"), W("out"), false, "", 0, ""));
  EXPECT_EQ(Tree(dir.file("out")), (std::map<std::string, std::string>{
                                       {"A", "old a"}, {"b", "old b"}, {"dir/C", "new c"}}));
  reset();  // keep list: names on it stay, others are replaced
  ASSERT_TRUE(store::ExtractPackage(W("ref.pak"), W("out"), false, ";x;a;", 0, ""));
  EXPECT_EQ(Tree(dir.file("out")), (std::map<std::string, std::string>{
                                       {"A", "old a"}, {"b", "new b"}, {"dir/C", "new c"}}));
  reset();  // only list
  ASSERT_TRUE(store::ExtractPackage(W("ref.pak"), W("out"), true, "", 0, " dir\\c ;a"));
  EXPECT_EQ(Tree(dir.file("out")), (std::map<std::string, std::string>{
                                       {"A", "new a"}, {"b", "old b"}, {"dir/C", "new c"}}));
}

TEST_F(Packages, BuildFailuresAreReported) {
  dir.write("src/a.txt", "a");
  dir.write("src/b.txt", "b");
  // A file that exists but cannot be opened (a socket) fails the package.
  int status = 0;
  RunShell("/usr/bin/python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('" +
          dir.file("src/c.sock") + "')\"",
      status);
  ASSERT_EQ(status, 0);
  EXPECT_FALSE(store::BuildPackage(W("p.pak"), W("src"), false, "", true, "", true, 0, 0, true));
  // DeleteSource deleted only what was packed whole before the failure.
  EXPECT_FALSE(dir.exists("src/a.txt"));
  EXPECT_FALSE(dir.exists("src/b.txt"));
  fs::remove(dir.file("src/c.sock"));
  // The package holds the complete entries only.
  EXPECT_EQ(PyRead("p.pak", "py"), (std::vector<std::string>{"a.txt", "b.txt"}));

  // A dangling link is a file gone since the listing: passed over.
  dir.write("src/d.txt", "d");
  fs::create_symlink(dir.file("nowhere"), dir.file("src/gone"));
  EXPECT_TRUE(store::BuildPackage(W("p.pak"), W("src"), false, "", true, "", true, 0, 0, false));
  fs::remove(dir.file("src/gone"));

  // A name over 255 characters fails; so does a package name that long.
  EXPECT_FALSE(store::BuildPackage(W("p.pak"), W("src"), false, std::string(250, 'n') + "\\", true,
                                   "", true, 0, 0, false));
  EXPECT_FALSE(store::BuildPackage(W(std::string(260, 'p')), W("src"), false, "", true, "", true, 0, 0,
                                   false));
}

// A file that grows while it is packed: the entry holds the file as far as
// it reached when opened, and its size field equals the bytes that follow
// it, so the reference reader walks the package whole.
TEST_F(Packages, FileGrowingWhileRead) {
  dir.write("src/growing.log", std::string(8 << 20, 'g'));
  dir.write("src/z.txt", "last");
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      std::ofstream out(dir.file("src/growing.log"), std::ios::binary | std::ios::app);
      const std::string chunk(4096, 'h');
      for (int i = 0; i < 4096 && !stop; ++i) {  // at most 16 MB more
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        out.flush();
      }
    });
    const bool built = store::BuildPackage(W("p.pak"), W("src"), false, "", compress, "", true, 0, 0, false);
    stop = true;
    writer.join();
    ASSERT_TRUE(built);
    fs::remove_all(dir.file("py"));
    EXPECT_EQ(PyRead("p.pak", "py"), (std::vector<std::string>{"growing.log", "z.txt"}));
    const auto packed = fs::file_size(dir.file("py/growing.log"));
    EXPECT_GE(packed, 8u << 20);
    EXPECT_LE(packed, fs::file_size(dir.file("src/growing.log")));
    EXPECT_EQ(dir.read("py/z.txt"), "last");
  }
}

TEST_F(Packages, NeverPacksItself) {
  dir.write("src/a.txt", std::string(200000, 'a'));
  for (bool compress : {false, true}) {
    ASSERT_TRUE(store::BuildPackage(W("src\\self.pak"), W("src"), false, "", compress, "", true, 0, 0,
                                    false));
    fs::remove_all(dir.file("py"));
    EXPECT_EQ(PyRead("src/self.pak", "py"), (std::vector<std::string>{"a.txt"}));
  }
}

TEST_F(Packages, DamagedAndHostilePackagesChangeNothing) {
  dir.write("out/in/keep.txt", "before");
  dir.write("bad.pak", "");
  const std::string good = Header(false) + Entry("x.txt", "xxxx") + Entry("sub\\y.txt", "yyyyyy");
  struct Case {
    std::string label, bytes;
  };
  std::vector<Case> cases = {
      {"parent chain", Header(false) + Entry("ok.txt", "1") + Entry("..\\..\\evil", "e")},
      {"parent chain with /", Header(false) + Entry("ok.txt", "1") + Entry("a/../../../evil", "e")},
      {"mixed separators", Header(false) + Entry("a\\..//..\\..\\evil", "e")},
      {"leading backslash", Header(false) + Entry("\\tmp\\evil", "e")},
      {"leading slash", Header(false) + Entry("/tmp/evil", "e")},
      {"drive", Header(false) + Entry("C:\\evil", "e")},
      {"colon", Header(false) + Entry("a:b", "e")},
      {"zero byte", Header(false) + Entry(std::string("a\0\\..\\..\\b", 10), "e")},
      {"negative size", Header(false) + std::string("\x01z") + std::string("\xff\xff\xff\xff", 4)},
      {"header extension 6", Header(false, 6) + std::string(1, '\0') + Entry("z", "z")},
      {"compression flag 2", "QPAK" + std::string("\x05\0\0\0\x02\x02\0\0\0", 9) + Entry("z", "z")},
      {"bad zlib data", Header(true) + Entry("ok.txt", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
                            Entry("z", "not zlib at all")},
      {"bytes after the zlib stream",
       Header(true) + Entry("z", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01zz", 10))},
      {"zlib stream cut", Header(true) + Entry("z", std::string("\x78\x9c\x03\x00", 4))},
  };
  // Cut inside every field of a good package (entry boundaries excepted).
  const size_t firstEnd = Header(false).size() + Entry("x.txt", "xxxx").size();
  for (size_t len = Header(false).size() + 1; len < good.size(); ++len)
    if (len != firstEnd) cases.push_back({"cut at " + std::to_string(len), good.substr(0, len)});
  const auto before = Entries(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    dir.write("bad.pak", c.bytes);
    EXPECT_FALSE(store::ExtractPackage(W("bad.pak"), W("out\\in"), true, "", 0, ""));
    EXPECT_FALSE(store::ExtractPackageWithin(W("bad.pak"), W("out\\in"), W("out"), true, "", 0, ""));
    EXPECT_EQ(Entries(dir.path()), before);
    EXPECT_EQ(dir.read("out/in/keep.txt"), "before");
  }
  // The good package, and one cut at an entry boundary, are read.
  dir.write("bad.pak", good.substr(0, firstEnd));
  EXPECT_TRUE(store::ExtractPackage(W("bad.pak"), W("out\\in"), true, "", 0, ""));
  EXPECT_EQ(dir.read("out/in/x.txt"), "xxxx");
}

TEST_F(Packages, NamesResolvedInsideTheBound) {
  fs::create_directories(dir.file("inst/config"));
  dir.write("pkg.bin", Header(false) + Entry("settings.cfg", "s") + Entry("..\\mail\\d\\m.eml", "m") +
                           Entry("../webmail/config/w.ini", "w") + Entry("..\\C:\\data\\f.txt", "f") +
                           Entry("..\\/srv/g.txt", "g"));
  // Bounded by the target alone, names above it are refused.
  EXPECT_FALSE(store::ExtractPackage(W("pkg.bin"), W("inst\\config"), true, "", 0, ""));
  EXPECT_EQ(Tree(dir.file("inst")).size(), 0u);
  // Bounded by the installation folder they come back beside the target.
  ASSERT_TRUE(store::ExtractPackageWithin(W("pkg.bin"), W("inst\\config"), W("inst"), true, "", 0, ""));
  EXPECT_EQ(Tree(dir.file("inst")), (std::map<std::string, std::string>{
                                        {"config/settings.cfg", "s"},
                                        {"mail/d/m.eml", "m"},
                                        {"webmail/config/w.ini", "w"},
                                        {"C/data/f.txt", "f"},
                                        {"srv/g.txt", "g"}}));
  // Nothing of the staging folder is left.
  for (auto& e : fs::directory_iterator(dir.file("inst")))
    EXPECT_EQ(e.path().filename().string().find("~unpack"), std::string::npos);
}

TEST_F(Packages, CatalogItemFromXml) {
  const std::string xml = "<item><NAME>Price &amp; list</NAME><PASS>pw</PASS><PATHENABLED>TRUE</PATHENABLED>"
                          "<RECURSIVE>1</RECURSIVE><PACKAGE>no</PACKAGE><PATH>" +
                          std::string(300, 'p') + "</PATH><PACKAGENAME>p.pak</PACKAGENAME><ITEMS>" +
                          std::string(400, 'i') + "</ITEMS></item>";
  store::TCatalogItem item;
  store::ReadCatalogItem(xml, item);
  EXPECT_EQ(item.Name, "Price & list");
  EXPECT_EQ(item.Password, "pw");
  EXPECT_TRUE(item.PathEnabled);
  EXPECT_TRUE(item.Recursive);
  EXPECT_FALSE(item.Package);
  EXPECT_EQ(item.Path, std::string(255, 'p'));
  EXPECT_EQ(item.PackageName, "p.pak");
  EXPECT_EQ(item.Items, std::string(400, 'i'));
}

}  // namespace

namespace {

// Lock files and the temporaries of saves in progress belong to the
// processes of one installation: never packed, never put in place (a
// package from an older build may carry them).
TEST_F(Packages, LockFilesAndSaveTemporariesNeitherPackedNorRestored) {
  dir.write("src/a.txt", "alpha");
  dir.write("src/.users.cfg.lock", "");
  dir.write("src/.settings.cfg.~AbC123", "half a save");
  dir.write("src/sub/.domain.cfg.lock", "");
  ASSERT_TRUE(store::BuildPackage(W("b.pak"), W("src\\"), false, "", true, "", true, 0, 0, false));
  EXPECT_EQ(PyRead("b.pak", "py"), std::vector<std::string>{"a.txt"});

  PyWrite("old.pak", 2, true, 0,
          {{"a.txt", "src/a.txt"},
           {".users.cfg.lock", "src/.users.cfg.lock"},
           {"one.test/.users.cfg.~Zz9Yy8", "src/.settings.cfg.~AbC123"}});
  ASSERT_TRUE(store::ExtractPackage(W("old.pak"), W("out"), true, "", 0, ""));
  EXPECT_EQ(Tree(dir.file("out")), (std::map<std::string, std::string>{{"a.txt", "alpha"}}));
}

// An extraction killed halfway leaves its staging folder in the bounding
// folder; the next extraction there removes those of processes that are
// gone and keeps those of running ones.
TEST_F(Packages, StagingFoldersOfProcessesGoneAreRemovedByTheNextExtraction) {
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string dead = "out/~unpack-" + std::to_string(gone) + "-0.tmp";
  const std::string running = "out/~unpack-" + std::to_string(getppid()) + "-3.tmp";
  const std::string other = "out/~unpack-notapid-1.tmp";
  for (const std::string& f : {dead, running, other}) dir.write(f + "/0", "staged");
  dir.write("src/a.txt", "alpha");
  ASSERT_TRUE(store::BuildPackage(W("a.pak"), W("src\\"), false, "", true, "", true, 0, 0, false));
  ASSERT_TRUE(store::ExtractPackage(W("a.pak"), W("out"), true, "", 0, ""));
  EXPECT_FALSE(dir.exists(dead));
  EXPECT_TRUE(dir.exists(running + "/0"));
  EXPECT_TRUE(dir.exists(other + "/0"));
  EXPECT_EQ(dir.read("out/a.txt"), "alpha");
}

// ---- Names the reader cannot take back, links out, and bounds ----

// The error log lines written so far (the fixture logs into dir).
std::string ErrorLog(const TempDir& dir) {
  store::FlushLogBuffers();
  std::string log;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.is_regular_file() && e.path().extension() == ".log") log += dir.read(e.path().filename().string());
  return log;
}

void WriteRaw(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A name with ":" or a control character, a "\" inside a Linux name, or a
// name of blanks alone (read as the package's end) made the built package
// unreadable or cut it short: such files and folders are left out with a
// log line, and the package unpacks to everything else.
TEST_F(Packages, NamesTheReaderCannotTakeBackAreLeftOut) {
  dir.write("src/ok.txt", "fine");
  dir.write("src/sub/in.txt", "inner");
  const std::vector<std::string> odd = {"src/a:b.txt",  "src/cr\r\nlf.txt", "src/soh\x01.txt",
                                        "src/back\\slash.txt", "src/ ", "src/bad:dir/x.txt",
                                        "src/sub/tab\tname.txt"};
  for (const std::string& f : odd) WriteRaw(dir.file(f), "odd");
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    fs::remove_all(dir.file("out"));
    ASSERT_TRUE(store::BuildPackage(W("p.pak"), W("src"), false, "", compress, "", true, 0, 0, false));
    ASSERT_TRUE(store::ExtractPackage(W("p.pak"), W("out"), true, "", 0, ""));
    EXPECT_EQ(Tree(dir.file("out")),
              (std::map<std::string, std::string>{{"ok.txt", "fine"}, {"sub/in.txt", "inner"}}));
  }
  // One file given by itself is left out the same way.
  ASSERT_TRUE(store::BuildPackage(W("one.pak"), W("src\\a:b.txt"), false, "", true, "", false, 0, 0, false));
  ASSERT_TRUE(store::ExtractPackage(W("one.pak"), W("one"), true, "", 0, ""));
  EXPECT_TRUE(Tree(dir.file("one")).empty());
  const std::string log = ErrorLog(dir);
  for (const char* shown : {"a:b.txt left out", "cr??lf.txt left out", "soh?.txt left out",
                            "back\\slash.txt left out", "bad:dir left out", "tab?name.txt left out"})
    EXPECT_NE(log.find(shown), std::string::npos) << shown << "\n" << log;
  EXPECT_EQ(log.find("cr\r\nlf"), std::string::npos);  // no raw line break in a log line
}

// A bounded build packs only files lying inside its folder, links followed
// (a link out is left out and logged; one to a file inside is packed), and
// stops at its size bound without leaving a longer package behind.
TEST_F(Packages, BoundedBuildsKeepInsideAndWithinTheirSize) {
  TempDir outside;
  outside.write("secret.txt", "secret");
  dir.write("src/a.txt", "alpha");
  dir.write("src/sub/inner.txt", "in");
  fs::create_symlink(outside.file("secret.txt"), dir.file("src/leak.txt"));
  fs::create_symlink(dir.file("src/a.txt"), dir.file("src/sub/alias.txt"));
  store::PackageBounds inside;
  inside.inside = W("src\\");
  ASSERT_TRUE(store::BuildPackage(W("p.pak"), W("src"), false, "", true, "", true, 0, 0, false, inside));
  EXPECT_FALSE(inside.tooLarge);
  ASSERT_TRUE(store::ExtractPackage(W("p.pak"), W("out"), true, "", 0, ""));
  EXPECT_EQ(Tree(dir.file("out")), (std::map<std::string, std::string>{
                                       {"a.txt", "alpha"}, {"sub/alias.txt", "alpha"}, {"sub/inner.txt", "in"}}));
  EXPECT_NE(ErrorLog(dir).find("leak.txt left out"), std::string::npos);
  // Unbounded (the backup) a link is still followed wherever it leads.
  ASSERT_TRUE(store::BuildPackage(W("q.pak"), W("src"), false, "", true, "", true, 0, 0, false));
  ASSERT_TRUE(store::ExtractPackage(W("q.pak"), W("all"), true, "", 0, ""));
  EXPECT_EQ(dir.read("all/leak.txt"), "secret");

  std::string noise(300000, '\0');
  uint32_t x = 12345;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  dir.write("big/x.bin", noise);
  dir.write("big/y.txt", "small");
  store::PackageBounds small;
  small.maxPackageBytes = 100000;
  EXPECT_FALSE(store::BuildPackage(W("b.pak"), W("big"), false, "", true, "", true, 0, 0, false, small));
  EXPECT_TRUE(small.tooLarge);
  EXPECT_LE(fs::file_size(dir.file("b.pak")), 100000u);
  store::PackageBounds roomy;
  roomy.maxPackageBytes = 400000;
  EXPECT_TRUE(store::BuildPackage(W("b.pak"), W("big"), false, "", true, "", true, 0, 0, false, roomy));
  EXPECT_FALSE(roomy.tooLarge);
}

// Extraction bounds: the entry that passes a bound and every later one are
// left out (read past, not unpacked), the rest is unpacked, and one bounds
// value counts across extractions. A compressed entry inflating far past
// the bound is stopped there.
TEST_F(Packages, ExtractionBoundsLeaveOutTheRest) {
  const std::string hundred(100, 'h');
  dir.write("four.pak", Header(false) + Entry("a", hundred) + Entry("b", hundred) + Entry("c", hundred) +
                            Entry("d", ""));
  struct Case {
    int64_t maxBytes, maxEntries;
    std::vector<std::string> written;
    int64_t leftOut;
  };
  const std::vector<Case> cases = {
      {250, 0, {"a", "b"}, 2},
      {300, 0, {"a", "b", "c", "d"}, 0},
      {0, 1, {"a"}, 3},
      {0, 4, {"a", "b", "c", "d"}, 0},
      {50, 0, {}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxBytes) + " bytes, " + std::to_string(c.maxEntries) + " entries");
    fs::remove_all(dir.file("out"));
    store::ExtractBounds b;
    b.maxBytes = c.maxBytes;
    b.maxEntries = c.maxEntries;
    ASSERT_TRUE(store::ExtractPackage(W("four.pak"), W("out"), true, "", 0, "", b));
    std::vector<std::string> names;
    for (const auto& [name, bytes] : Tree(dir.file("out"))) names.push_back(name);
    EXPECT_EQ(names, c.written);
    EXPECT_EQ(b.leftOut, c.leftOut);
    EXPECT_EQ(b.entries, static_cast<int64_t>(c.written.size()));
  }
  // One value over two extractions: the second one gets what is left.
  store::ExtractBounds shared;
  shared.maxEntries = 3;
  fs::remove_all(dir.file("out"));
  ASSERT_TRUE(store::ExtractPackage(W("four.pak"), W("out\\one"), true, "", 0, "", shared));
  ASSERT_TRUE(store::ExtractPackage(W("four.pak"), W("out\\two"), true, "", 0, "", shared));
  EXPECT_EQ(Tree(dir.file("out")).size(), 3u);
  EXPECT_EQ(shared.leftOut, 5);

  // 48 MiB of zeros in a package of some 50 KB: unpacking stops at 1 MiB.
  WriteRaw(dir.file("zeros/z.bin"), "");
  fs::resize_file(dir.file("zeros/z.bin"), 48u << 20);
  dir.write("zeros/after.txt", "after");
  ASSERT_TRUE(store::BuildPackage(W("bomb.pak"), W("zeros"), false, "", true, "", true, 0, 0, false));
  EXPECT_LT(fs::file_size(dir.file("bomb.pak")), 200000u);
  store::ExtractBounds mib;
  mib.maxBytes = 1 << 20;
  fs::remove_all(dir.file("out"));
  ASSERT_TRUE(store::ExtractPackage(W("bomb.pak"), W("out"), true, "", 0, "", mib));
  EXPECT_TRUE(Tree(dir.file("out")).count("after.txt"));  // sorted first: within the bound
  EXPECT_FALSE(dir.exists("out/z.bin"));
  EXPECT_EQ(mib.leftOut, 1);
  EXPECT_LE(mib.bytes, 1 << 20);
  // A package cut inside an entry that is left out is still refused.
  const std::string whole = dir.read("four.pak");
  dir.write("cut.pak", whole.substr(0, whole.size() - 50));
  store::ExtractBounds one;
  one.maxEntries = 1;
  fs::remove_all(dir.file("out"));
  EXPECT_FALSE(store::ExtractPackage(W("cut.pak"), W("out"), true, "", 0, "", one));
  EXPECT_FALSE(dir.exists("out/a"));
}

}  // namespace
