// A real temporary folder for a test, removed with everything in it when the
// object goes away.
#pragma once
#include <string>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Linux path, no trailing slash.
  const std::string& path() const { return path_; }
  // The same folder as the system's logic writes it: "\" separators and a
  // trailing backslash ("\tmp\ma-XXXX\").
  std::string winPath() const;
  // Linux path of a file or folder below it ("a/b.txt").
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }

  void write(const std::string& rel, const std::string& bytes) const;
  std::string read(const std::string& rel) const;
  bool exists(const std::string& rel) const;

 private:
  std::string path_;
};

}  // namespace testsupport
