/*
 * Creates a uniquely named folder on disk, resolves relative names against it for byte-exact reads
 * and writes, and deletes the whole tree on destruction.
 */
#include "testsupport/tempdir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "ma-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, so tmpl holds the real name only after this call.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::string TempDir::winPath() const {
  std::string s = path_;
  for (auto& c : s)
    if (c == '/') c = '\\';
  return s + "\\";
}

void TempDir::write(const std::string& rel, const std::string& bytes) const {
  fs::path p = fs::path(path_) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream o(p, std::ios::binary | std::ios::trunc);
  o.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string TempDir::read(const std::string& rel) const {
  std::ifstream i(fs::path(path_) / rel, std::ios::binary);
  // A file that cannot be opened reads as an empty string; exists() tells the two apart.
  return std::string(std::istreambuf_iterator<char>(i), std::istreambuf_iterator<char>());
}

bool TempDir::exists(const std::string& rel) const { return fs::exists(fs::path(path_) / rel); }

}  // namespace testsupport
