/*
 * Checks a stored message for viruses: its attachments are extracted into a private temp folder,
 * each file goes through a blocked-extension test, the engines and the command-line programs, and
 * the outcome is added to the session's result bits. When something is found, copies of the
 * message are kept first, then the message file is rewritten without the infected parts, then
 * notices go out. The extracted files are deleted when the check ends. Scanner programs and
 * blocked extensions live in one mutex-guarded state that each scan copies at its start. A scan
 * that could not cover everything is recorded as failed, never as clean. The same rewriter also
 * renames or removes attachments by name, and the wiring function at the end makes the check
 * reachable through hooks.
 */
#include "antispam/viruscheck.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "antispam/avengines.h"
#include "core/address.h"
#include "core/codecs.h"
#include "core/mime.h"
#include "core/programs.h"
#include "core/servertexts.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/templates.h"
#include "delivery/driver.h"
#include "delivery/filterhooks.h"
#include "delivery/filtereval.h"
#include "delivery/headers.h"
#include "delivery/hooks.h"
#include "delivery/listfiles.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/domain_fields.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/groups.h"
#include "store/locks.h"
#include "store/logwriter.h"
#include "store/setting_numbers.h"

namespace antispam {

namespace {

namespace setting = store::setting;
using delivery::TSMTPConnection;
using core::ServerText;
using core::ServerTextId;

// The log type for the per-file results; the other antivirus lines go to the log type the caller
// passes in.
constexpr uint8_t kAntivirusLog = 4;
// This and the next text take the place of a virus name where none is known: a blocked extension
// is matched without a scan, and a command-line scanner answers only by exit code.
constexpr char kBlockedFileType[] = "Blocked File Type";
constexpr char kUnknownVirus[] = "Unknown Virus";
// Limits the name stored in the session only; the attachment object and the log lines get the full
// name.
constexpr size_t kVirusNameMax = 63;
// The list of folders and addresses that get copies of infected messages.
constexpr int kInfectedCopyList = setting::kAntivirusText125;
// The time limit for a scanner whose code list has no "timeout=" item.
constexpr uint32_t kScannerDefaultWaitMs = 30000;
// The check follows more parts and deeper nesting than the other
// extractions, as far as the scanners peers use do; a message past these
// bounds is reported as not scanned whole (each bound also bounds the
// work one message makes).
constexpr ExtractLimits kScanLimits{1000, 100};
// The administrator address of a domain record (text of 255).
constexpr size_t kDomainAdminAddress = 384;

// Shared by all threads. The setters replace the lists and CurrentScanners copies them, both under
// the mutex, so no scan runs while it is held.
struct CheckState {
  std::mutex mu;  // leaf
  std::vector<CommandLineScanner> scanners;
  std::vector<std::string> blocked;
};
CheckState& State() { return core::ModuleState<CheckState>(); }

std::string Lower(std::string_view s) { return platform::AnsiLowerCase(s); }

std::string FileNameOf(std::string_view path) {
  const size_t cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}
// Keeps the final separator, so a file name can be appended directly; a path without a separator
// gives "".
std::string FolderOf(std::string_view path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut + 1));
}
// The result starts with the dot and is in lower case: "a.tar.GZ" gives ".gz". A blocked extension
// therefore has to be configured with its dot to match.
std::string ExtensionOf(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : Lower(name.substr(dot));
}

// The temp folder (setting 22; relative to the installation folder, else
// the system's), as delivery uses it.
std::string TempFolder() { return delivery::DeliveryTempFolder(); }

// A new, empty, private folder below the temp folder ("" when none).
// The claim is given up once the folder exists, so another process may be
// handed the same name while the folder lives: its folder then exists
// already and it tries the next name.
std::string NewUniqueFolder() {
  const std::string temp = TempFolder();
  if (temp.empty()) return {};
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string claim = store::MakeUniqueFileName(temp, "", false);
    if (claim.empty()) return {};
    // The folder gets the claimed name plus ".d", so it cannot clash with the claim itself, which
    // is removed whether or not the folder was made.
    const std::string folder = claim + ".d\\";
    const bool made = platform::CreateFolder(folder);
    platform::DeleteFile(claim);
    if (made) return folder;
  }
  return {};
}

std::string Bare(std::string_view address) { return core::NormalizeAddress(address, true, true); }

void Log(uint8_t type, const std::string& who, const std::string& text) {
  store::WriteLog(platform::CurrentThreadId(), type, who, text, 1);
}

// The division is done in floating point to keep the fraction: 1536 bytes is 1.5 kB, not 1.
std::string SizeKB(uint32_t size) { return core::FloatToStrDecimals(2, size / 1024.0); }

// Ends a log line with the message id, the first sender item and the first recipient. Without a
// session the fields are left empty, but the line keeps its shape.
std::string LogSuffix(const TSMTPConnection* c) {
  if (!c) return ",  '' ''";
  return ", " + c->MessageId + " '" + delivery::GetListItem(c->Sender, 0) + "' '" +
         delivery::GetListItem(c->Recipients, 0) + "'";
}

// Removes the extracted files and the folder when the check ends, however
// it ends.
class ExtractedFilesGuard {
 public:
  ExtractedFilesGuard(TAttachmentList& list, std::string folder)
      : list_(list), folder_(std::move(folder)) {}
  ~ExtractedFilesGuard() { DeleteExtractedFiles(list_, folder_); }
  ExtractedFilesGuard(const ExtractedFilesGuard&) = delete;
  ExtractedFilesGuard& operator=(const ExtractedFilesGuard&) = delete;

 private:
  TAttachmentList& list_;
  std::string folder_;
};

// ---- command-line scanners ----

// The items of a ";" or "," list, trimmed, empty ones left out.
std::vector<std::string> ListItems(const std::string& list) {
  std::vector<std::string> items;
  size_t from = 0;
  while (from <= list.size()) {
    size_t cut = list.find_first_of(";,", from);
    if (cut == std::string::npos) cut = list.size();
    std::string item = core::Trim(list.substr(from, cut - from));
    if (!item.empty()) items.push_back(std::move(item));
    from = cut + 1;
  }
  return items;
}

// Whether code is one of the listed codes or inside a listed range; waitMs
// gets the list's "timeout=" (seconds; 0 the filter-program limit).
bool CodeListed(const std::string& list, int code, uint32_t& waitMs, bool* anyCode = nullptr) {
  waitMs = kScannerDefaultWaitMs;
  bool listed = false;
  if (anyCode) *anyCode = false;
  for (const std::string& raw : ListItems(list)) {
    const std::string item = Lower(raw);
    if (item.rfind("timeout=", 0) == 0) {
      const int seconds = core::StrToNum(item.substr(8));
      waitMs = seconds > 0 ? static_cast<uint32_t>(seconds) * 1000 : delivery::kFilterProgramWaitMs;
      continue;
    }
    if (anyCode) *anyCode = true;
    // The search starts at the second character so that a leading minus stays a sign: "-1" is a
    // single code, and "-5--1" is the range from -5 to -1.
    const size_t dash = item.find('-', 1);
    if (dash != std::string::npos) {
      const int lo = core::StrToNum(item.substr(0, dash));
      const int hi = core::StrToNum(item.substr(dash + 1));
      if (code >= lo && code <= hi) listed = true;
    } else if (core::StrToNum(item) == code) {
      listed = true;
    }
  }
  return listed;
}

