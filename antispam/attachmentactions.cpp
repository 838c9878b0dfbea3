#include "antispam/attachmentactions.h"

#include <vector>

#include "antispam/attachments.h"
#include "antispam/viruscheck.h"
#include "delivery/filterhooks.h"
#include "delivery/headers.h"
#include "delivery/hooks.h"
#include "platform/codepage.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/resolve.h"
#include "store/folders.h"
#include "store/packages.h"

namespace antispam {

namespace {

std::string FileNameOf(std::string_view path) {
  const size_t cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// A new, empty, private folder below delivery's temp folder, removed with
// everything in it when this goes. Its name is its claim file's name +
// ".x": the claim stays until then, so no other process or thread is given
// the same name meanwhile.
class PrivateFolder {
 public:
  PrivateFolder() {
    const std::string temp = delivery::DeliveryTempFolder();
    platform::CreateFolders(temp);
    claim_ = store::MakeUniqueFileName(temp, "", false);
    if (claim_.empty()) return;
    if (platform::CreateFolder(claim_ + ".x\\")) folder_ = claim_ + ".x\\";
  }
  ~PrivateFolder() {
    if (!folder_.empty()) platform::DeleteTree(folder_);
    if (!claim_.empty()) platform::DeleteFile(claim_);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  // "" when none could be made.
  const std::string& path() const { return folder_; }

 private:
  std::string claim_, folder_;
};

// The sub-folder rel ("a\b\", relative, clean) of target, created step by
// step; each step must be a real folder, or a link that stays inside
// target. "" when it cannot be.
std::string EnterSubFolder(const std::string& target, const std::string& rel) {
  std::string path = target;
  size_t from = 0;
  while (from < rel.size()) {
    size_t cut = rel.find('\\', from);
    if (cut == std::string::npos) cut = rel.size();
    const std::string part = rel.substr(from, cut - from);
    from = cut + 1;
    if (part.empty() || part == "." || part == "..") return {};
    path += part + "\\";
    if (!platform::PathExists(path) && !platform::CreateFolder(path)) return {};
    if (!platform::IsDirectory(path) || !platform::ResolvesInside(path, target)) return {};
  }
  return path;
}

// Moves the file src to folder + name (folder already checked). A link or
// file in the way is replaced with overwrite (the name itself, never what
// a link leads to); without, or when a folder is in the way, the file goes
// under a unique name + "." + name.
bool Place(const std::string& src, const std::string& folder, const std::string& name,
           bool overwrite) {
  const std::string dest = folder + name;
  if (name.empty() || !platform::PathIsInside(dest, folder)) return false;
  if (overwrite && !platform::IsDirectory(dest) && platform::MoveFile(src, dest, true)) return true;
  return !KeepFileInFolder(src, folder, name, true).empty();
}

// Every file below staging (relative names with "\"), links passed over.
void ListTree(const std::string& staging, const std::string& rel, std::vector<std::string>& out) {
  std::vector<platform::DirEntry> entries;
  if (!platform::ListFolder(staging + rel, "*", entries)) return;
  for (const platform::DirEntry& e : entries) {
    if (e.isLink || platform::IsLockFileName(e.name)) continue;
    if (e.isDir)
      ListTree(staging, rel + e.name + "\\", out);
    else
      out.push_back(rel + e.name);
  }
}

// Unpacks the package into a private folder, within what the message may
// still unpack, and moves its files into target, replacing. True when the
// package was read whole, nothing was left out and every file was placed.
bool UnpackInto(const std::string& package, const std::string& target, store::ExtractBounds& bounds) {
  PrivateFolder own;
  const std::string& staging = own.path();
  if (staging.empty()) return false;
  const int64_t leftBefore = bounds.leftOut;
  if (!store::ExtractPackage(package, staging, true, "", 0, "", bounds)) return false;
  const int64_t leftOut = bounds.leftOut - leftBefore;
  if (leftOut > 0)
    delivery::LogDelivery("Content filter: " + std::to_string(leftOut) + " entries of " + FileNameOf(package) +
                          " left out: one message unpacks at most " + std::to_string(bounds.maxBytes) +
                          " bytes in " + std::to_string(bounds.maxEntries) + " files");
  std::vector<std::string> files;
  ListTree(staging, "", files);
  bool ok = true;
  for (const std::string& rel : files) {
    const size_t cut = rel.rfind('\\');
    const std::string sub = cut == std::string::npos ? std::string() : rel.substr(0, cut + 1);
    const std::string folder = sub.empty() ? target : EnterSubFolder(target, sub);
    if (folder.empty() || !Place(staging + rel, folder, FileNameOf(rel), true)) ok = false;
  }
  return ok && leftOut == 0;
}

}  // namespace

bool RemoveMessageAttachments(delivery::TSMTPConnection& c, const std::string& name,
                              const std::string& replacement) {
  TAttachmentList list;
  AddScanAttachment(list, c.MessageFile, CleanFileName(name), false, -1, c.MessageFile);
  list[0].Status = kAttachmentRemove;
  RemoveInfectedAttachments(list, true, name.empty(), replacement);
  return true;
}

int ExtractAttachmentsToFolder(const std::string& messageFile, const std::string& folder,
                               bool unpackPackages, bool overwrite) {
  if (folder.empty() || !platform::CreateFolders(folder)) return 0;
  PrivateFolder own;
  const std::string& staging = own.path();
  if (staging.empty()) return 0;
  TAttachmentList list;
  ExtractAttachments(messageFile, -1, staging, false, false, false, list);
  store::ExtractBounds bounds;
  bounds.maxBytes = kMessageUnpackMaxBytes;
  bounds.maxEntries = kMessageUnpackMaxEntries;
  int placed = 0;
  for (const TAttachmentObject& o : list) {
    const std::string name = FileNameOf(o.File);
    if (!platform::PathIsInside(o.File, staging)) continue;
    if (unpackPackages && platform::AnsiLowerCase(name).size() > 4 &&
        platform::AnsiLowerCase(name).ends_with(".qdp") && UnpackInto(o.File, folder, bounds)) {
      ++placed;
      continue;  // unpacked: the package itself is not kept
    }
    if (Place(o.File, folder, name, overwrite)) ++placed;
  }
  list.clear();
  return placed;
}

void WireAttachmentActionHooks() {
  auto& h = delivery::FilterHooks();
  h.removeMessageAttachments = [](delivery::TSMTPConnection& c, const std::string& name,
                                  const std::string& replacement) {
    RemoveMessageAttachments(c, name, replacement);
  };
  h.extractAttachments = [](delivery::TSMTPConnection& c, const std::string& folder, bool unpack,
                            bool overwrite) {
    ExtractAttachmentsToFolder(c.MessageFile, folder, unpack, overwrite);
  };
}

}  // namespace antispam
