// Data packages: one file carrying many files under relative names, each
// stored as is or as one zlib stream, and the catalog item read from XML.
//
// Package file, little-endian:
//   0  4  "QPAK"
//   4  4  length of the header extension, signed 32-bit: 5
//   8  1  compression flag (1: every entry's data is a zlib stream)
//   9  4  format version, signed 32-bit: 2
//  13  .. entries up to the end of the file
// Entry: name (version 2 and later: length byte and characters; versions 0
// and 1: a 256-byte field of length byte and 255 characters), size (signed
// 32-bit, the number of data bytes that follow), data. A file without the
// magic is version 0, stored, its entries from its first byte. A name that
// is empty after trimming ends the package.
//
// Writing never leaves a silent hole: a file that cannot be read or
// compressed, an entry over 2^31-1 bytes or a name over 255 characters fails
// the build (the file is named in the error log); only a file gone between
// listing and opening is passed over. Entries are streamed through fixed
// buffers; the size field is written after the data, so it always equals
// the bytes that follow. The package file itself is never packed. A package
// always unpacks to what it holds: a file or folder whose name the reader
// could not take back (a control character, ":" or "\" in it, or a name
// of blanks alone where it would end the package) is left out with an error
// log line, and the rest is packed.
//
// Reading is all or nothing: every entry is unpacked and checked in a
// staging folder inside the folder that bounds the extraction, then renamed
// into place. A damaged package (cut inside a name, size or data, a negative
// size, bad zlib data, a header extension other than 5) or a name that leaves
// the bounding folder or is absolute by itself refuses the whole package:
// false, no file created or changed.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace store {

inline constexpr char kPackageMagic[] = "QPAK";
inline constexpr size_t kPackageHeaderSize = 13;
inline constexpr int32_t kPackageVersion = 2;
inline constexpr int32_t kPackageHeaderExtension = 5;
// Longest entry name and longest package file name.
inline constexpr size_t kPackageMaxName = 255;

// Packs the files of the folder Source (with Recursive its subfolders, named
// Prefix + relative path with "\") or the file Source (named Prefix + its
// file name) into a new package (Append false) or after the last byte of an
// existing one (Append true; its header's flag applies, so pass the same
// Compress). Exclude: ";" list of wildcard patterns matched against the
// lower-cased file name. MaxSize > 0 leaves out larger files; MaxAgeDays > 0
// leaves out files last written before now minus that many days.
// DeleteSource deletes each source file once its entry is complete.
bool BuildPackage(std::string_view packageFile, std::string_view source, bool append,
                  std::string_view prefix, bool compress, std::string_view exclude,
                  bool recursive, int64_t maxSize, int32_t maxAgeDays, bool deleteSource);

// What a build may take beyond BuildPackage's own options.
struct PackageBounds {
  // Not empty: only files lying inside this folder, links followed, are
  // packed (the file as opened is checked); any other, such as a link
  // leading out, is left out with an error log line.
  std::string inside;
  // > 0: the package file never grows past this many bytes. A build that
  // would stops there, cuts the entry off and answers false with tooLarge
  // set.
  int64_t maxPackageBytes = 0;
  bool tooLarge = false;  // set by the build
};
bool BuildPackage(std::string_view packageFile, std::string_view source, bool append,
                  std::string_view prefix, bool compress, std::string_view exclude,
                  bool recursive, int64_t maxSize, int32_t maxAgeDays, bool deleteSource,
                  PackageBounds& bounds);

// Unpacks the package (starting at StartOffset of the file) into Target,
// which is created when missing. A relative Target (and Bound) is taken
// below the process's working folder. Names are resolved lexically from Target
// with either separator and must stay inside it, and so must every folder
// a file goes into with links followed: a link in Target that leads out of
// it refuses the package (a link in a file's own place is replaced, never
// written through). Overwrite false writes only
// files that do not exist, or, with a non-empty KeepList (";name;name;"),
// also existing ones not on it. A non-empty OnlyList (";" list) writes only
// the names on it. Names compare without regard to case.
bool ExtractPackage(std::string_view packageFile, std::string_view target, bool overwrite,
                    std::string_view keepList, int64_t startOffset, std::string_view onlyList);

// What extractions may unpack in all; a caller passes one value to each
// extraction that counts against it (all the packages of one message).
// Each entry counts with the bytes it inflates to, written or not. The entry
// that would pass a bound, and every entry after it, is left out: not
// unpacked, its data read past. The rest of the package is unpacked as
// ExtractPackage does (a damaged or hostile name before the bound still
// refuses the whole package).
struct ExtractBounds {
  int64_t maxBytes = 0;    // > 0: inflated bytes in all
  int64_t maxEntries = 0;  // > 0: entries unpacked in all
  int64_t bytes = 0;       // used so far (counted by each extraction)
  int64_t entries = 0;
  int64_t leftOut = 0;     // entries left out so far
};
bool ExtractPackage(std::string_view packageFile, std::string_view target, bool overwrite,
                    std::string_view keepList, int64_t startOffset, std::string_view onlyList,
                    ExtractBounds& bounds);

// The same, with names resolved from Target but allowed anywhere inside
// Bound (the configuration restore: names relative to the configuration
// folder, bounded by the installation folder). Here the bound is checked on
// the names as text only and links are followed wherever they lead: a
// mail folder below the installation may be a link to another disk by
// design, and the restore must write into it. A name "..\" + an absolute
// path (a further folder given absolute when it was packed) comes back
// below the folder above Target: its leading separators are dropped and a
// drive "X:" becomes the folder "X" ("..\C:\data\f" -> <above Target>C\data\f,
// "..\/srv/f" -> <above Target>srv\f). The staging folder lies in Bound;
// staging folders there of processes no longer running (an extraction
// killed halfway) are removed first.
bool ExtractPackageWithin(std::string_view packageFile, std::string_view target,
                          std::string_view bound, bool overwrite, std::string_view keepList,
                          int64_t startOffset, std::string_view onlyList);

// One item of a catalog account. Texts at most 255 characters, Items whole.
struct TCatalogItem {
  std::string Name;         // "NAME"
  std::string Password;     // "PASS"
  bool PathEnabled = false; // "PATHENABLED"
  bool Recursive = false;   // "RECURSIVE"
  bool Package = false;     // "PACKAGE"
  std::string Path;         // "PATH"
  std::string PackageName;  // "PACKAGENAME"
  std::string Items;        // "ITEMS"
};

// Fills the item from the child elements of the element text (the first
// element of each name; texts decoded; booleans "true" in any case or "1").
void ReadCatalogItem(std::string_view element, TCatalogItem& item);

}  // namespace store
