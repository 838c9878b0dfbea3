/*
 * Carries out delivery for accounts that act on a message: it starts a program, calls a plug-in,
 * fetches a web address, composes short notices, or sends the message on by another route. The
 * hook tables lead here, so WireSpecialAccounts has to run before messages are dispatched.
 * Executable and notification accounts pass the message to their forward list whether or not the
 * action worked. Notices and routed messages travel in contexts of their own, which are cleared
 * after use, so the caller's recipients and state stay as they were.
 */
#include "delivery/specialaccounts.h"

#include <algorithm>

#include "core/address.h"
#include "core/codecs.h"
#include "core/dateformat.h"
#include "core/http.h"
#include "core/mime.h"
#include "core/programs.h"
#include "core/strings.h"
#include "core/templates.h"
#include "delivery/contentfilters.h"
#include "delivery/driver.h"
#include "delivery/filterhooks.h"
#include "delivery/filtereval.h"
#include "delivery/headers.h"
#include "delivery/hooks.h"
#include "delivery/mailbox.h"
#include "delivery/plugins.h"
#include "delivery/textscan.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/folders.h"
#include "store/imstore.h"
#include "store/logwriter.h"

namespace delivery {

namespace {

// The decoded body of an instant message, at most.
constexpr size_t kInstantBodyMax = 65536;
// The single notification condition kept when the account has no condition
// file: field byte, comparison byte, value text (255).
constexpr size_t kNotifyConditionField = 787;
constexpr size_t kNotifyConditionComparison = 788;
constexpr size_t kNotifyConditionValue = 789;

std::string Text(const platform::RecordView& a, int number) { return AccountFieldText(a, number); }
uint8_t Byte(const platform::RecordView& a, int number) { return AccountFieldByte(a, number); }
// A number with no entry in the field table reads as 0, which SendNotification takes as no length
// limit.
int32_t Int32(const platform::RecordView& a, int number) {
  const store::UserField* f = store::FindUserField(number);
  return f ? a.I32(f->field.offset) : 0;
}

void LogSystem(const std::string& text) {
  store::WriteLog(platform::CurrentThreadId(), 0, "SYSTEM", text, 1);
}

// Inserts the message's variables into configured text. CallAccountURL sets urlEncode so that an
// inserted value cannot break up the address around it.
std::string Expand(TSMTPConnection& c, const std::string& text, bool urlEncode = false) {
  TemplateContext m(c);
  core::ExpandOptions options;
  options.urlEncode = urlEncode;
  return core::ExpandVariables(m, text, options);
}

// Reads from the file c.MessageFile names at the time of the call, so a header replaced through
// SetContextHeader is seen in its new form.
std::string DecodedHeader(const TSMTPConnection& c, std::string_view name) {
  return core::DecodeMimeWords(core::GetHeaderValue(c.MessageFile, name), false);
}

// Kind 0: the program with the parameter text. The configured parameters
// are split first and each is expanded on its own, so an inserted value
// (a subject, a sender) is data inside one argument; a "|" in the
// configured parameters starts the run-as account, which the log never
// shows. The program gets as long as an external filter program.
bool RunAccountProgram(TSMTPConnection& c, const std::string& program,
                       const std::string& parameters, std::string& shown, int& exitCode) {
  // Parameters of "-q x|joe" give the arguments "-q" and "x" and the account "joe". Without a bar,
  // substr(0, npos) takes the whole text and the account stays empty.
  const size_t bar = parameters.find('|');
  const std::string account = bar == std::string::npos ? std::string() : parameters.substr(bar + 1);
  std::vector<std::string> args = {platform::NativePath(program)};
  // The log shows the command as configured: values inserted from the
  // message (a subject, a sender) never reach the log.
  shown = program + " " + parameters.substr(0, bar);
  for (std::string& arg : platform::ExpandCommandArguments(
           parameters.substr(0, bar), [&](const std::string& a) { return Expand(c, a); }))
    args.push_back(std::move(arg));
  platform::CaptureOptions options;
  options.timeoutMs = kFilterProgramWaitMs;
  std::string ignored;
  // An empty program name fails here before anything is started, although args already holds one
  // element for it.
  return !program.empty() && core::RunArguments(args, account, false, options, exitCode, ignored);
}

// The result of the notification's condition (mode 2).
bool NotificationConditionHolds(TSMTPConnection& c, const platform::RecordView& account) {
  // An existing condition file settles the answer alone: its first filter is evaluated, and a file
  // that fails to load or holds no filter means false. The condition stored in the account is used
  // when no file is named or the named one does not exist.
  const std::string file = store::ExpandConfigPath(Text(account, prop::kNotifyConditionFile), "");
  TContentFilterRecord scan;
  if (!file.empty() && platform::PathExists(file)) {
    TContentFilters filters;
    if (!LoadContentFilters(file, filters) || filters.empty()) return false;
    return EvaluateContentFilter(c, filters[0].Conditions, scan);
  }
  // The single stored condition: a condition list of its own, so a body,
  // attachment or raw-content condition is answered by the scan.
  TContentFilterConditions single(1);
  TContentFilterCondition& k = single[0];
  k.Expression = 0;
  k.HeaderType = account.U8(kNotifyConditionField);
  k.ContainType = account.U8(kNotifyConditionComparison);
  k.Contain = account.Text(kNotifyConditionValue, 255);
  // The scan points at the local list and does not own it, so it must not be used after this
  // function returns.
  scan.Conditions = &single;
  return EvaluateContentFilterCondition(c, k, scan);
}

// The hand-off hook is optional. Without it the recipients are written to the log and delivery
// goes on.
void HandOff(TSMTPConnection& c, const std::string& list) {
  if (Hooks().handOffRemote) {
    Hooks().handOffRemote(c, list);
  } else {
    LogDelivery("No remote hand-off: " + list + " not delivered");
  }
}

}  // namespace

// ---- executable accounts ----

bool DeliverToExecutableAccount(TSMTPConnection& c, const platform::RecordView& account) {
  // The context's file name is kept because removing the prefix can switch the context to a
  // rewritten copy.
  const std::string entryFile = c.MessageFile;
  bool newFile = false;
  const std::string prefix = core::Trim(Text(account, prop::kExecSubjectPrefix));
  if (!prefix.empty()) {
    const std::string subject = DecodedHeader(c, "Subject: ");
    // The prefix must open the subject with the same letter case. Without it the account does
    // nothing, not even forward, and the message still counts as handled.
    if (subject.compare(0, prefix.size(), prefix) != 0) return true;
    const std::string rest = core::TrimBlanks(subject.substr(prefix.size()));
    // With the prefix "run:" the subject "run: backup" becomes "backup". The program and the
    // forward list both see the shortened subject.
    newFile = SetContextHeader(c, "Subject: ", rest, false, true);
  }
  RunAccountExecutable(c, account);
  DeliverToAddressList(c, core::Trim(Text(account, prop::kExecForwardTo)));
  // The rewritten copy may go only after the program and the forwarding have used it. The context
  // then gets its first file back, for the recipients still to come.
  if (newFile) {
    platform::DeleteFile(c.MessageFile);
    c.MessageFile = entryFile;
  }
  return true;
}

bool RunAccountExecutable(TSMTPConnection& c, const platform::RecordView& account) {
  const uint8_t kind = Byte(account, prop::kExecKind);
  const std::string program = Text(account, prop::kExecProgram);
  const std::string parameters = Text(account, prop::kExecParameters);
  std::string shown;
  int exitCode = 0;
  bool ok = false;
  // A kind outside 0 to 3 leaves ok false and is logged as a failure. The exit code comes from
  // programs; for plug-ins and web addresses it stays 0.
  switch (kind) {
    case 0:
      ok = RunAccountProgram(c, store::ExpandConfigPath(program, ""), parameters, shown, exitCode);
      break;
    case 1:
    case 2: {
      shown = store::ExpandConfigPath(program, "");
      // The plug-in's verdict is received but not used here, because an executable account has
      // nothing to accept or refuse. ok is what the call itself returns.
      bool accepted = false;
      ok = CallFilterPlugin(c, shown, kind == 2, accepted);
      break;
    }
    // Both texts are joined with nothing between them, so one address can run across the two
    // fields. shown stays empty, which keeps the address out of the log line.
    case 3: ok = CallAccountURL(c, program + parameters); break;
    default: break;
  }
  shown = core::Trim(shown);
  LogSystem(ok ? "Executable " + shown + " Success [" + std::to_string(exitCode) + "]"
               : "Executable " + shown + " Failure");
  return ok;
}

bool CallAccountURL(TSMTPConnection& c, const std::string& url) {
  const std::string address = Expand(c, url, true);
  std::string file;
  core::DownloadURLToFile(address, false, "", "", 0, "", file);
  // Success is judged by whether a file name came back. The content is thrown away, since the
  // request itself is the purpose.
  if (file.empty()) return false;
  platform::DeleteFile(file);
  return true;
}

// ---- notification accounts ----

bool DeliverToNotificationAccount(TSMTPConnection& c, const platform::RecordView& account) {
  bool notify = false;
  // Mode 0 notifies for each message and mode 2 asks the condition. In any other mode no notice is
  // sent, but the forwarding below still happens.
  switch (Byte(account, prop::kNotifyConditionMode)) {
    case 0: notify = true; break;
    case 2: {
      const bool holds = NotificationConditionHolds(c, account);
      // A zero switch turns the condition round, so the notice goes out when the condition does
      // not hold.
      notify = Byte(account, prop::kNotifyWhenConditionHolds) ? holds : !holds;
      break;
    }
    default: break;
  }
  if (notify) SendNotification(c, account);
  DeliverToAddressList(c, core::Trim(Text(account, prop::kNotifyForwardTo)));
  return true;
}

// The buffer carries what a read gave beyond the asked length over to the next call, so one reader
// must serve a single file from start to end. A length of 0 means no cut: all that was read is
// handed out at once.
bool ReadBodyPart(const std::string& messageFile, std::string& text, size_t length,
                  BodyPartReader& reader) {
  bool read = false, more = false;
  // Equality also reads on, because a buffer of exactly length characters cannot tell whether more
  // follows. With length 100 and 250 characters buffered, the first two calls hand out 100 each;
  // the third finds 50 and reads again.
  if (length == 0 || reader.buffer.size() <= length) {
    std::string piece;
    more = core::ReadMessageBody(messageFile, piece, length, reader.lineIndex);
    reader.buffer += piece;
    read = true;
  }
  if (length != 0 && reader.buffer.size() > length) {
    text += reader.buffer.substr(0, length);
    reader.buffer.erase(0, length);
    return true;
  }
  text += reader.buffer;
  reader.buffer.clear();
  return read && more;
}

void SendNotification(TSMTPConnection& c, const platform::RecordView& account) {
  const int parts = std::max<int>(1, Byte(account, prop::kNotifyParts));
  const int32_t lengthSetting = Int32(account, prop::kNotifyPartLength);
  const size_t partLength = lengthSetting > 0 ? static_cast<size_t>(lengthSetting) : 0;
  const bool withBody = Byte(account, prop::kNotifyWithBody) != 0;
  int count = 0;
  // A first pass with its own reader counts the pieces, since "1/3" must be known before the first
  // notice is written. A body of 250 characters cut at 100 gives 3, provided the parts setting
  // allows that many. An empty body leaves the count at 0 and the notices unnumbered.
  if (parts > 1 && withBody) {
    BodyPartReader counter;
    for (int k = 0; k < parts; ++k) {
      std::string piece;
      const bool more = ReadBodyPart(c.MessageFile, piece, partLength, counter);
      if (piece.empty()) break;
      ++count;
      if (!more) break;
    }
  }
  BodyPartReader reader;
  const std::string target = Text(account, prop::kNotifyTarget);
  for (int k = 1; k <= parts; ++k) {
    TSMTPConnection n;
    // The depth is carried over, so delivery of the notice goes on from the caller's level and not
    // from that of a fresh context.
    n.Depth = c.Depth;
    n.Sender = "<>";
    SetMessageId(n, MakeMessageId());
    // The folder has to exist before a temporary file is placed in it.
    platform::CreateFolders(DeliveryTempFolder());
    n.MessageFile = NewTempFile();

    std::string text;
    std::string from = core::DecodeMimeWords(GetContextValue(c, "From: "), false);
    if (Byte(account, prop::kNotifyWithFrom)) text += "F: " + from + " ";
    const std::string to = core::DecodeMimeWords(GetContextValue(c, "To: "), false);
    if (Byte(account, prop::kNotifyWithTo)) text += "T: " + to + " ";
    std::string subject = DecodedHeader(c, "Subject: ");
    if (Byte(account, prop::kNotifyWithSubject)) text += "S: " + subject + " ";
    // The configured subject replaces the message's own only after the "S:" tag was added, so the
    // text still shows the original. The sender further down is treated the same way for "F:".
    if (const std::string s = Text(account, prop::kNotifySubject); !s.empty())
      subject = Expand(c, s);
    if (Byte(account, prop::kNotifyWithDate)) {
      const platform::DateTime now = platform::Now();
      text += "D: " + core::FormatDateTime("ddddd", now) + " " + core::FormatDateTime("t", now) + " ";
    }
    // Without the body more stays false, and a single notice is sent whatever the parts setting
    // says. The length limit applies to the body piece alone; the tags before it come on top.
    bool more = false;
    if (withBody) more = ReadBodyPart(c.MessageFile, text, partLength, reader);
    // The file's text goes above the tags and body, and the configured header then goes above
    // both. An unreadable file is passed over and the notice still goes out.
    if (const std::string file = Text(account, prop::kNotifyTextFile); !file.empty()) {
      std::string lines;
      if (platform::TryReadWholeFile(store::ExpandConfigPath(file, ""), lines)) {
        std::string joined;
        for (std::string_view line : core::SplitLines(lines)) {
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          // The separator depends on text already gathered, so blank lines at the start of the
          // file drop out while later ones stay.
          if (!joined.empty()) joined += "\r\n";
          joined += line;
        }
        text = text.empty() ? joined : joined + "\r\n" + text;
      }
    }
    if (const std::string head = Text(account, prop::kNotifyHeader); !head.empty()) {
      const std::string h = Expand(c, head);
      text = text.empty() ? h : h + "\r\n" + text;
    }
    if (const std::string s = Text(account, prop::kNotifySender); !s.empty()) from = Expand(c, s);
    // Numbers appear from two pieces upward. They end a normal subject, as in "Alarm 2/3", but
    // lead when the text itself becomes the subject.
    const std::string numbering =
        count > 1 ? std::to_string(k) + "/" + std::to_string(count) : std::string();
    if (!numbering.empty()) subject += " " + numbering;

    const bool textInSubject = Byte(account, prop::kNotifyTextInSubject) != 0;
    std::string out;
    WriteGeneratedHeaders(out, from, to, false, textInSubject, c.SessionSocket.get(), subject);
    if (textInSubject) {
      // A header must stay on one line, so each line break becomes a space before the text is used
      // as the subject. The text is also written as the body below.
      std::string flat = text;
      for (size_t p; (p = flat.find("\r\n")) != std::string::npos;) flat.replace(p, 2, " ");
      flat = core::Trim(flat);
      if (!numbering.empty()) flat = numbering + " " + flat;
      out += "Subject: " + SafeHeaderText(flat) + "\r\n";
    }
    out += "\r\n";
    // The body in the spool form: a leading "." doubled.
    for (std::string_view line : core::SplitLines(text)) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty() && line[0] == '.') out += '.';
      out += line;
      out += "\r\n";
    }
    // A line holding a single dot ends the message in the spool form, which is why dots that open
    // a body line are doubled above.
    out += ".\r\n";
    // The reader has already moved past this piece, so a failed write loses that one notice and
    // the loop goes on with the next piece, if there is one.
    if (!platform::TryWriteFileAtomic(n.MessageFile, out)) {
      platform::DeleteFile(n.MessageFile);
      if (!more) break;
      continue;
    }
    n.MessageSize = static_cast<int64_t>(out.size());