// The configured text split into pieces around "%s" (any case), with the
// file name as a data piece of its own.
std::vector<platform::CommandPiece> ScannerCommand(const CommandLineScanner& s,
                                                   const std::string& file) {
  const std::string configured = s.program + " " + s.arguments;
  std::vector<platform::CommandPiece> pieces;
  // Positions found in the lowered copy are used to cut the original text, so lower-casing must
  // not change its length.
  const std::string lower = Lower(configured);
  size_t from = 0;
  bool inserted = false;
  for (size_t at = lower.find("%s"); at != std::string::npos; at = lower.find("%s", from)) {
    pieces.push_back({configured.substr(from, at - from), false});
    pieces.push_back({file, true});
    inserted = true;
    from = at + 2;
  }
  pieces.push_back({configured.substr(from), false});
  if (!inserted) {
    pieces.push_back({" ", false});
    pieces.push_back({file, true});
  }
  return pieces;
}

// What one scanner made of one file; a failure carries its cause.
enum class Verdict { kClean, kInfected, kFailed };
struct ScanAnswer {
  Verdict verdict = Verdict::kClean;
  std::string cause;
};

// Why a scanner run gave no answer: "" when it ran to its end.
std::string RunFailure(const CommandLineScanner& s, const platform::RunResult& run,
                       uint32_t waitMs) {
  if (!run.started) return "'" + s.program + "' could not be started";
  if (!run.exited) return "'" + s.program + "' gave no answer within " +
                          std::to_string(waitMs / 1000) + " s and was stopped";
  if (run.signal != 0)
    return "'" + s.program + "' was ended by signal " + std::to_string(run.signal);
  return {};
}

// Infected for a listed exit code (or, for a scanner that deletes infected
// files, a file gone or changed); clean for exit code 0; any other end (no
// start, a time-out, a signal, another exit code) is a failed scan.
ScanAnswer RunCommandLineScanner(const CommandLineScanner& s, const std::string& file,
                                 const std::string& who, uint8_t logType) {
  const std::string native = platform::NativePath(file);
  const auto pieces = ScannerCommand(s, native);
  // Joined from the same pieces that are run, so the log shows the command with the file name
  // filled in.
  std::string shown;
  for (const auto& p : pieces) shown += p.text;
  Log(logType, who, "Antivirus - Checking '" + shown + "'");
  uint32_t waitMs = kScannerDefaultWaitMs;
  // Called here only for the time limit, which has to be known before the run. The code -1 is a
  // filler and the answer is dropped; the real exit code is looked up after the run.
  CodeListed(s.virusCodes, -1, waitMs);
  // Taken before the run, as a scanner that deletes or repairs files is recognised by the
  // difference afterwards.
  const int64_t sizeBefore = platform::FileSize(file);
  platform::CaptureOptions options;
  options.timeoutMs = waitMs;
  // Bounds the captured output to 64 KB; the verdict rests on the exit code and the state of the
  // file, not on this text.
  options.maxOutput = 64 * 1024;
  int exitCode = -1;
  std::string output;
  platform::RunResult run;
  core::RunCommandPieces(pieces, true, options, exitCode, output, &run);
  // A run without a proper end has no usable exit code, so it returns before any code is compared.
  const std::string failure = RunFailure(s, run, waitMs);
  if (!failure.empty()) return {Verdict::kFailed, failure};
  uint32_t ignored = 0;
  bool anyCode = false;
  const bool listed = CodeListed(s.virusCodes, exitCode, ignored, &anyCode);
  ScanAnswer answer;
  // A missing or changed file outweighs the exit code, so exit code 0 with the file gone is still
  // infected. Otherwise the list decides when it names codes: with "1" listed, exit code 2 is a
  // failed scan. With no codes named, exit code 2 means infected, except for a scanner that
  // deletes infected files, where it is a failure.
  if (s.deletesInfected && !(platform::IsFile(file) && platform::FileSize(file) == sizeBefore)) {
    answer.verdict = Verdict::kInfected;
  } else if (anyCode ? listed : exitCode != 0 && !s.deletesInfected) {
    answer.verdict = Verdict::kInfected;
  } else if (exitCode != 0) {
    answer = {Verdict::kFailed, "'" + s.program + "' ended with exit code " +
                                    std::to_string(exitCode)};
  }
  // A failed scan shows status 0 here as well; its cause is logged by ScanAttachments.
  Log(logType, who,
      "Antivirus - Exit code: " + std::to_string(exitCode) + ", Status: " +
          (answer.verdict == Verdict::kInfected ? "1" : "0"));
  return answer;
}

// ---- scanning the list ----

// The result of scanning the list: infected, and whether any file could not
// be scanned (with the first cause).
struct ListScan {
  // The two flags are independent: one file may be infected while another could not be scanned,
  // and the caller acts on both.
  bool infected = false;
  bool failed = false;
  std::string cause;
  void Fail(const std::string& why) {
    if (!failed) cause = why;
    failed = true;
  }
};

// Who scans: the engines (when on), the command-line scanners (unless
// setting 159), the blocked extensions (with setting 267).
struct Scanners {
  bool engines = false;
  bool commandLine = false;
  std::vector<CommandLineScanner> programs;
  std::vector<std::string> blocked;
  // Blocked extensions do not count as a scanner: with only those configured, a file that is not
  // blocked is reported as not scanned.
  bool Any() const { return engines || (commandLine && !programs.empty()); }
};

Scanners CurrentScanners() {
  Scanners sc;
  sc.engines = store::ConfigByteAt(store::cfgoff::kAntivirusSwitch) != 0 &&
               AntivirusEnginesEnabled();
  sc.commandLine = !store::ConfigFlag(setting::kAntivirusOption159);
  CheckState& st = State();
  std::lock_guard<std::mutex> hold(st.mu);
  // Only entries of kind 0 are run as command-line programs; the others stay in the shared list
  // but are left out of the copy.
  for (const CommandLineScanner& p : st.scanners)
    if (p.kind == 0) sc.programs.push_back(p);
  sc.blocked = st.blocked;
  return sc;
}

