// Catalog accounts: the commands of a message run against the catalog file,
// and the one response they make, bounded in size (see catalog.h).
#include "delivery/catalog.h"

#include <algorithm>

#include "core/address.h"
#include "core/codecs.h"
#include "core/dateformat.h"
#include "core/folders.h"
#include "core/mime.h"
#include "core/secrets.h"
#include "core/servertexts.h"
#include "core/strings.h"
#include "core/xml.h"
#include "delivery/commandlines.h"
#include "delivery/driver.h"
#include "delivery/headers.h"
#include "delivery/hooks.h"
#include "delivery/mailbox.h"
#include "delivery/properties.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/resolve.h"
#include "store/domain_fields.h"
#include "store/domain_numbers.h"
#include "store/domains.h"
#include "store/folders.h"

namespace delivery {

namespace {

namespace a = store::accountprop;
// These constants name the account record fields that steer a catalog account. An empty kPassword
// means that commands carry no password word, which shifts where their arguments begin.
constexpr int kPassword = a::kCatalogText208;
constexpr int kCommandInSubject = a::kCatalogFlag209;
constexpr int kGetAllowed = a::kCatalogFlag210;
constexpr int kDirAllowed = a::kCatalogFlag211;
constexpr int kResponseSender = a::kCatalogNumber212;  // 0 "<>", 1 the sender, 2 the catalog
constexpr int kCatalogFileName = a::kCatalogFile;
constexpr int kSendToAllowed = a::kCatalogFlag214;

constexpr size_t kCommandBodyMax = 65536;
// Room kept for one directory line (two names of at most 255 characters,
// a size, a time and a date).
constexpr size_t kDirectoryLineRoom = 1024;
// A path that ends in this byte stands for a folder to be packed rather than a file to be sent as
// it is. RunCatalogCommand appends it, AddCatalogResult tests it to choose the name, and PlanParts
// strips it before the path is used on disk.
constexpr char kPackageMark = '\xFF';
constexpr const char* kDefaultPackageName = "package.qdp";

using core::ServerTextId;

// The server text with each "%s" replaced by the next value ("%%" is "%").
std::string FormatText(ServerTextId id, std::initializer_list<std::string> values) {
  // Missing values leave their "%s" empty and surplus values are ignored. Inserted values are not
  // scanned again, so a file name that holds "%s" stays as it is. With the value "a", the pattern
  // "%s: 50%%" gives "a: 50%"; a "%" at the very end or before another character is copied
  // unchanged.
  const std::string pattern = core::ServerText(id);
  auto next = values.begin();
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 's') {
        if (next != values.end()) out += *next++;
        ++i;
        continue;
      }
      if (pattern[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += pattern[i];
  }
  return out;
}

// An empty path stays empty, so a catalog without a folder does not turn into the root of the
// drive.
std::string WithBackslash(std::string path) {
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  return path;
}

// Both kinds of slash separate. A path without one comes back whole, and a path that ends in one
// gives an empty name.
std::string FileNamePart(std::string_view path) {
  const size_t slash = path.find_last_of("\\/");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Slashes(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// A name from a request that may stand below a catalog's folder: no parent
// reference, no drive and no empty text.
bool RequestNameAllowed(const std::string& name) {
  return !name.empty() && !platform::HasParentReference(name) &&
         name.find(':') == std::string::npos;
}

// Where a request's path leads stays in the catalog's folder: lexically,
// and, for what exists, with links followed.
bool StaysInside(const std::string& path, const std::string& folder) {
  // The lexical test comes first, so a path that leads outside is refused without touching the
  // disk. A path that does not exist has no links to follow and passes here; the callers find out
  // later that nothing is there.
  if (!platform::PathIsInside(path, folder)) return false;
  if (!platform::PathExists(path)) return true;
  return platform::ResolvesInside(path, folder);
}

// The ITEMS lines: "name|path" up to the first empty line.
std::vector<std::pair<std::string, std::string>> ItemLines(const std::string& items) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // The "<=" lets a text that ends in a line feed yield one last empty line, which ends the loop.
  // A last line without a line feed sets pos to size + 1, which ends it as well.
  while (pos <= items.size()) {
    size_t end = items.find('\n', pos);
    if (end == std::string::npos) end = items.size();
    std::string line = core::Trim(std::string_view(items).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) break;
    // The first bar divides the line, so further bars belong to the path. A line without a bar
    // keeps its name with an empty path, which DIR skips.
    const size_t bar = line.find('|');
    if (bar == std::string::npos) out.emplace_back(line, "");
    else out.emplace_back(core::Trim(line.substr(0, bar)), core::Trim(line.substr(bar + 1)));
  }
  return out;
}

// A name in a MIME parameter: no quote, no control character.
std::string ParameterName(const std::string& name) {
  // A quote or a line break in the name would otherwise end the quoted parameter early or start a
  // header line of its own. Each such character becomes "_", so the length stays the same.
  std::string out = name;
  for (char& ch : out) {
    if (ch == '"' || ch == '\\' || static_cast<unsigned char>(ch) < 32) ch = '_';
  }
  return out;
}

// Lines of a text in the spool form: a leading "." doubled, CR LF ends.
void AppendSpoolText(std::string& out, const std::string& text) {
  // Lines ending in LF and in CR LF come out alike, and a last line without an end gets one. The
  // leading "." is doubled because a line holding a single "." ends the spooled message. Empty
  // text adds nothing.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string_view line = std::string_view(text).substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line[0] == '.') out += '.';
    out += line;
    out += "\r\n";
    pos = end + 1;
  }
}

std::string DecodedHeader(const TSMTPConnection& c, std::string_view name) {
  return core::DecodeMimeWords(core::GetHeaderValue(c.MessageFile, name), false);
}

}  // namespace

// Quotes group words and are dropped: GET "My Files" a.txt gives GET, My Files and a.txt. Runs of
// spaces shrink to one before the quotes are looked at, so this holds inside quotes too. An
// unclosed quote takes the rest of the line into the last word. The result has at least one word,
// which is empty for an empty line.
std::vector<std::string> SplitCatalogCommand(std::string_view line) {
  std::string squeezed;
  for (char ch : line) {
    if (ch == ' ' && !squeezed.empty() && squeezed.back() == ' ') continue;
    squeezed += ch;
  }
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  for (char ch : squeezed) {
    if (ch == '"') {
      quoted = !quoted;
      continue;
    }
    if (ch == ' ' && !quoted) {
      words.push_back(core::Trim(word));
      word.clear();
      continue;
    }
    word += ch;
  }
  words.push_back(core::Trim(word));
  return words;
}

// The first entry whose name matches without regard to case wins, and item is left untouched when
// none does. A fresh candidate for each element keeps fields of an earlier entry from carrying
// over. Empty or unreadable XML counts as holding no catalog.
bool FindCatalogItem(std::string_view xml, std::string_view name, store::TCatalogItem& item) {
  core::TXMLType x;
  if (xml.empty() || !core::XMLInit(x, xml, "CATALOG")) return false;
  std::string element;
  while (core::XMLFindNext(x, element, false, false)) {
    store::TCatalogItem candidate;
    store::ReadCatalogItem(element, candidate);
    if (platform::AnsiSameText(candidate.Name, name)) {
      item = candidate;
      return true;
    }
  }
  return false;
}

// A file whose details cannot be read still gets its line, with size 0 and no time. The size of
// the response is not checked here; the caller keeps kDirectoryLineRoom free before each call.
void AddDirectoryLine(CatalogResponse& r, const std::string& name, const std::string& path) {
  platform::FileInfo info;
  std::string size = "0", when;
  if (platform::GetFileInfo(path, info)) {
    size = std::to_string(info.size);
    when = core::FormatDateTime("tt", info.modified) + " " + core::FormatDateTime("ddddd", info.modified);
  }
  r.Text += FormatText(ServerTextId::stCatalogDirItem, {name, FileNamePart(path), size, when}) + "\r\n";
}

// Turns one command's outcome into response text and, for a file, an attachment entry; no file is
// read or packed until the response is sent. For the refusals and the not-found kinds, path is the
// text shown to the requester rather than a file to open. catalog may be null when no catalog was
// found or needed.
void AddCatalogResult(CatalogResponse& r, int kind, const std::string& item,
                      const std::string& path, const store::TCatalogItem* catalog,
                      const std::string& packageName, const std::string& subFolder,
                      bool subFolderCounts) {
  const std::string catalogName = catalog ? catalog->Name : "";
  switch (kind) {
    case kCatalogNone:
      break;
    case kCatalogFile: {
      const bool package = !path.empty() && path.back() == kPackageMark;
      const std::string sentName =
          package ? (packageName.empty() ? kDefaultPackageName : packageName) : FileNamePart(path);
      // The catalog's folder travels along only for a package, where it later bounds which files
      // may be packed.
      r.Attachments.push_back(
          {path, sentName, item, package && catalog ? WithBackslash(catalog->Path) : std::string()});
      r.Text += FormatText(ServerTextId::stCatalogFile,
                           {package ? sentName : item, sentName, catalogName}) +
                "\r\n\r\n";
      break;
    }
    case kCatalogDirectory: {
      r.Text += FormatText(ServerTextId::stCatalogDir, {catalogName}) + "\r\n\r\n";
      if (catalog) {
        bool full = false;
        const auto line = [&](const std::string& name, const std::string& file) {
          if (full) return;
          // Once the room is used up, full stays set, so the note appears once per listing and
          // later files are skipped. With a limit of 10240, lines stop when the text has passed
          // 9216 bytes. A negative limit is raised to 0 first, since the cast would turn it into a
          // huge number.
          full = r.Text.size() + kDirectoryLineRoom > static_cast<uint64_t>(std::max<int64_t>(r.Limit, 0));
          if (full)
            r.Text += "Further files left out: a response holds at most " + std::to_string(r.Limit) +
                      " bytes\r\n";
          else
            AddDirectoryLine(r, name, file);
        };
        // The ITEMS belong to the top level, so a subfolder listing omits them. Entries without a
        // path or whose file is missing are left out, since GET could not deliver them.
        if (!subFolderCounts) {
          for (const auto& [name, file] : ItemLines(catalog->Items))
            if (!file.empty() && platform::IsFile(file)) line(name, file);
        }
        if (catalog->PathEnabled && !catalog->Path.empty()) {
          const std::string root = WithBackslash(catalog->Path);
          const std::string folder = subFolderCounts ? WithBackslash(root + subFolder) : root;
          std::vector<platform::DirEntry> entries;
          if (platform::ListFolder(folder, "*", entries)) {
            for (const platform::DirEntry& e : entries) {
              if (e.isDir || platform::IsDirectory(folder + e.name)) continue;
              // A link out of the catalog's folder is not part of it.
              if (e.isLink && !platform::ResolvesInside(folder + e.name, root)) continue;
              line(e.name, folder + e.name);
            }
          }
        }
      }
      r.Text += "\r\n";
      break;
    }
    case kCatalogNoPass:
    case kCatalogNoItemPass:
      r.Text += core::ServerText(ServerTextId::stCatalogNoPass) + "\r\n\r\n";
      break;
    case kCatalogNoCatalog:
    case kCatalogNoItem:
      r.Text += FormatText(ServerTextId::stCatalogNoItem, {core::Trim(path)}) + "\r\n\r\n";
      break;
    case kCatalogNoRights:
      r.Text += core::ServerText(ServerTextId::stCatalogNoRights) + "\r\n\r\n";
      break;
    case kCatalogNoFile:
      r.Text += FormatText(ServerTextId::stCatalogNoFile, {core::Trim(path)}) + "\r\n\r\n";
      break;
    default:
      return;
  }
  // Kinds that reach this point make a response due, even kCatalogNone, which adds no text. An
  // unknown kind has returned before it.
  r.Pending = true;
}

// Each call handles one line and adds to the shared run.Response, so several commands of a message
// end up in a single answer.
void RunCatalogCommand(CatalogRun& run, std::string_view line) {
  const std::vector<std::string> words = SplitCatalogCommand(line);
  const std::string command = platform::AsciiUpperCase(words.empty() ? "" : words[0]);
  const bool get = command == "GET", dir = command == "DIR";
  const bool sendTo = command == "SENDTO" || command == "MAILTO";
  if (!get && !dir && !sendTo) return;  // other words are no command

  const std::string password = AccountFieldText(run.Account, kPassword);
  // With an account password the line reads "GET password catalog file", without one "GET catalog
  // file". A, B and C are the words from the catalog name on, so they start at index 2 or 1.
  const size_t first = password.empty() ? 1 : 2;
  // A missing word reads as empty, so short lines need no length checks. A command without its
  // password thus fails the comparison instead of reading past the end.
  const auto word = [&](size_t i) { return i < words.size() ? words[i] : std::string(); };
  const std::string A = word(first), B = word(first + 1), C = word(first + 2);

  int result = kCatalogNone;
  if (!password.empty() && !core::SecretsEqual(word(1), password)) result = kCatalogNoPass;
  // This test comes after the password test and overwrites its result: a command that fails both
  // is answered and logged as lacking rights.
  if ((get && !AccountFieldByte(run.Account, kGetAllowed)) ||
      (dir && !AccountFieldByte(run.Account, kDirAllowed)) ||
      (sendTo && !AccountFieldByte(run.Account, kSendToAllowed)))
    result = kCatalogNoRights;
  CatalogResponse& r = run.Response;
  if (result != kCatalogNone) {
    LogDelivery("Catalog " + run.Address + ": " + command + " refused (" +
                (result == kCatalogNoPass ? "password" : "rights") + ")");
    AddCatalogResult(r, result, B, B, nullptr);
    return;
  }

  // The address applies to the whole response, including commands that came before it, because it
  // is read only when the response is sent; a later SENDTO replaces an earlier one. The
  // kCatalogNone result makes a response due even when SENDTO is the only command.
  if (sendTo) {
    // An address that holds control characters is none: the response goes
    // where it would have gone without it.
    if (std::any_of(A.begin(), A.end(), [](char ch) { return static_cast<unsigned char>(ch) < 32; }))
      LogDelivery("Catalog " + run.Address + ": " + command + " address refused");
    else
      r.ResponseTo = core::NormalizeAddress(A);
    AddCatalogResult(r, kCatalogNone, B, "", nullptr);
    return;
  }

  store::TCatalogItem item;
  if (!FindCatalogItem(run.CatalogXml, A, item)) {
    AddCatalogResult(r, kCatalogNoCatalog, B, A, nullptr);
    return;
  }
  const std::string root = WithBackslash(item.Path);

  if (dir) {
    // A subfolder that is not permitted leaves counts false, and the answer then lists the
    // catalog's top level instead of reporting an error.
    bool counts = false;
    std::string sub;
    if (!B.empty() && item.PathEnabled && item.Recursive && !platform::HasParentReference(B)) {
      sub = Slashes(B);
      counts = RequestNameAllowed(sub) && StaysInside(root + sub, root);
      if (!counts) LogDelivery("Catalog " + run.Address + ": DIR outside the catalog's folder refused");
    }
    AddCatalogResult(r, kCatalogDirectory, B, "", &item, "", sub, counts);
    return;
  }

  // GET
  if (!item.Password.empty() && !core::SecretsEqual(C, item.Password)) {
    LogDelivery("Catalog " + run.Address + ": GET refused (catalog password)");
    AddCatalogResult(r, kCatalogNoItemPass, B, B, &item);
    return;
  }
  // ITEMS are searched before the folder and work without PathEnabled. Their paths come from the
  // catalog file, not from the request, so they may lie outside the catalog's folder. The first
  // matching name decides: if its file is missing, the folder is not tried.
  for (const auto& [name, file] : ItemLines(item.Items)) {
    if (!platform::AnsiSameText(name, B)) continue;
    AddCatalogResult(r, platform::IsFile(file) ? kCatalogFile : kCatalogNoFile, B, file, &item);
    return;
  }
  if (!item.PathEnabled) {
    AddCatalogResult(r, kCatalogNoItem, B, B, &item);
    return;
  }
  const std::string name = Slashes(B);
  const size_t slash = name.find('\\');
  // A name is flat when it has no backslash, or just one at the start: "a.txt" and "\a.txt" are
  // flat, "sub\a.txt" and "\sub\a.txt" are not and need Recursive.
  const bool flat = slash == std::string::npos || (slash == 0 && name.find('\\', 1) == std::string::npos);
  const std::string below = slash == 0 ? name.substr(1) : name;  // "\" alone: PATH itself
  std::string file = root + below;
  // For "\" alone nothing is left below the root, so it is enough that the root is a folder. An
  // empty request takes this branch too, but RequestNameAllowed refuses it in the next test.
  const bool inside = below.empty() ? platform::IsDirectory(root) : StaysInside(file, root);
  // A refused name is answered as a file not found, showing the requester's own text and not the
  // full path; the log states the refusal.
  if (!RequestNameAllowed(name) || (!flat && !item.Recursive) || !inside) {
    LogDelivery("Catalog " + run.Address + ": GET outside the catalog's folder refused");
    AddCatalogResult(r, kCatalogNoFile, B, B, &item);
    return;
  }
  if (item.Package) {
    std::string packageName = core::Trim(FileNamePart(item.PackageName));
    // A name without a dot gets the extension: "tools" becomes "tools.qdp", while "tools.zip"
    // stays. An empty name is passed on, and AddCatalogResult puts the default in its place.
    if (!packageName.empty() && packageName.find('.') == std::string::npos) packageName += ".qdp";
    AddCatalogResult(r, kCatalogFile, B, file + kPackageMark, &item, packageName);
    return;
  }
  AddCatalogResult(r, platform::IsFile(file) ? kCatalogFile : kCatalogNoFile, B, file, &item);
}

namespace {

// The bytes Base64EncodeFile writes for a file of n bytes: lines of 72
// characters, each ending in CR LF.
int64_t Base64Bytes(int64_t n) {
  // A line of 72 characters carries 54 bytes, so a block of 2160 bytes makes 40 lines: 2880
  // characters plus 80 for the line ends. For 100 bytes the rest gives 136 characters on 2 lines,
  // 140 bytes in all. This must match the encoder's line length, or the size limit no longer
  // holds.
  constexpr int64_t kBlock = 2160, kBlockText = 2880 + 2 * 40;
  const int64_t rest = n % kBlock, chars = 4 * ((rest + 2) / 3);
  return n / kBlock * kBlockText + chars + 2 * ((chars + 71) / 72);
}

// The largest file whose Base64 text fits in `room` bytes (0 when none).
int64_t LargestFitting(int64_t room) {
  if (room <= 0) return 0;
  // The start is one byte short of the next full block, which would no longer fit. The count down
  // ends at the last full block at the latest, so it takes at most 2159 steps. A room of 140 bytes
  // gives 102, since 103 bytes would need 144.
  int64_t n = room / 2960 * 2160 + 2159;
  while (n > 0 && Base64Bytes(n) > room) --n;
  return n;
}

// One attachment as it goes out: the file (a package made for it is
// temporary and deleted after) and its part header.
struct OutgoingPart {
  std::string file;
  // Whoever finishes with a temporary part deletes its file: PlanParts when it drops the part,
  // WriteParts after trying to write it.
  bool temporary = false;
  std::string head;
};

std::string PartHead(const std::string& boundary, const std::string& sentName) {
  return "--" + boundary + "\r\nContent-Type: application/octet-stream; name=\"" +
         ParameterName(sentName) + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
}

std::string LeftOutNote(const CatalogAttachment& a, int64_t limit) {
  return "Item " + a.Item + " [" + a.Name + "] left out: a response holds at most " +
         std::to_string(limit) + " bytes\r\n\r\n";
}

// The package of a folder in the temporary folder, at most maxBytes long,
// its files kept inside the catalog's folder; "" when it cannot be made
// (logged) or would be larger (tooLarge).
std::string MakeFolderPackage(const CatalogRun& run, const CatalogAttachment& a,
                              const std::string& folder, int64_t maxBytes, bool& tooLarge) {
  const std::string package = store::MakeUniqueFileName(core::GetTempDir(), ".tmp", false);
  store::PackageBounds bounds;
  // Even when a subfolder is packed, the bound is the catalog's whole folder.
  bounds.inside = a.Folder.empty() ? WithBackslash(folder) : a.Folder;
  // A small room can make LargestFitting return 0, so the bound is raised to at least 1. PlanParts
  // measures the finished package again in any case.
  bounds.maxPackageBytes = std::max<int64_t>(maxBytes, 1);
  if (!package.empty() &&
      store::BuildPackage(package, WithBackslash(folder), false, "", true, "", true, 0, 0, false, bounds))
    return package;
  tooLarge = bounds.tooLarge;
  if (!tooLarge) LogDelivery("Catalog " + run.Address + ": the package of " + folder + " cannot be made");
  if (!package.empty()) platform::DeleteFile(package);
  return "";
}

// Takes the attachments in order while the response stays within its limit;
// `used` holds the bytes of the response without attachments and notes.
// Each one left out adds its note to the text and a log line.
std::vector<OutgoingPart> PlanParts(CatalogRun& run, const std::string& boundary, int64_t used) {
  CatalogResponse& r = run.Response;
  std::vector<std::string> notes;
  // Reserving the notes first means there is still room to name what was left out after large
  // files were taken. With a limit of 10000, 1000 used, a part head of 150 and one later note of
  // 100, the first attachment has 10000 - 1000 - 100 - 152 = 8748 bytes.
  int64_t notesLeft = 0;  // room kept for the notes of the attachments not decided yet
  for (const CatalogAttachment& a : r.Attachments) {
    notes.push_back(LeftOutNote(a, r.Limit));
    notesLeft += static_cast<int64_t>(notes.back().size());
  }
  std::vector<OutgoingPart> parts;
  for (size_t i = 0; i < r.Attachments.size(); ++i) {
    const CatalogAttachment& a = r.Attachments[i];
    // This also protects the back() call below, which needs a path that is not empty.
    if (a.Path.empty()) break;  // an empty entry ends them
    notesLeft -= static_cast<int64_t>(notes[i].size());
    OutgoingPart part{a.Path, false, PartHead(boundary, a.Name)};
    // The 2 is the CR LF that WriteParts puts after the encoded file.
    const int64_t room = r.Limit - used - notesLeft - static_cast<int64_t>(part.head.size() + 2);
    bool tooLarge = room <= 0;
    if (!tooLarge && part.file.back() == kPackageMark) {
      part.file.pop_back();
      // The package has to be made here because its size is not known before; with no room left
      // this step is skipped.
      part.file = MakeFolderPackage(run, a, part.file, LargestFitting(room), tooLarge);
      part.temporary = true;
      if (part.file.empty() && !tooLarge) continue;  // logged
    }
    const int64_t size = tooLarge ? -1 : platform::FileSize(part.file);
    // An attachment that does not fit does not end the loop, so a smaller one after it can still
    // be taken.
    if (!tooLarge && size >= 0 && Base64Bytes(size) <= room) {
      used += static_cast<int64_t>(part.head.size() + 2) + Base64Bytes(size);
      parts.push_back(std::move(part));
      continue;
    }
    if (part.temporary && !part.file.empty()) platform::DeleteFile(part.file);
    if (size < 0 && !tooLarge) {
      LogDelivery("Catalog " + run.Address + ": " + part.file + " is gone, left out");
      continue;
    }
    // The note goes into the response text itself, so the caller must put r.Text into spool form
    // after this function has run.
    r.Text += notes[i];
    used += static_cast<int64_t>(notes[i].size());
    LogDelivery("Catalog " + run.Address + ": " + a.Name + " left out, the response would pass " +
                std::to_string(r.Limit) + " bytes");
  }
  return parts;
}

// The address a response goes to: SENDTO's, else Reply-To, From or the
// envelope sender; "" when there is none.
std::string ResponseAddress(const CatalogRun& run) {
  const TSMTPConnection& c = *run.Context;
  // The first source that is not empty decides, before it is normalized; if it then proves to hold
  // no address, the next source is not tried. Two characters or fewer, such as "<>", count as no
  // address.
  std::string to = run.Response.ResponseTo;
  if (to.empty()) to = DecodedHeader(c, "Reply-To: ");
  if (to.empty()) to = DecodedHeader(c, "From: ");
  if (to.empty()) to = c.Sender;
  to = core::NormalizeAddress(to);
  return to.size() <= 2 || to == "<>" ? std::string() : to;
}

// Writes the parts (each file Base64, then deleted when temporary); false
// when a write failed.
bool WriteParts(platform::File& out, std::vector<OutgoingPart>& parts) {
  bool ok = true;
  for (OutgoingPart& p : parts) {
    // After a failure the remaining writes are skipped, but the loop goes on so that the temporary
    // packages are still deleted.
    ok = ok && out.TryWrite(p.head) && core::Base64EncodeFile(&out, p.file) && out.TryWrite("\r\n");
    if (p.temporary) platform::DeleteFile(p.file);
  }
  return ok;
}

}  // namespace

int64_t CatalogResponseLimit(const std::string& address) {
  // The domain follows the last "@", and a closing ">" is cut off, so a bracketed address works
  // too.
  const size_t at = address.rfind('@');
  std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
  if (!domain.empty() && domain.back() == '>') domain.pop_back();
  const platform::FieldDef* field = store::FindDomainField(store::domainprop::kMaxMessageSize);
  platform::Record record(store::kDomainRecordSize);
  if (field && !domain.empty() && store::LoadDomainRecord(domain, record)) {
    // The field counts kilobytes: 2048 gives 2097152 bytes. The 64-bit type keeps the
    // multiplication from overflowing. Zero, a negative value or a missing record falls through to
    // the default limit.
    const int64_t kb = record.I32(field->offset);
    if (kb > 0) return kb * 1024;
  }
  return kCatalogResponseLimit;
}

bool SendCatalogResponse(CatalogRun& run) {
  CatalogResponse& r = run.Response;
  // A message in which no command was recognized gets no answer.
  if (!r.Pending) return false;
  TSMTPConnection& c = *run.Context;
  const std::string to = ResponseAddress(run);
  if (to.empty()) {
    LogDelivery("Catalog " + run.Address + ": no address to answer, no response sent");
    return false;
  }
  const std::string catalogAddress = core::NormalizeAddress(run.Address);

  TSMTPConnection n;
  // The response has a context of its own, so the incoming message keeps its file and sender; just
  // the depth and the socket are carried over.
  n.Depth = c.Depth;
  n.SessionSocket = c.SessionSocket;
  // The default is the empty return path, to which mail systems send no failure notices, so an
  // undeliverable response does not start an exchange of bounces.
  switch (AccountFieldByte(run.Account, kResponseSender)) {
    case 1: n.Sender = c.Sender; break;
    case 2: n.Sender = catalogAddress; break;
    default: n.Sender = "<>"; break;
  }
  platform::CreateFolders(DeliveryTempFolder());
  n.MessageFile = NewTempFile();
  SetMessageId(n, MakeMessageId());
  const std::string boundary = "----=_" + FileNamePart(n.MessageFile.substr(0, n.MessageFile.rfind('.')));

  platform::File out;
  if (n.MessageFile.empty() || !out.TryOpen(n.MessageFile, platform::OpenMode::Create)) {
    LogDelivery("Catalog " + run.Address + ": the response file cannot be created");
    platform::DeleteFile(n.MessageFile);
    return false;
  }
  std::string head;
  WriteGeneratedHeaders(head, catalogAddress, to, false, false, c.SessionSocket.get(),
                        core::ServerText(ServerTextId::stCatalogMessage));
  head += "MIME-Version: 1.0\r\n";
  head += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  head += "--" + boundary + "\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n.\r\n";
  std::string text;
  // This copy of the text serves to measure it. PlanParts may add notes to r.Text and counts them
  // itself, which is why the text is converted again into head afterwards.
  AppendSpoolText(text, r.Text);
  // The notes a left-out attachment adds are lines without a leading ".".
  const int64_t used = static_cast<int64_t>(head.size() + text.size() + tail.size() + 2);
  std::vector<OutgoingPart> parts = PlanParts(run, boundary, used);
  AppendSpoolText(head, r.Text);
  bool ok = static_cast<bool>(out.TryWrite(head));
  if (!r.Attachments.empty()) ok = ok && out.TryWrite("\r\n");
  // WriteParts stands on the left so that it runs, and deletes the temporary packages, even when
  // the header could not be written.
  ok = WriteParts(out, parts) && ok;
  ok = ok && out.TryWrite(tail) && out.TrySync();
  out.Close();
  if (!ok) {
    LogDelivery("Catalog " + run.Address + ": the response cannot be written");
    platform::DeleteFile(n.MessageFile);
    return false;
  }
  n.MessageSize = std::max<int64_t>(0, platform::FileSize(n.MessageFile));
  LogDelivery("Catalog response from " + run.Address + " sent to " + to);
  const bool delivered = DeliverMessageToRecipients(n, to, true);
  ClearMessageContext(n, false);
  return delivered;
}

bool DeliverToCatalog(TSMTPConnection& c, const platform::RecordView& account,
                      const std::string& address) {
  CatalogRun run;
  run.Context = &c;
  run.Account = account;
  run.Address = address;
  // The limit must be set before the commands run, because directory listings stop against it
  // while they are being built.
  run.Response.Limit = CatalogResponseLimit(address);
  const std::string file = AccountFieldText(account, kCatalogFileName);
  core::TXMLType x;
  // If the file is not named or cannot be loaded, CatalogXml stays empty, and GET and DIR are
  // answered as naming an unknown catalog.
  if (!core::Trim(file).empty() && core::XMLLoadFile(x, store::ExpandConfigPath(file, "")))
    run.CatalogXml = x.Data;

  // The subject holds a single command, while each command line of the body is run in turn.
  if (AccountFieldByte(account, kCommandInSubject)) {
    RunCatalogCommand(run, core::Trim(DecodedHeader(c, "Subject: ")));
  } else {
    for (const std::string& line : MessageCommandLines(c.MessageFile, kCommandBodyMax))
      RunCatalogCommand(run, line);
  }
  // The result is not passed on: the function returns true whether or not a response was due or
  // could be delivered.
  SendCatalogResponse(run);
  return true;
}

void WireCatalogAccounts() {
  Hooks().catalog = [](TSMTPConnection& c, const platform::RecordView& account,
                       const std::string& address) { return DeliverToCatalog(c, account, address); };
}

}  // namespace delivery