    // The default is the null return path, which by mail convention keeps a failed notice from
    // causing a bounce. Mode 1 returns failures to the original sender and mode 2 to the
    // configured one.
    switch (Byte(account, prop::kNotifySenderMode)) {
      case 1: n.Sender = c.Sender; break;
      case 2: n.Sender = Expand(c, Text(account, prop::kNotifySender)); break;
      default: n.Sender = "<>"; break;
    }
    LogSystem("Notification sent to " + target);
    // The instant-message path stores the content and deletes the temporary file itself, through
    // its last argument.
    if (Byte(account, prop::kNotifyAsInstantMessage)) {
      StoreAsInstantMessage(n, target, "", true);
    } else {
      DeliverMessageToRecipients(n, target, true);
    }
    ClearMessageContext(n, true);
    if (!more) break;
  }
}

bool StoreAsInstantMessage(TSMTPConnection& c, const std::string& target, const std::string& from,
                           bool deleteFile) {
  const std::string to = core::NormalizeAddress(GetListItem(target, 0), true);
  const std::string sender =
      !from.empty() ? core::NormalizeAddress(from, true)
                    : core::GetAddressDomain(DecodedHeader(c, "From: "));
  const std::string subject = DecodedHeader(c, "Subject: ");
  std::string body;
  int lineIndex = 0;
  core::ReadMessageBody(c.MessageFile, body, kInstantBodyMax, lineIndex);
  // ReadBodyPart likewise allows for a read that gives more than was asked, so this cut is what
  // holds the size limit.
  if (body.size() > kInstantBodyMax) body.resize(kInstantBodyMax);
  const bool stored = store::StoreIMOfflineMessage(sender, to, subject, body, "", "", "", {});
  // The file is deleted whether or not the message was stored, so a caller passing true cannot use
  // it for a second try.
  if (deleteFile) platform::DeleteFile(c.MessageFile);
  return stored;
}