// One file through every scanner in order until one finds a virus; a
// scanner that could not scan it makes the file a failed scan (unless a
// later one finds a virus).
ScanAnswer ScanOneFile(TSMTPConnection* c, const Scanners& sc, const TAttachmentObject& o,
                       std::string& virus, const std::string& who, uint8_t logType) {
  ScanAnswer answer;
  // Keeps the first cause and leaves later ones out, while the remaining scanners still get their
  // turn.
  auto failed = [&](const std::string& cause) {
    if (answer.verdict == Verdict::kClean) answer = {Verdict::kFailed, cause};
  };
  if (sc.engines) {
    int32_t flags = 0;
    std::string failure;
    const bool infected = ScanFileWithEngines(o.File, virus, flags, &failure);
    // Set whatever the engines decide about the file, so the message can carry this bit next to a
    // found or a clean result.
    if (flags & kEnginePasswordProtected) SetVirusResult(c, kVirusPasswordProtected);
    if (infected) return {Verdict::kInfected, {}};
    if (!failure.empty()) failed(failure);
  }
  if (!sc.commandLine) return answer;
  for (const CommandLineScanner& s : sc.programs) {
    const ScanAnswer a = RunCommandLineScanner(s, o.File, who, logType);
    if (a.verdict == Verdict::kInfected) {
      // The exit code carries no name, so the fixed text is used; the engines fill in the name
      // themselves.
      virus = kUnknownVirus;
      return a;
    }
    if (a.verdict == Verdict::kFailed) failed(a.cause);
  }
  return answer;
}

// Marks an infected file: its status decides whether the message can be
// kept (setting 14 = 2 or a repaired copy: the part is replaced). True when
// the scan ends here.
bool MarkInfected(TAttachmentObject& o) {
  if (o.Generated == 0 && store::ConfigInt(setting::kAntivirusOption14) == 2) {
    o.Status = kAttachmentRemove;
    return false;
  }
  if (o.Generated == 0 && store::ConfigFlag(setting::kAntivirusOption158) &&
      RepairInfectedFile(o.File)) {
    o.Status = kAttachmentRemove;
    // The repaired file is copied to a name of its own for the rewriter to encode. If the copy
    // fails, Repaired stays unset and the part is replaced by the notice text instead.
    const std::string copy = store::MakeUniqueFileName(TempFolder(), ".tmp", false);
    if (!copy.empty() && platform::CopyFile(o.File, copy, false)) {
      o.Repaired = 1;
      o.RepairedCopy = copy;
    } else if (!copy.empty()) {
      platform::DeleteFile(copy);
    }
    return false;
  }
  // This status makes RemoveInfectedAttachments give up on the whole message, so scanning further
  // files would change nothing.
  o.Status = kAttachmentKeepsMessageInfected;
  return true;
}

// Goes through the list until it ends, a file makes the message uncleanable, or something throws.
// Findings are written into the list entries, where the rewriter reads them later; the return
// value only sums them up.
ListScan ScanAttachments(TSMTPConnection* c, TAttachmentList& list, uint8_t logType) {
  ListScan result;
  const Scanners sc = CurrentScanners();
  const bool logFiles = store::ConfigInt(setting::kAntivirusLogLevel) != 0;
  const std::string who = c ? delivery::GetSessionRemoteIP(*c) : std::string();
  const std::string name = who.empty() ? std::string("SYSTEM") : who;
  const std::string suffix = LogSuffix(c);
  try {
    for (TAttachmentObject& o : list) {
      std::string virus;
      ScanAnswer answer;
      // Comes before any scanner and settles the matter alone: a blocked file is infected even
      // when it is empty, and no scanner is started for it.
      if (store::ConfigFlag(setting::kAntivirusOption267) &&
          std::find(sc.blocked.begin(), sc.blocked.end(), ExtensionOf(o.File)) != sc.blocked.end()) {
        answer.verdict = Verdict::kInfected;
        virus = kBlockedFileType;
      }
      // An empty file has nothing to scan and counts neither as failed nor as infected.
      if (answer.verdict == Verdict::kClean && o.Size == 0) continue;
      if (answer.verdict == Verdict::kClean) {
        // Having no scanner is treated as a failure, so that an unscanned message is not marked
        // clean.
        answer = sc.Any() ? ScanOneFile(c, sc, o, virus, name, logType)
                          : ScanAnswer{Verdict::kFailed, "no scanner is configured"};
      }
      const std::string shown = o.Name.empty() ? FileNameOf(o.File) : o.Name;
      // A failure does not stop the loop, as a later file may still hold a virus.
      if (answer.verdict == Verdict::kFailed) {
        Log(logType, name, "Antivirus - Scan failed for '" + shown + "': " + answer.cause);
        result.Fail(answer.cause);
        continue;
      }
      if (answer.verdict == Verdict::kClean) {
        if (logFiles)
          Log(kAntivirusLog, name, "No virus in '" + shown + "' (" + SizeKB(o.Size) + "kB)" + suffix);
        continue;
      }
      // With several infected files the session ends up with the name found last, while each list
      // entry keeps its own.
      if (c) c->VirusName = virus.substr(0, kVirusNameMax);
      Log(logType, name, "Antivirus - Virus found '" + virus + "'");
      if (logFiles)
        Log(kAntivirusLog, name,
            "Virus '" + virus + "' in '" + shown + "' (" + SizeKB(o.Size) + "kB)" + suffix);
      o.VirusName = virus;
      result.infected = true;
      if (MarkInfected(o)) break;
    }
  } catch (const std::exception& e) {
    // The files after the one that threw were not scanned.
    Log(logType, name, std::string("Antivirus - Scan failed: ") + e.what());
    result.Fail(e.what());
  }
  return result;
}

// ---- copies of infected messages ----

void KeepInfectedCopies(TSMTPConnection* c, const std::string& messageFile,
                        const TAttachmentList& list) {
  const std::string items = store::ConfigText(kInfectedCopyList);
  const bool extracted = store::ConfigFlag(setting::kAntivirusOption217);
  std::string addresses;
  for (const std::string& item : ListItems(items)) {
    if (item.find('\\') != std::string::npos) {
      // ListItems drops empty items, so back() has a character to look at.
      const std::string folder = item.back() == '\\' ? item : item + "\\";
      platform::CreateFolders(folder);
      // A name already kept there (an earlier message's file, a second
      // part of the same name) is never replaced: the copy gets a new name.
      if (extracted) {
        for (const TAttachmentObject& o : list) KeepFileInFolder(o.File, folder, FileNameOf(o.File), false);
      } else {
        KeepFileInFolder(messageFile, folder, FileNameOf(messageFile), false);
      }
    } else {
      addresses += item + ";";
    }
  }
  if (addresses.empty()) return;
  TSMTPConnection copy;
  // Without a session the copy goes out with the empty sender "<>".
  copy.Sender = c ? c->Sender : "<>";
  if (c) delivery::SetMessageId(copy, c->MessageId);
  if (c) copy.Depth = c->Depth;
  copy.MessageFile = messageFile;
  copy.MessageSize = std::max<int64_t>(0, platform::FileSize(messageFile));
  delivery::DeliverMessageToRecipients(copy, addresses, false);
  delivery::ClearMessageContext(copy, true);
}

