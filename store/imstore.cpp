#include "store/imstore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/dateformat.h"
#include "core/servicecmd.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/xml.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/folders.h"

namespace store {
namespace {

constexpr size_t kShortText = 255;

std::string_view Cut(std::string_view s) { return s.substr(0, kShortText); }

bool IsBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// The end of the tag that opens at `at` ('<'), quoted attribute values
// skipped; npos when it does not end.
size_t TagEnd(std::string_view data, size_t at) {
  char quote = 0;
  for (size_t i = at + 1; i < data.size(); ++i) {
    const char ch = data[i];
    if (quote) {
      if (ch == quote) quote = 0;
    } else if (ch == '"' || ch == '\'') {
      quote = ch;
    } else if (ch == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Every reader and writer of a queue holds the lock on the queue file
// itself (File::TryOpenLocked). An append notes where it left the queue:
// the file's identity, size and write time. While the queue still has all
// of them, it ends with whole elements and needs no reading; anything else
// (a writer killed half-way, the service taking elements out, the queue
// deleted or replaced) makes the next append read it once.
struct EndMark {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t ns = 0;
  bool operator==(const EndMark&) const = default;
};

EndMark MarkOf(const platform::File& file, uint64_t size, int64_t ns) {
  EndMark m;
  file.Identity(m.device, m.inode);
  m.size = size;
  m.ns = ns;
  return m;
}

// The note as other processes read it, kept with the queue file.
constexpr char kEndNote[] = "ma.end";

std::string EndMarkText(const EndMark& m) {
  char buf[96];
  const int n = std::snprintf(buf, sizeof buf, "%020llu %020lld %llu:%llu\r\n",
                              static_cast<unsigned long long>(m.size),
                              static_cast<long long>(m.ns),
                              static_cast<unsigned long long>(m.device),
                              static_cast<unsigned long long>(m.inode));
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// The note of the queue this process appended to last: a caller appending
// again and again reads neither the queue nor the note with it.
struct QueueState {
  std::mutex mu;
  std::string queue;
  EndMark mark;
};

QueueState& State() { return core::ModuleState<QueueState>(); }

bool LeftByThisProcess(const std::string& queue, const EndMark& mark) {
  QueueState& st = State();
  std::lock_guard<std::mutex> l(st.mu);
  return st.queue == queue && st.mark == mark;
}

// After an append: the queue's write time is the only thing the append
// does not know. The note kept with the file is written when the queue
// was last left by someone else (or by nobody this process knows of); in
// a run of this process's own appends it goes stale, which costs another
// process one reading of the queue, never a torn tail let through.
void WriteEndMark(const std::string& queue, const platform::File& file, bool withFile) {
  uint64_t size = 0;
  int64_t ns = 0;
  if (!file.SizeAndTimeNs(size, ns)) return;
  const EndMark mark = MarkOf(file, size, ns);
  {
    QueueState& st = State();
    std::lock_guard<std::mutex> l(st.mu);
    st.queue = queue;
    st.mark = mark;
  }
  if (withFile) file.WriteNote(kEndNote, EndMarkText(mark));
}

// Opens the queue under its lock and cuts a torn tail off; `file` stays
// open and locked, `end` is where the next element goes, `ownRun` tells
// that this process left the queue as it is. With `whole` the whole
// elements are read into it (and a missing queue is not created).
platform::FsResult OpenRepairedQueue(const std::string& path, platform::File& file,
                                     std::string* whole, uint64_t& end, bool& ownRun) {
  ownRun = false;
  if (platform::FsResult r = file.TryOpenLocked(
          path, whole ? platform::OpenMode::ReadWrite : platform::OpenMode::OpenAlways);
      !r)
    return r;
  uint64_t size = 0;
  int64_t ns = 0;
  // The open's own look at the file, under the lock.
  if (!whole && file.OpenedSizeAndTimeNs(size, ns)) {
    const EndMark now = MarkOf(file, size, ns);
    std::string note;
    if (size == 0 || (ownRun = LeftByThisProcess(path, now)) ||
        (file.ReadNote(kEndNote, note, 96) && note == EndMarkText(now))) {
      end = size;
      return {};
    }
  }
  std::string data;
  if (platform::FsResult r = file.TryReadRest(data); !r) return r;
  end = WholeIMElementsEnd(data);
  if (end < data.size()) {
    if (platform::FsResult r = file.TryTruncate(end); !r) return r;
    data.resize(end);
  }
  if (whole) *whole = std::move(data);
  return {};
}

}  // namespace

size_t WholeIMElementsEnd(std::string_view data) {
  size_t good = 0, i = 0;
  std::vector<std::string_view> open;  // the names of the open elements
  const size_t n = data.size();
  auto skipTo = [&](std::string_view mark) {
    const size_t at = data.find(mark, i);
    if (at == std::string_view::npos) return false;
    i = at + mark.size();
    return true;
  };
  auto nameAt = [&](size_t from) {
    size_t end = from;
    while (end < n && !IsBlank(data[end]) && data[end] != '>' && data[end] != '/') ++end;
    return data.substr(from, end - from);
  };
  while (i < n) {
    if (open.empty()) {
      while (i < n && IsBlank(data[i])) ++i;
      if (i == n) break;
      if (data[i] != '<') break;  // text between elements: not ours
    } else if (data[i] != '<') {
      const size_t lt = data.find('<', i);
      if (lt == std::string_view::npos) break;
      i = lt;
    }
    const std::string_view rest = data.substr(i);
    bool ok;
    if (rest.starts_with("<!--")) {
      ok = skipTo("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      ok = skipTo("]]>");
    } else if (rest.starts_with("<?")) {
      ok = skipTo("?>");
    } else if (rest.starts_with("</")) {
      const std::string_view name = nameAt(i + 2);
      ok = !open.empty() && open.back() == name && skipTo(">");
      if (ok) open.pop_back();
    } else if (rest.starts_with("<!")) {
      ok = skipTo(">");
    } else {
      const size_t gt = TagEnd(data, i);
      ok = gt != std::string_view::npos;
      if (ok) {
        const std::string_view name = nameAt(i + 1);
        ok = !name.empty();
        if (data[gt - 1] != '/') open.push_back(name);
        i = gt + 1;
      }
    }
    if (!ok) break;
    if (open.empty()) good = i;
  }
  return good;
}

bool ReadIMOfflineQueue(std::string_view path, std::string& elements) {
  elements.clear();
  const std::string queue(path);
  platform::File f;
  uint64_t end = 0;
  bool ownRun = false;
  return OpenRepairedQueue(queue, f, &elements, end, ownRun).ok();
}

bool FindIMOfflineStore(std::string_view address, platform::RecordView account,
                        std::string& lastPath, int32_t& session) {
  std::memset(account.data(), 0, account.size());
  lastPath.clear();
  session = 0;
  if (!FindAccount(address, account, true)) return false;
  const std::string mailboxPath = account.Text(useroff::kMailboxPath, kMailboxPathMax);
  lastPath = GetMailboxFolder(mailboxPath) + "~im\\last.dat";
  // One open tells a missing file (or a folder) from one that is there.
  platform::File f;
  const platform::FsResult opened = f.TryOpen(lastPath, platform::OpenMode::Read);
  if (!opened) {
    const int err = opened.error();
    if (err == ENOENT || err == ENOTDIR || err == EISDIR) return false;
    return platform::IsFile(lastPath);  // there but unreadable: session 0
  }
  {
    char buf[kShortText];
    size_t n = 0;
    if (!f.TryRead(buf, sizeof buf, n)) return false;
    std::string_view text(buf, n);
    size_t end = text.find_first_of("\r\n");
    session = core::StrToNum(core::Trim(text.substr(0, end)));
  }
  return true;
}

std::string BuildIMOfflineElement(std::string_view from, std::string_view to,
                                  std::string_view subject, std::string_view body,
                                  std::string_view type, std::string_view rawXML,
                                  std::string_view elementName,
                                  const TIMMessageAttributes& attributes) {
  core::TXMLObject message;
  message.Name = elementName.empty() ? std::string("message") : std::string(Cut(elementName));
  // AddAttribute cuts the value, escapes it and cuts the escaped form so it
  // never ends inside a reference or a UTF-8 sequence.
  message.Attributes.reserve(3 + attributes.size());
  message.AddAttribute("from", from, true);
  message.AddAttribute("to", to, true);
  message.AddAttribute("type", type, true);
  for (const auto& a : attributes) message.AddAttribute(a.Name, a.Value, true);
  if (!subject.empty()) message.AddChild("subject", subject, true);
  message.AddChild("body", body, true);
  if (!rawXML.empty()) message.AddChild("", rawXML, false);
  core::TXMLObject* x = message.AddChild("x");
  x->AddAttribute("from", from, true);
  x->AddAttribute("stamp", core::FormatDateTime("yyyymmdd\"T\"hh:nn:ss", platform::Now()), true);
  x->AddAttribute("xmlns", "jabber:x:delay", true);
  return message.GetXML(false, false);
}

bool StoreIMOfflineMessage(std::string_view from, std::string_view to, std::string_view subject,
                           std::string_view body, std::string_view type, std::string_view rawXML,
                           std::string_view elementName, const TIMMessageAttributes& attributes) {
  int32_t session = 0;
  bool stored = false;
  {
    std::vector<uint8_t> account(kUserRecordSize);
    std::string lastPath;
    if (!FindIMOfflineStore(Cut(to), platform::RecordView(account.data(), account.size()),
                            lastPath, session))
      return false;
    const std::string element =
        BuildIMOfflineElement(from, to, subject, body, type, rawXML, elementName, attributes);
    const std::string queue = lastPath.substr(0, lastPath.find_last_of("\\/") + 1) + "pending.dat";
    // Appended under the queue's lock after the last whole element: a
    // writer killed half-way left a torn tail, which goes first.
    platform::File f;
    uint64_t end = 0;
    bool ownRun = false;
    stored = OpenRepairedQueue(queue, f, nullptr, end, ownRun).ok() &&
             f.TryWriteAt(end, element.data(), element.size()).ok();
    if (stored) WriteEndMark(queue, f, !ownRun);
  }
  if (session != 0) core::PostServiceCommand(3, kIMOfflineMessage, session, 0);
  return stored;
}

}  // namespace store
