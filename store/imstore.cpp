#include "store/imstore.h"

#include <cstring>

#include "core/dateformat.h"
#include "core/servicecmd.h"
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

}  // namespace

bool FindIMOfflineStore(std::string_view address, platform::RecordView account,
                        std::string& lastPath, int32_t& session) {
  std::memset(account.data(), 0, account.size());
  lastPath.clear();
  session = 0;
  if (!FindAccount(address, account, true)) return false;
  const std::string mailboxPath = account.Text(useroff::kMailboxPath, kMailboxPathMax);
  lastPath = GetMailboxFolder(mailboxPath) + "~im\\last.dat";
  if (!platform::IsFile(lastPath)) return false;
  platform::File f;
  if (f.Open(lastPath, platform::OpenMode::Read)) {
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
    // One write on a file opened for appending: elements never interleave.
    stored = platform::TryAppendToFile(queue, element).ok();
  }
  if (session != 0) core::PostServiceCommand(3, kIMOfflineMessage, session, 0);
  return stored;
}

}  // namespace store