// ---- notifications ----

enum class NoticeKind { kAdmin, kRecipients, kSender };

std::string SystemSender() {
  return store::ConfigText(setting::kReportSenderName) + " <" +
         store::ConfigText(setting::kReportSenderMailbox) + "@" + store::GetDomainNameByIndex(0) +
         ">";
}

void AppendLine(std::string& out, std::string_view line) {
  out.append(line.data(), line.size());
  out += "\r\n";
}

// A template line as a body line: "." doubled at the start.
void AppendBodyLine(std::string& out, std::string line) {
  if (!line.empty() && line[0] == '.') line.insert(0, ".");
  AppendLine(out, line);
}

// Accepts CRLF and bare LF. "a\r\n\r\nb" gives "a", "" and "b"; a final line break does not add an
// empty line.
std::vector<std::string> FileLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    size_t lf = text.find('\n', from);
    if (lf == std::string::npos) lf = text.size();
    std::string line = text.substr(from, lf - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    from = lf + 1;
  }
  return lines;
}

// Works in four steps: collect the recipients, test the bypass list, write the notice into a temp
// file, deliver it. Returns false when there is nobody to tell, the bypass list matches, or the
// file cannot be made or written.
bool SendNotice(NoticeKind kind, TSMTPConnection* c, const std::string& messageFile,
                int32_t errorCode) {
  const std::string fromHeader = core::GetFileHeader(messageFile, "From: ");
  const std::string toHeader = core::DecodeMimeWords(core::GetFileHeader(messageFile, "To: "), false);
  std::string list;
  switch (kind) {
    case NoticeKind::kAdmin: {
      platform::Record dom(store::kDomainRecordSize);
      if (store::LoadDomainRecordByIndex(dom, 0)) list = core::Trim(dom.Text(kDomainAdminAddress, 255));
      // The separator is added because another address may be appended below.
      if (!list.empty() && list.back() != ';') list += ";";
      break;
    }
    case NoticeKind::kRecipients:
      if (c) list = c->Recipients;
      break;
    case NoticeKind::kSender:
      // A message from the empty sender "<>" gets no answer, which keeps automatic mails from
      // answering each other.
      if (c && c->Sender != "<>" && !core::Trim(c->Sender).empty()) list = c->Sender + ";";
      break;
  }
  // Without a session the From header is the only source of an address. It is added for the
  // administrator and sender notices in any case, but for the recipient notice only when its
  // domain is local.
  if (!c && !fromHeader.empty()) {
    const std::string from = Bare(fromHeader);
    if (kind != NoticeKind::kRecipients || store::IsLocalDomain(core::GetAddressDomain(from)))
      list += "<" + from + ">;";
  }
  if (core::Trim(list).empty()) return false;

  const std::string config = store::ConfigFolder();
  const char* bypass = kind == NoticeKind::kAdmin        ? "virusmsgadminbypass.txt"
                       : kind == NoticeKind::kRecipients ? "virusmsgrecipientbypass.txt"
                                                         : "virusmsgsenderbypass.txt";
  // The list is checked against the session. Without one, a temporary context is filled with the
  // From address and the first To address; it is declared in this block so that it outlives the
  // pointer to it.
  if (platform::IsFile(config + bypass)) {
    TSMTPConnection probe;
    const TSMTPConnection* subject = c;
    if (!c) {
      probe.Sender = "<" + Bare(fromHeader) + ">";
      delivery::SetContextRecipients(probe, "<" + Bare(core::ExtractField(toHeader, 0, ',')) + ">;");
      subject = &probe;
    }
    if (delivery::CheckListFile(*subject, config + bypass, "") == 0) return false;
  }

  const char* own = kind == NoticeKind::kAdmin        ? "virusmsgadmin.txt"
                    : kind == NoticeKind::kRecipients ? "virusmsgrecipient.txt"
                                                      : "virusmsgsender.txt";
  // The kind's own template comes first, then the shared one; if neither can be read, the built-in
  // server texts are used.
  std::string templateFile = config + own;
  if (!platform::IsFile(templateFile)) templateFile = config + "virusmsg.txt";
  std::string templateText;
  const bool haveTemplate = platform::ReadWholeFile(templateFile, templateText);
  const std::vector<std::string> templateLines = FileLines(templateText);

  TSMTPConnection notice;
  // The empty sender keeps a notice that cannot be delivered from causing a further report.
  notice.Sender = "<>";
  if (c) {
    delivery::SetMessageId(notice, c->MessageId);
    notice.Depth = c->Depth;
  }
  notice.MessageFile = store::MakeUniqueFileName(FolderOf(messageFile), ".tmp", false);
  if (notice.MessageFile.empty()) return false;

  TSMTPConnection scannedCopy;
  // The template variables need a context in either case. Without a session it is an otherwise
  // default one that knows only the message file, so its virus name is empty.
  TSMTPConnection& scanned = c ? *c : scannedCopy;
  if (!c) scanned.MessageFile = messageFile;
  delivery::TemplateContext vars(scanned);
  const std::string subject = ServerText(ServerTextId::stVirusError);
  std::string from = SystemSender();
  std::string to = toHeader;
  std::string out;
  bool written = false;
  // A template with "$$" anywhere takes the first branch, where the template also shapes the
  // headers. A template without it only supplies body text inside the fixed report layout.
  const bool directives =
      haveTemplate && std::any_of(templateLines.begin(), templateLines.end(),
                                  [](const std::string& l) { return l.find("$$") != std::string::npos; });
  if (directives) {
    platform::File f;
    std::string subj = subject;
    delivery::TemplateContext newMessage(notice);
    if (f.TryOpen(notice.MessageFile, platform::OpenMode::Create).ok() &&
        core::CreateMessageFromTemplate(&newMessage, templateFile, &vars, f, from, to, subj, nullptr,
                                        true)
            .ok()) {
      // The leading empty line separates the headers already written to the file from the body.
      out = "\r\n";
      std::string last;
      for (const std::string& line : templateLines) {
        bool keep = true;
        const std::string expanded = core::ExpandVariablesCore(vars, line, keep, &f);
        // Expansion can ask for a line to be left out; such a line also does not count as the last
        // one in the test below.
        if (!keep) continue;
        AppendLine(out, expanded);
        last = expanded;
      }
      // The message file must end with a "." line, which is added only when the template did not
      // bring its own.
      if (last != ".") out += ".\r\n";
      written = f.TryWrite(out).ok();
    }
  } else {
    // Built from the current time stamp, the message file's name up to its first dot, and the host
    // name, so that two notices hardly share a boundary. For "abc.tmp" the middle piece is "abc".
    const std::string boundary =
        std::to_string(platform::DateTimeToDosStamp(platform::Now())) +
        core::ExtractField(FileNameOf(messageFile), 0, '.') + "@" +
        store::ConfigText(setting::kHostName);
    delivery::WriteGeneratedHeaders(out, from, to, false, false, nullptr, subject);
    AppendLine(out, "MIME-Version: 1.0");
    AppendLine(out, "Content-Type: multipart/report; report-type=virus-report; boundary=\"" +
                        boundary + "\"");
    AppendLine(out, "");
    // Text between the headers and the first delimiter is a preamble, which mail programs that
    // know MIME do not show.
    AppendLine(out, "This is a MIME-encapsulated message");
    AppendLine(out, "");
    AppendLine(out, "--" + boundary);
    AppendLine(out, "");
    if (haveTemplate) {
      for (const std::string& line : templateLines)
        AppendBodyLine(out, core::ExpandVariables(vars, line));
    } else {
      AppendLine(out, ServerText(ServerTextId::stVirusAlert));
      AppendLine(out, subject);
      AppendLine(out, "");
      AppendLine(out, ServerText(ServerTextId::stVirusSystem));
      // The error code is given only when there is no virus name to report; the name itself
      // follows further down.
      if (scanned.VirusName.empty())
        AppendLine(out, ServerText(ServerTextId::stVirusResponse) + std::to_string(errorCode));
      AppendLine(out, ServerText(ServerTextId::stVirusAlert));
      AppendLine(out, "");
    }
    std::string at = ServerText(ServerTextId::stOriginalMessageAt);
    const size_t s = at.find("%s");
    if (s != std::string::npos) at.replace(s, 2, core::RFC822DateNow());
    AppendLine(out, at);
    // Both values come from the message being reported, so they pass through SafeHeaderText before
    // they enter the notice.
    AppendLine(out, ServerText(ServerTextId::stSenderVirus) + core::SafeHeaderText(fromHeader));
    AppendLine(out, ServerText(ServerTextId::stRecipientVirus) + core::SafeHeaderText(toHeader));
    AppendLine(out, "");
    if (!scanned.VirusName.empty())
      AppendLine(out, ServerText(ServerTextId::stVirusName) + scanned.VirusName);
    AppendLine(out, "");
    AppendLine(out, "--" + boundary);
    // Only the header block of the infected message is enclosed. Its body stays out, so the notice
    // does not spread what was found.
    AppendLine(out, "Content-Type: message/rfc822");
    AppendLine(out, "");
    std::string head;
    if (core::ReadHeaderBlock(messageFile, head)) {
      out += head;
      out += "\r\n";
      // A multipart's header alone: its one part is empty and closed, so the
      // enclosed message stays well-formed.
      core::TMessageReader r;
      if (r.Open(messageFile)) {
        core::TMimePartHeaders h;
        std::string ignored;
        core::ReadMimeHeaders(r, h, false, {}, ignored);
        if (!h.Boundary.empty()) {
          AppendLine(out, "--" + h.Boundary);
          AppendLine(out, "");
          AppendLine(out, "--" + h.Boundary + "--");
        }
      }
    }
    AppendLine(out, "");
    AppendLine(out, "");
    AppendLine(out, "--" + boundary + "--");
    AppendLine(out, "");
    AppendLine(out, ".");
    written = platform::TryWriteFileAtomic(notice.MessageFile, out).ok();
  }
  if (!written) {
    // The name was already claimed and may hold part of a notice, so the file is removed before
    // giving up.
    platform::DeleteFile(notice.MessageFile);
    return false;
  }
  notice.MessageSize = std::max<int64_t>(0, platform::FileSize(notice.MessageFile));
  delivery::DeliverMessageToRecipients(notice, list, true);
  delivery::ClearMessageContext(notice, true);
  return true;
}

