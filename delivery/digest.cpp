// Daily digest collection: see digest.h for the files and for how a
// killed append is cut back by the next one.
#include "delivery/digest.h"

#include <cinttypes>
#include <cstdio>

#include "core/codecs.h"
#include "core/dateformat.h"
#include "core/lists.h"
#include "core/mime.h"
#include "core/serverstrings.h"
#include "core/strings.h"
#include "delivery/hooks.h"
#include "delivery/mailinglist.h"
#include "platform/datetime.h"
#include "platform/filelock.h"
#include "platform/fs.h"

namespace delivery {

namespace {

// The first line of a header's value (the header's own line), decoded,
// then cut at the first line break the decoding brought in: an encoded
// word may hold CR LF, and neither an index line nor a block line may
// become two. A NUL left in the value becomes a blank, as in the other
// texts written from a message's headers.
std::string FirstLine(const std::string& file, std::string_view name) {
  // Every match written out: the first line of the first one.
  std::string value = core::GetHeaderValue(file, name, 2);
  const size_t eol = value.find_first_of("\r\n\xFF");
  if (eol != std::string::npos) value.resize(eol);
  const size_t colon = value.find(':');
  value = colon == std::string::npos ? std::string() : core::TrimBlanks(value.substr(colon + 1));
  value = core::DecodeMimeWords(value, false);
  const size_t decodedEol = value.find_first_of("\r\n");
  if (decodedEol != std::string::npos) value = core::TrimBlanks(value.substr(0, decodedEol));
  for (char& ch : value)
    if (ch == '\0') ch = ' ';
  return value;
}

size_t CountLines(const std::string& text) {
  size_t n = 0;
  for (char ch : text) n += ch == '\n';
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

// Where a digest file ended: its identity and size.
struct FileEnd {
  uint64_t device = 0, inode = 0, size = 0;
};
// The note of the list's digest lock: the day and where both of its files
// ended after the last whole append. One fixed width.
struct DigestEnd {
  std::string day;  // yyyymmdd; empty: no note
  FileEnd index, texts;
};

std::string NoteText(const DigestEnd& e) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%-8.8s %020" PRIu64 ":%020" PRIu64 ":%020" PRIu64 " %020" PRIu64
                ":%020" PRIu64 ":%020" PRIu64,
                e.day.c_str(), e.index.device, e.index.inode, e.index.size, e.texts.device,
                e.texts.inode, e.texts.size);
  return buf;
}

DigestEnd ParseNote(const std::string& note) {
  DigestEnd e;
  char day[9] = {};
  if (std::sscanf(note.c_str(), "%8s %" SCNu64 ":%" SCNu64 ":%" SCNu64 " %" SCNu64 ":%" SCNu64 ":%" SCNu64,
                  day, &e.index.device, &e.index.inode, &e.index.size, &e.texts.device, &e.texts.inode,
                  &e.texts.size) == 7)
    e.day = day;
  return e;
}

// One of the day's files, open for appending.
struct DigestFile {
  platform::File file;
  FileEnd end;

  bool Open(const std::string& path) {
    return file.TryOpen(path, platform::OpenMode::Append) && file.Identity(end.device, end.inode) &&
           file.TrySize(end.size);
  }
  bool Append(std::string_view bytes) {
    if (!file.TryWrite(bytes)) return false;
    end.size += bytes.size();
    return true;
  }
};

// Cuts a file of a killed append back to where the note says it ended,
// when it is still that file and longer.
void CutBack(const std::string& path, const FileEnd& noted) {
  platform::File f;
  uint64_t device = 0, inode = 0, size = 0;
  if (!f.TryOpen(path, platform::OpenMode::ReadWrite) || !f.Identity(device, inode) || !f.TrySize(size))
    return;
  if (device != noted.device || inode != noted.inode || size <= noted.size) return;
  if (platform::FsResult r = f.TryTruncate(noted.size); !r) LogDelivery("Digest: " + r.message());
}

// The message's block, numbered n.
std::string Block(size_t n, const std::string& from, const std::string& to, const std::string& replyTo,
                  const std::string& subject, const std::string& body) {
  const std::string delimiter = core::ListServerText(core::ListServerTextId::clsMessageDelimiter);
  std::string item = core::ListServerText(core::ListServerTextId::clsMessageItem);
  if (const size_t at = item.find("%d"); at != std::string::npos) item.replace(at, 2, std::to_string(n));
  std::string block = delimiter + "\r\n" + item + "\r\n" + delimiter + "\r\n\r\n";
  block += "From: " + from + "\r\n";
  block += "To: " + to + "\r\n";
  if (!replyTo.empty()) block += "Reply-To: " + replyTo + "\r\n";
  block += "Subject: " + subject + "\r\n\r\n";
  block += body + "\r\n";
  return block;
}

}  // namespace

bool AppendToDigest(const std::string& messageFile, const platform::RecordView& list,
                    const std::string& listDomain) {
  const std::string folder = ListFolder(listDomain, list);
  const std::string to = FirstLine(messageFile, "To: ");
  const std::string from = FirstLine(messageFile, "From: ");
  const std::string replyTo = FirstLine(messageFile, "Reply-To: ");
  const std::string subject = FirstLine(messageFile, "Subject: ");
  std::string body;
  int lineIndex = 0;
  core::ReadMessageBody(messageFile, body, 0, lineIndex);
  platform::CreateFolders(folder);

  platform::FileLock lock(folder + "digest", platform::LockMode::Exclusive);
  std::string noteText;
  lock.ReadNote(noteText);
  const DigestEnd noted = ParseNote(noteText);
  if (!noted.day.empty()) {
    CutBack(folder + noted.day + ".lst", noted.index);
    CutBack(folder + noted.day + ".tmp", noted.texts);
  }
  // The day is taken under the lock: the note moves to a later day only
  // once the earlier day's files are whole.
  DigestEnd now;
  now.day = core::FormatDateTime("yyyymmdd", platform::Now());
  DigestFile index, texts;
  if (!index.Open(folder + now.day + ".lst") || !texts.Open(folder + now.day + ".tmp")) {
    LogDelivery("Digest of " + folder + ": the day's files cannot be opened");
    return false;
  }
  now.index = index.end;
  now.texts = texts.end;
  lock.WriteNote(NoteText(now));  // the ends this append starts from

  std::string written;
  platform::ReadWholeFile(folder + now.day + ".lst", written);
  const size_t n = CountLines(written) + 1;
  if (!texts.Append(Block(n, from, to, replyTo, subject, body)) ||
      !index.Append(subject + " [" + from + "]\r\n")) {
    LogDelivery("Digest of " + folder + ": the message cannot be written");
    return false;  // the next append cuts the files back
  }
  now.index = index.end;
  now.texts = texts.end;
  lock.WriteNote(NoteText(now));
  return true;
}

}  // namespace delivery