// ---- content-filter routed accounts ----

bool DeliverToFilterRoutedAccount(TSMTPConnection& c, const platform::RecordView& account,
                                  const std::string& address) {
  bool pass = true;
  // Mode 0 tests the first filter of a file and mode 1 asks an external program. In any other mode
  // pass stays true and the route is taken without a test.
  switch (Byte(account, prop::kRouteConditionMode)) {
    case 0: {
      const std::string file =
          store::ExpandConfigPath(Text(account, prop::kRouteConditionFile), "");
      TContentFilters filters;
      TContentFilterRecord scan;
      pass = !file.empty() && LoadContentFilters(file, filters) && !filters.empty() &&
             EvaluateContentFilter(c, filters[0].Conditions, scan);
      // With no file named, or one of no size, there is nothing to test and the message passes. A
      // file that has content but cannot be loaded keeps the failed result.
      if (!pass && (file.empty() || platform::FileSize(file) <= 0)) pass = true;
      break;
    }
    case 1:
      pass = RunContentFilterExternal(c, Byte(account, prop::kRouteProgramKind),
                                      Text(account, prop::kRouteProgram));
      break;
    default: break;
  }
  if (!pass) return false;

  // Copies go out before the action is looked at, so they are also sent for action 3, which then
  // ends without a further route.
  if (const std::string copies = Text(account, prop::kRouteCopyList); !copies.empty())
    ForwardCopies(c, c.MessageFile, copies);
  const uint8_t action = Byte(account, prop::kRouteAction);
  const std::string target = Text(account, prop::kRouteTarget);
  std::string targets;
  switch (action) {
    case 0: targets = target; break;
    case 1:
      // The local part of the From address is kept and the target serves as the domain: "info"
      // with target "b" gives "info@b".
      targets = core::GetAddressLocalPart(DecodedHeader(c, "From: ")) + "@" + target;
      break;
    case 2:
    case 4: targets = address; break;
    case 3: return true;
    default: break;
  }
  TSMTPConnection child = MakeChildContext(c);
  // The spam verdict is copied field by field, so the routed message is treated under the same
  // decision as the one it came from.
  child.IsSpam = c.IsSpam;
  child.SpamWhitelisted = c.SpamWhitelisted;
  child.SpamAction = c.SpamAction;
  child.SpamBypass = c.SpamBypass;
  SetContextRecipients(child, targets);
  // The address is taken from the parent context, because the child's recipients have just been
  // replaced. Action 2 always needs it, since it hands the message to the target as relay host.
  const std::string current =
      (Byte(account, prop::kRouteAlsoRelay) || action == 2) ? CurrentRecipientAddress(c)
                                                            : std::string();
  if (action == 2) {
    child.UseRelayHost = true;
    SetRelayHost(child, target);
    HandOff(child, current);
  } else if (action == 4) {
    platform::Record found(store::kUserRecordSize);
    // Action 4 hands the message straight to the account found under the address. An address
    // without one is split into alias and domain and takes the path for unknown recipients.
    if (store::FindAccount(address, found, true)) {
      DispatchToAccount(child, found, address, -1);
    } else {
      std::string alias, domain;
      store::SplitAddress(core::NormalizeAddress(address, true), alias, domain);
      HandleUnknownRecipient(child, alias, domain);
    }
    if (!current.empty()) HandOff(child, current);
  } else {
    child.State = 4;
    DeliverMessage(child, false);
  }
  // This comes after the last use of the child, as the hand-offs and the delivery above all work
  // on it.
  ClearMessageContext(child, true);
  return true;
}