// Each kind of notification is sent when its setting is on.
void SendNotices(TSMTPConnection* c, const std::string& messageFile, int32_t errorCode) {
  if (store::ConfigFlag(setting::kAntivirusOption71))
    SendNotice(NoticeKind::kAdmin, c, messageFile, errorCode);
  if (store::ConfigFlag(setting::kAntivirusOption75))
    SendNotice(NoticeKind::kRecipients, c, messageFile, errorCode);
  if (store::ConfigFlag(setting::kAntivirusOption96))
    SendNotice(NoticeKind::kSender, c, messageFile, errorCode);
}

// ---- the rewriter ----

// The ";"-separated pieces of one header line (quoted texts kept whole).
std::vector<std::string> ParamPieces(const std::string& line) {
  std::vector<std::string> pieces(1);
  bool quoted = false;
  for (char ch : line) {
    if (ch == '"') quoted = !quoted;
    if (ch == ';' && !quoted) {
      pieces.emplace_back();
      continue;
    }
    pieces.back().push_back(ch);
  }
  return pieces;
}

// "name*..." or "filename*...": 0 for the one value or the first section,
// 1 for a later section, -1 for any other piece; base gets the name.
int ExtendedNamePiece(const std::string& piece, std::string& base) {
  const size_t eq = piece.find('=');
  if (eq == std::string::npos) return -1;
  const std::string key = Lower(core::Trim(piece.substr(0, eq)));
  const size_t star = key.find('*');
  base = key.substr(0, star == std::string::npos ? 0 : star);
  if (star == std::string::npos || (base != "name" && base != "filename")) return -1;
  std::string section = key.substr(star + 1);
  if (!section.empty() && section.back() == '*') section.pop_back();
  if (section.empty() || section == "0") return 0;
  return std::all_of(section.begin(), section.end(), [](char c) { return c >= '0' && c <= '9'; })
             ? 1
             : -1;
}

// Names in RFC 2231 form made plain ("filename=" / "name=" with an empty
// value, for the renaming to fill): a first section or single value
// becomes the plain parameter, later sections go, and a folded line left
// empty goes with them.
std::string PlainExtendedNames(const std::string& headers) {
  if (headers.find('*') == std::string::npos) return headers;
  std::string out;
  for (const std::string& line : FileLines(headers)) {
    std::string rebuilt;
    bool any = false, dropped = false;
    for (const std::string& piece : ParamPieces(line)) {
      std::string base;
      const int kind = ExtendedNamePiece(piece, base);
      if (kind == 1) {
        dropped = true;
        continue;
      }
      if (any) rebuilt += ";";
      any = true;
      // The blanks before the name are kept, because at the start of a folded line they mark it as
      // a continuation.
      rebuilt += kind == 0 ? piece.substr(0, piece.find_first_not_of(" \t")) + base + "=\"\"" : piece;
    }
    // Only a line emptied by dropped sections goes. The empty line that closes the header block
    // has nothing dropped and stays; without it the headers would run into the body.
    if (dropped && core::Trim(rebuilt).empty()) continue;
    out += rebuilt + "\r\n";
  }
  return out;
}

