/*
 * Walks a package front to back, reading each entry's name and size and seeking over its data. An
 * optional header gives the version, which picks how names are stored; one loop then appends a
 * line per entry until a read, seek or bounds check ends it. The result tells only whether the
 * file opened.
 */
#include "client/packagelist.h"

#include <cstdint>
#include <cstring>

#include "platform/fs.h"
#include "store/packages.h"

namespace client {

namespace {

// Reads exactly len bytes at the current position; false at the end or on
// an error.
bool ReadExact(platform::File& f, void* buf, size_t len) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    size_t got = 0;
    // A read may give fewer bytes than asked, so the loop goes on; zero bytes must end it, or it
    // would spin.
    if (!f.TryRead(p, len, got).ok() || got == 0) return false;
    p += got;
    len -= got;
  }
  return true;
}

bool ReadInt32(platform::File& f, int32_t& v) {
  unsigned char b[4];
  if (!ReadExact(f, b, 4)) return false;
  v = static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                           uint32_t(b[3]) << 24);
  return true;
}

}  // namespace

bool ListPackageFiles(std::string_view packageFile, std::string& listing) {
  listing.clear();
  if (packageFile.size() > store::kPackageMaxName) packageFile = packageFile.substr(0, store::kPackageMaxName);
  platform::File f;
  if (!f.Open(packageFile, platform::OpenMode::Read)) return false;
  uint64_t size = 0, at = 0;
  if (!f.TrySize(size).ok()) return true;

  // Stays 0 when the magic is absent or the file is under 8 bytes; entries then start at offset 0.
  int32_t version = 0;
  char head[8];
  if (ReadExact(f, head, 8) && std::memcmp(head, store::kPackageMagic, 4) == 0) {
    int32_t extension = 0;
    std::memcpy(&extension, head + 4, 4);  // little-endian hosts only, as the writer
    unsigned char flag;
    if (extension < 5 || !ReadExact(f, &flag, 1) || !ReadInt32(f, version)) return true;
    // The extension length counts the flag and version, hence the minimum of 5; with 9, entries
    // start at 17.
    if (!f.TrySeek(8 + static_cast<uint64_t>(extension), at).ok()) return true;
  } else if (!f.TrySeek(0, at).ok()) {
    return true;
  }

  for (;;) {
    std::string name;
    if (version < 2) {
      unsigned char field[256];
      if (!ReadExact(f, field, sizeof field)) break;
      // The length byte is at most 255, so the name cannot run past the field.
      name.assign(reinterpret_cast<char*>(field) + 1, field[0]);
    } else {
      unsigned char len;
      if (!ReadExact(f, &len, 1)) break;
      name.resize(len);
      if (len && !ReadExact(f, name.data(), len)) break;
    }
    int32_t stored = 0;
    if (!ReadInt32(f, stored)) break;
    if (!f.TryPosition(at).ok()) break;
    // A negative size or data running past the end is damage: the entries
    // before it stay listed.
    if (stored < 0 || at + static_cast<uint64_t>(stored) > size) break;
    listing += name + ";" + std::to_string(stored) + "\r\n";
    if (!f.TrySeek(at + static_cast<uint64_t>(stored), at).ok()) break;
    if (at == size) break;
  }
  return true;
}

}  // namespace client