// ---- wiring ----

void WireSpecialAccounts() {
  DeliveryHooks& h = Hooks();
  h.executable = [](TSMTPConnection& c, const platform::RecordView& a, const std::string&) {
    return DeliverToExecutableAccount(c, a);
  };
  h.notification = [](TSMTPConnection& c, const platform::RecordView& a, const std::string&) {
    return DeliverToNotificationAccount(c, a);
  };
  h.filterRouted = [](TSMTPConnection& c, const platform::RecordView& a,
                      const std::string& address) {
    // The test's result is dropped, so a message that failed it still counts as handled by this
    // account.
    DeliverToFilterRoutedAccount(c, a, address);
    return true;
  };
  h.storeAsInstantMessage = [](TSMTPConnection& c, const std::string& target,
                               const std::string& from, bool deleteFile) {
    return StoreAsInstantMessage(c, target, from, deleteFile);
  };
  ContentFilterHooks& f = FilterHooks();
  f.callFilterPlugin = [](TSMTPConnection& c, const std::string& command, bool cdecl) {
    bool accepted = false;
    // A content filter passes only when the call worked and the plug-in accepted the message,
    // whereas RunAccountExecutable asks only for the first.
    return CallFilterPlugin(c, store::ExpandConfigPath(command, ""), cdecl, accepted) && accepted;
  };
  f.callAccountURL = [](TSMTPConnection& c, const std::string& url) {
    return CallAccountURL(c, url);
  };
}

}  // namespace delivery