// Walks the message once from top to bottom and builds the new text in memory. Entity sends a
// multipart to Multipart, which calls Entity again for each part, and everything else to Leaf.
// They share the reader, a stack of open delimiters and one line of look-ahead, so each must leave
// the reader where the next expects it. An object serves for one run.
class Rewriter {
 public:
  Rewriter(const TAttachmentList& list, std::string messageFile, bool replaceByName,
           bool removeAll, std::string newName)
      : list_(list),
        file_(std::move(messageFile)),
        byName_(replaceByName),
        all_(removeAll),
        newName_(std::move(newName)) {}

  bool Run() {
    if (!in_.Open(file_)) return false;
    core::TMimePartHeaders top;
    std::string headers;
    core::ReadMimeHeaders(in_, top, false, {}, headers);
    Entity(top, headers, 0, true);
    while (Next()) Put(line_);  // the epilogue
    // A read error ends the loops just like the end of the file does. Without this test a
    // shortened message would replace the whole one.
    const bool readOk = !in_.Failed();
    in_.Close();
    if (!readOk) return false;
    // The new text is written in full beside the message and then moved over it, so the original
    // stays as it was when any step fails.
    const std::string tmp = store::MakeUniqueFileName(FolderOf(file_), ".tmp", false);
    if (tmp.empty()) return false;
    if (!platform::TryWriteFileAtomic(tmp, out_).ok() || !platform::MoveFile(tmp, file_, true)) {
      platform::DeleteFile(tmp);
      return false;
    }
    return true;
  }

 private:
  // Hands out the returned line first: line_ still holds it, so only the flag has to be cleared.
  bool Next() {
    if (haveLine_) {
      haveLine_ = false;
      return true;
    }
    return in_.ReadLine(line_);
  }
  // Gives the index of the open multipart whose delimiter begins the line, 0 being the outermost,
  // or -1. The search runs from the inside out, so the innermost match wins. The closing form
  // "--b--" matches as well, since only the beginning is compared.
  int DelimiterLevel(const std::string& line) const {
    if (line.size() < 2 || line[0] != '-' || line[1] != '-') return -1;
    for (int i = static_cast<int>(delims_.size()) - 1; i >= 0; --i)
      if (line.compare(0, delims_[i].size(), delims_[i]) == 0) return i;
    return -1;
  }
  void Put(std::string_view line) {
    out_.append(line.data(), line.size());
    out_ += "\r\n";
  }

  // One list can cover attachments of several message files, so the file has to match besides the
  // name; both ignore case. Parts without a name never match. The pointer is into the caller's
  // list.
  const TAttachmentObject* Match(const std::string& name) const {
    if (name.empty()) return nullptr;
    const std::string lower = Lower(name);
    const std::string file = Lower(file_);
    for (const TAttachmentObject& o : list_)
      if (o.Status == kAttachmentRemove && Lower(o.Name) == lower && Lower(o.MessageFile) == file)
        return &o;
    return nullptr;
  }

  void Entity(const core::TMimePartHeaders& h, const std::string& headers, int depth, bool top) {
    // Beyond the nesting limit a multipart is handled as a single leaf, which bounds the
    // recursion; its lines are then treated as plain body text.
    if (!h.Boundary.empty() && depth < core::kMaxMimeNesting) {
      out_ += headers;
      Multipart(h.Boundary, depth);
      return;
    }
    Leaf(h, headers, top);
  }

  // Copies everything around the parts and hands each part to Entity. Its delimiter is on the
  // stack only while it is open, so the push and the pop must stay paired on every way out.
  void Multipart(const std::string& boundary, int depth) {
    delims_.push_back("--" + boundary);
    const int level = static_cast<int>(delims_.size()) - 1;
    const size_t size = delims_.back().size();
    while (Next()) {
      const int at = DelimiterLevel(line_);
      if (at < level) {
        // An outer delimiter means that this multipart was never closed. The line is given back so
        // that the enclosing level can treat it as its own; other lines belong to no part and are
        // copied.
        if (at >= 0) {
          haveLine_ = true;
          break;
        }
        Put(line_);
        continue;
      }
      Put(line_);
      // For boundary "b" the delimiter "--b" has 3 characters, so "--" at position 3 marks
      // "--b--", the closing line.
      if (line_.size() >= size + 2 && line_.compare(size, 2, "--") == 0) break;
      core::TMimePartHeaders part;
      std::string headers;
      core::ReadMimeHeaders(in_, part, false, {}, headers);
      // An enclosed message has a second header block right after the part's own. Both are read
      // here, so that attachments inside it are found too.
      if (Lower(part.MajorType) == "message" && Lower(part.SubType) == "rfc822") {
        out_ += headers;
        core::TMimePartHeaders inner;
        headers.clear();
        core::ReadMimeHeaders(in_, inner, false, {}, headers);
        Entity(inner, headers, depth + 1, false);
      } else {
        Entity(part, headers, depth + 1, false);
      }
    }
    delims_.pop_back();
  }

  // The header block without its Content-Type, Content-Transfer-Encoding
  // and Content-Disposition fields (with their continuation lines) and
  // without the empty line.
  static std::string OtherHeaders(const std::string& headers) {
    std::string out;
    bool skipping = false;
    for (const std::string& line : FileLines(headers)) {
      if (line.empty()) break;
      if ((line[0] == ' ' || line[0] == '\t')) {
        if (!skipping) out += line + "\r\n";
        continue;
      }
      const std::string lower = Lower(line);
      skipping = lower.rfind("content-type:", 0) == 0 ||
                 lower.rfind("content-transfer-encoding:", 0) == 0 ||
                 lower.rfind("content-disposition:", 0) == 0;
      if (!skipping) out += line + "\r\n";
    }
    return out;
  }

  // The header block with every name= / filename= value replaced (a name
  // in RFC 2231 form first becomes a plain one).
  static std::string RenamedHeaders(const std::string& headers, const std::string& oldName,
                                    const std::string& newName) {
    std::string out = PlainExtendedNames(headers);
    for (const char* key : {"filename=", "name="}) {
      // Lowered again for each key, because the pass before changed the text and its positions.
      const std::string lower = Lower(out);
      size_t at = 0;
      std::string rebuilt;
      size_t copied = 0;
      while ((at = lower.find(key, at)) != std::string::npos) {
        if (std::string_view(key) == "name=" && at > 0 && lower[at - 1] == 'e') {
          at += 5;
          continue;  // the tail of "filename="
        }
        const size_t valueStart = at + std::strlen(key);
        size_t valueEnd;
        // A quoted value ends after its closing quote and may contain ";"; a bare one ends at ";"
        // or the line end. With the new name "b.txt", `name=a.exe; x` becomes `name="b.txt"; x`.
        if (valueStart < out.size() && out[valueStart] == '"') {
          valueEnd = out.find('"', valueStart + 1);
          valueEnd = valueEnd == std::string::npos ? out.size() : valueEnd + 1;
        } else {
          valueEnd = out.find_first_of(";\r\n", valueStart);
          if (valueEnd == std::string::npos) valueEnd = out.size();
        }
        rebuilt += out.substr(copied, valueStart - copied);
        rebuilt += "\"" + newName + "\"";
        copied = valueEnd;
        at = valueEnd;
      }
      rebuilt += out.substr(copied);
      out = rebuilt;
    }
    (void)oldName;
    return out;
  }

