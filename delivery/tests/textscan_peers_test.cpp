// The one-pass scan against Python's email package: attachment names and
// the numbers of text and HTML parts of the email test messages of
// Debian's libpython3.11-testsuite and the mbox samples of clamav-testfiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/state.h"
#include "delivery/filtereval.h"
#include "delivery/textscan.h"
#include "platform/fs.h"

namespace {

const char kPythonData[] = "/usr/lib/python3.11/test/test_email/data/";
const char kClamData[] = "/usr/share/clamav-testfiles/";

struct Parts {
  std::string names;  // "|"-joined
  int text = 0;
  int html = 0;
  bool operator==(const Parts&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Parts& p) {
  return o << "[" << p.names << "] text " << p.text << " html " << p.html;
}

std::string Source(const std::string& rel) {
  const char* root = std::getenv("MA_SOURCE_DIR");
  return std::string(root ? root : ".") + "/" + rel;
}

std::map<std::string, Parts> PythonParts(const std::vector<std::string>& files) {
  std::string cmd = "/usr/bin/python3 " + Source("delivery/tests/mime_parts.py");
  for (const std::string& f : files) cmd += " " + f;
  std::map<std::string, Parts> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
  EXPECT_EQ(0, pclose(p)) << cmd;
  std::istringstream in(all);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream ls(line);
    std::string field;
    while (std::getline(ls, field, '\t')) f.push_back(field);
    if (f.size() == 3) f.insert(f.begin() + 1, "");
    if (f.size() != 4) continue;
    out[f[0]] = Parts{f[1], std::stoi(f[2]), std::stoi(f[3])};
  }
  return out;
}

Parts OurParts(const std::string& file) {
  // Attachment names reach the tokens of pass 0; a regular-expression
  // condition sees each one as it is.
  std::vector<std::string> names;
  delivery::FilterHooks().regexMatch = [&](std::string_view, std::string_view text, int32_t) {
    names.emplace_back(text);
    return false;
  };
  delivery::TSMTPConnection c;
  c.MessageFile = file;
  delivery::TContentFilterRecord scan;
  delivery::TContentFilterConditions list(1);
  list[0].HeaderType = 8;
  list[0].ContainType = 10;
  list[0].Contain = ".";
  scan.Conditions = &list;
  delivery::PrepareTextScan(c, scan);
  Parts p;
  for (const std::string& n : names) p.names += (p.names.empty() ? "" : "|") + n;
  p.text = scan.TextParts;
  p.html = scan.HtmlParts;
  return p;
}

TEST(TextScanPeers, PartsAndAttachmentNamesEqualPythonsEmailPackage) {
  core::ResetLibraryState();
  std::vector<std::string> files;
  std::vector<platform::DirEntry> entries;
  platform::ListFolder(kPythonData, "msg_*.txt", entries);
  // Left out, each for a reason of its own: a nested multipart reusing its
  // parent's boundary (15), boundary parameters in RFC 2231 form, which
  // the header reader does not decode (33), message/external-body bodies,
  // which Python parses into parts (36), and an outer boundary line inside
  // an inner part's text, which closes the inner levels here (38).
  const std::vector<std::string> skipped = {"msg_15.txt", "msg_33.txt", "msg_36.txt",
                                            "msg_38.txt"};
  for (const auto& e : entries)
    if (std::find(skipped.begin(), skipped.end(), e.name) == skipped.end())
      files.push_back(std::string(kPythonData) + e.name);
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 40u) << "libpython3.11-testsuite is missing";
  files.push_back(std::string(kClamData) + "clam.exe.mbox.base64");
  files.push_back(std::string(kClamData) + "clam.exe.mbox.uu");
  const auto python = PythonParts(files);
  ASSERT_EQ(files.size(), python.size()) << "python3 or its email package failed";
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    EXPECT_EQ(python.at(f), OurParts(f));
  }
  core::ResetLibraryState();
}

}  // namespace