  // The first "*" stands for the old name: "*.txt" turns "a.exe" into "a.exe.txt". A new name
  // without a star is used as it is, so all renamed parts then share it.
  std::string NewNameFor(const std::string& found) const {
    std::string n = newName_;
    const size_t star = n.find('*');
    if (star != std::string::npos) n.replace(star, 1, found);
    return n;
  }

  // Returns the part's content fields, the empty line and the new body in one text. In order of
  // preference this is an empty multipart when removing by name, the repaired file in base64, or a
  // plain text notice.
  std::string Replacement(const std::string& name, const TAttachmentObject* o) {
    if (byName_) {
      if (newName_.empty()) {
        const std::string x = "----=_" + FileNameOf(store::MakeUniqueFileName("", "", true));
        // One empty body part: a multipart needs at least one (RFC 2046).
        return "Content-Type: multipart/alternative; boundary=\"" + x + "\"\r\n\r\n--" + x +
               "\r\n\r\n--" + x + "--\r\n";
      }
      return {};
    }
    if (o && o->Repaired && !o->RepairedCopy.empty()) {
      std::string text = "Content-Type: application/octet-stream; name=\"" + name +
                         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
      std::string encoded;
      // If the repaired copy cannot be encoded, control falls through to the notice, so the
      // infected content is replaced either way.
      if (core::Base64EncodeFile(nullptr, o->RepairedCopy, &encoded)) return text + encoded;
    }
    std::string notice = ServerText(ServerTextId::stVirusRemoved);
    const size_t s = notice.find("%s");
    if (s != std::string::npos) notice.replace(s, 2, name);
    std::string text = "Content-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\n";
    text += ServerText(ServerTextId::stVirusError) + "\r\n";
    text += notice + "\r\n";
    if (o && !o->VirusName.empty())
      text += ServerText(ServerTextId::stVirusName) + o->VirusName + "\r\n";
    return text;
  }

  // Decides about one part by its name: copy it unchanged, rename it in its headers and keep the
  // body, or put a replacement in its place and drop the body. A part without a usable name is not
  // handled as a whole, even when all are to be removed, but its text is still searched for
  // uuencoded blocks.
  void Leaf(const core::TMimePartHeaders& h, const std::string& headers, bool top) {
    std::string name = CleanFileName(h.FileName);
    if (name == "." || name == "..") name.clear();
    const TAttachmentObject* o = Match(name);
    const bool handled = !name.empty() && (o || all_);
    bool keepBody = !handled;
    if (!handled) {
      out_ += headers;
    } else if (byName_ && !newName_.empty()) {
      out_ += RenamedHeaders(headers, name, NewNameFor(name));
      keepBody = true;
    } else {
      // The part's headers become the replacement's; a message's own header
      // lines stay.
      if (top) out_ += OtherHeaders(headers);
      out_ += Replacement(name, o);
    }
    // A part without a content type counts as text, as MIME prescribes, so old plain messages are
    // searched too.
    const bool text = h.MajorType.empty() || Lower(h.MajorType) == "text";
    bool droppingBlock = false;
    while (Next()) {
      if (!delims_.empty() && DelimiterLevel(line_) >= 0) {
        // The delimiter belongs to the enclosing multipart, so it is given back. Lines of a
        // dropped body are still read, since that is how this delimiter is reached.
        haveLine_ = true;
        break;
      }
      if (!keepBody) continue;
      if (text && !droppingBlock) {
        std::string_view body = line_;
        // A doubled dot is taken off only for the test; the line itself is written as it was read.
        if (!body.empty() && body[0] == '.') body.remove_prefix(1);
        std::string uuName;
        if (body.size() > 10 && core::ParseUUBeginLine(body, uuName)) {
          const std::string clean = CleanFileName(uuName);
          if (all_ || Match(clean)) {
            if (byName_ && !newName_.empty()) {
              // The name stands last on a "begin" line, so searching from the end avoids hitting
              // the same characters in front of it.
              const size_t at = line_.rfind(uuName);
              std::string renamed = line_;
              if (at != std::string::npos) renamed.replace(at, uuName.size(), NewNameFor(clean));
              Put(renamed);
              continue;
            }
            // The "begin" line goes as well. Dropping then lasts until the next empty line, which
            // is itself kept.
            droppingBlock = true;
            continue;
          }
        }
      }
      if (droppingBlock) {
        if (!line_.empty()) continue;
        droppingBlock = false;
      }
      Put(line_);
    }
  }

  const TAttachmentList& list_;
  std::string file_;
  bool byName_, all_;
  std::string newName_;
  core::TMessageReader in_;
  std::string out_;
  // The delimiters of the open multiparts with their leading "--", outermost first.
  std::vector<std::string> delims_;
  std::string line_;
  // True while line_ holds a line that was given back and not yet handed out again.
  bool haveLine_ = false;
};

}  // namespace

// Replaces the whole list; a scan already running keeps the copy it took.
void SetCommandLineScanners(std::vector<CommandLineScanner> scanners) {
  CheckState& s = State();
  std::lock_guard<std::mutex> hold(s.mu);
  s.scanners = std::move(scanners);
}

void SetBlockedExtensions(std::vector<std::string> extensions) {
  CheckState& s = State();
  std::lock_guard<std::mutex> hold(s.mu);
  s.blocked.clear();
  // Stored in lower case because ExtensionOf returns lower case and the comparison is exact.
  for (const std::string& e : extensions) s.blocked.push_back(Lower(e));
}

// One recipient who needs the scan is enough for the whole message. Doubtful cases, such as no
// session or an unknown local account, lead to a scan.
bool IsVirusScanRequired(const TSMTPConnection* c) {
  if (!c) return true;
  const int64_t selection = store::ConfigInt(setting::kAntivirusNumber231);
  // Bit 0 turns the selection on; the remaining bits are the mode. A setting of 5 therefore means
  // selection with mode 4, the domain's bit.
  if ((selection & 1) == 0) return true;
  const int64_t mode = selection & ~int64_t{1};
  for (const std::string& item : ListItems(c->Recipients)) {
    const std::string address = Bare(item);
    const std::string domain = core::GetAddressDomain(address);
    if (!store::IsLocalDomain(domain)) {
      // A recipient outside the local domains needs the scan unless setting 419 is on; then only
      // the other recipients decide.
      if (!store::ConfigFlag(setting::kAntivirusOption419)) return true;
      continue;
    }
    platform::Record account(store::kUserRecordSize);
    std::string found;
    if (!store::FindAccount(address, account, true, &found)) return true;
    platform::Record dom(store::kDomainRecordSize);
    // Uses the domain under which the account was found, if one was returned, and otherwise the
    // one in the address.
    store::LoadDomainRecord(found.empty() ? domain : found, dom);
    const bool domainBit = (dom.U8(store::domoff::kServiceBits) & 1) != 0;
    const bool accountBit = (account.U8(store::useroff::kServiceFlags) & 1) != 0;
    bool scan = false;
    switch (mode) {
      // Scans when both bits are set or both are clear, so an account bit that differs from its
      // domain's turns the scan off.
      case 0: scan = domainBit == accountBit; break;
      case 2: scan = store::IsAddressInMemberList(address, store::ConfigText(setting::kAntivirusText415)); break;
      case 4: scan = domainBit; break;
      case 8: scan = accountBit; break;
      default: scan = false; break;
    }
    if (scan) return true;
  }
  return false;
}

// The message could not be scanned whole: the failed-scan bit (never the
// clean one) and a log line naming the cause.
void ReportFailedScan(TSMTPConnection* c, uint8_t logType, const std::string& cause) {
  const std::string who = c ? delivery::GetSessionRemoteIP(*c) : std::string();
  Log(logType, who.empty() ? std::string("SYSTEM") : who,
      "Antivirus - Message not scanned whole: " + cause + LogSuffix(c));
  SetVirusResult(c, kVirusScanFailed);
}

// Returns true only when the message is infected and could not be rewritten without the infected
// parts. A failed scan returns false and shows only in the result bits and the log.
bool CheckMessageForViruses(TSMTPConnection* c, const std::string& messageFile, int32_t errorCode,
                            uint8_t logType) {
  if (!IsVirusScanRequired(c)) return false;
  const std::string folder = NewUniqueFolder();
  if (folder.empty()) {
    ReportFailedScan(c, logType, "no temporary folder could be made");
    return false;
  }
  TAttachmentList list;
  // Set up before the extraction, so that files written before an exception are removed too.
  ExtractedFilesGuard cleanup(list, folder);
  ExtractOutcome extracted;
  {
    // The inner block releases this guard as soon as the extraction is done, before the scanners
    // start.
    store::LimitGuard limit(0);
    ExtractAttachments(messageFile, -1, folder, false, false,
                       store::ConfigFlag(setting::kAntivirusOption15), list, {}, kScanLimits,
                       &extracted);
  }
  const ListScan scan = list.empty() ? ListScan() : ScanAttachments(c, list, logType);
  bool result = false;
  if (scan.infected) {
    SetVirusResult(c, kVirusScanned | kVirusFound);
    // Must come before the rewriting below, or the kept copy would be the message with its
    // infected parts already gone.
    if (store::ConfigFlag(setting::kAntivirusOption51)) KeepInfectedCopies(c, messageFile, list);
    if (!RemoveInfectedAttachments(list, false, false, "")) result = true;
    if (!c || store::ConfigFlag(setting::kAntivirusOption71) ||
        store::ConfigFlag(setting::kAntivirusOption96) ||
        store::ConfigFlag(setting::kAntivirusOption75))
      SendNotices(c, messageFile, errorCode);
  }
  // Independent of the infected branch: a message may carry both the found and the failed bits.
  // Only a complete scan without a finding reaches the clean bit, and a message with nothing to
  // scan gets just the scanned bit.
  if (!extracted.whole || scan.failed) {
    ReportFailedScan(c, logType, !extracted.whole ? extracted.cause : scan.cause);
  } else if (!scan.infected) {
    SetVirusResult(c, list.empty() ? kVirusScanned : kVirusScanned | kVirusClean);
  }
  return result;
}

// Returns true only if at least one attachment was marked for removal and every file was
// rewritten. removeAll widens what is taken out of the files but does not start a rewrite by
// itself.
bool RemoveInfectedAttachments(const TAttachmentList& attachments, bool replaceByName,
                               bool removeAll, const std::string& newName) {
  bool any = false;
  std::vector<std::string> files;
  for (const TAttachmentObject& o : attachments) {
    // Returns before any file is touched, since rewriting starts only after the whole list was
    // read.
    if (o.Status == kAttachmentKeepsMessageInfected) return false;
    if (o.Status == kAttachmentRemove) any = true;
    // Each message file is listed once, because a single pass of the rewriter handles all its
    // attachments.
    if (std::none_of(files.begin(), files.end(),
                     [&](const std::string& f) { return Lower(f) == Lower(o.MessageFile); }))
      files.push_back(o.MessageFile);
  }
  if (!any) return false;
  bool ok = true;
  for (const std::string& f : files) {
    Rewriter r(attachments, f, replaceByName, removeAll, newName);
    // A failure is remembered, but the remaining files are still rewritten.
    if (!r.Run()) ok = false;
  }
  return ok;
}

// Extracts the attachments only to learn their names; the guard deletes the files on return.
// Without a temp folder the result is the same as for a message without attachments.
std::string GetAttachmentNames(const std::string& messageFile, const EncodingCodeFn& encodingCode) {
  const std::string folder = NewUniqueFolder();
  if (folder.empty()) return {};
  TAttachmentList list;
  ExtractedFilesGuard cleanup(list, folder);
  // HTML bodies are not attachments: without them no empty name stands in
  // the list for a message's HTML text (uuencoded blocks still add one).
  ExtractAttachments(messageFile, -1, folder, false, true, false, list, encodingCode);
  std::string names;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) names += ", ";
    names += list[i].Name;
  }
  return names;
}

// A wanted value of 0 asks whether a scan was completed in some form; other values ask for at
// least one of the four named results. With only the failed bit set, 0 does not match but
// kVirusScanFailed does.
bool MatchAntivirusResult(const TSMTPConnection* c, uint8_t wanted) {
  if (!c || (c->VirusResult & (kVirusScanned | kVirusScanFailed)) == 0) return false;
  if (wanted == 0) return (c->VirusResult & kVirusScanned) != 0;
  return (c->VirusResult & wanted &
          (kVirusFound | kVirusPasswordProtected | kVirusClean | kVirusScanFailed)) != 0;
}

void SetVirusResult(TSMTPConnection* c, uint8_t bits) {
  // Bits are only added, so results of several steps build up in the session. Without a session
  // the call does nothing, which spares the callers a test.
  if (c) c->VirusResult |= bits;
}

// Has to run before the hooks are used. The template and delivery code then reaches these
// functions without depending on this module; the session hooks take a reference, so they always
// pass a session.
void WireAntivirusHooks() {
  core::TemplateHooks().attachmentNames = [](const std::string& file) {
    return GetAttachmentNames(file);
  };
  delivery::FilterHooks().matchAntivirusResult = [](TSMTPConnection& c, uint8_t bits) {
    return MatchAntivirusResult(&c, bits);
  };
  delivery::Hooks().checkMessageForViruses = [](TSMTPConnection& c, const std::string& file,
                                                int32_t errorCode, uint8_t logType) {
    return CheckMessageForViruses(&c, file, errorCode, logType);
  };
}

}  // namespace antispam
