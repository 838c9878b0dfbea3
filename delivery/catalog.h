// Catalog accounts (account type 5): a mail-driven file server. Commands in
// the subject or the body lines of an incoming message (GET, DIR, SENDTO,
// MAILTO) are run against the catalog file the account names (XML, one
// CATALOG element per catalog), and one response goes back: a text part
// with a result per command, then the files asked for as Base64
// attachments (a folder as a compressed data package).
//
// What a request names never leaves its catalog's folder: names with ".."
// or a drive, paths into sub-folders without RECURSIVE, and names that lead
// out through links are refused ("File ... not found") and logged. The
// files an ITEMS line names are the administrator's choice and are served
// as named. Passwords are compared in constant time and never logged.
//
// A response is bounded: it never passes the largest message of the
// catalog's domain (domain setting 15, kB), or kCatalogResponseLimit when
// the domain sets none. Attachments that would pass it and directory lines
// past it are left out, and the text part says what was left out.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "delivery/context.h"
#include "platform/record.h"
#include "store/packages.h"

namespace delivery {

// Result kinds of one command.
enum CatalogResultKind : int {
  kCatalogNone = 0,       // SENDTO, MAILTO
  kCatalogFile = 1,       // a file (or folder package) attached
  kCatalogDirectory = 2,  // the directory lines
  kCatalogNoPass = 3,     // wrong account password
  kCatalogNoItemPass = 4, // wrong catalog password
  kCatalogNoCatalog = 5,
  kCatalogNoItem = 6,
  kCatalogNoRights = 7,
  kCatalogNoFile = 8,
};

// The largest response when the catalog's domain sets no largest message.
inline constexpr int64_t kCatalogResponseLimit = 10240000;

// One file (or folder package) a response carries.
struct CatalogAttachment {
  // The file; a folder sent as a package is marked by a final character 255.
  std::string Path;
  std::string Name;    // the name it is sent under
  std::string Item;    // the item the command asked for
  // A package's catalog folder: only files lying inside it, links followed,
  // are packed.
  std::string Folder;
};

// The response to one incoming message, collected while its commands run.
struct CatalogResponse {
  std::string Text;
  std::vector<CatalogAttachment> Attachments;
  bool Pending = false;
  std::string ResponseTo;
  int64_t Limit = kCatalogResponseLimit;  // bytes of the whole response
};

// One incoming message's run: the account, its address and the catalogs.
struct CatalogRun {
  TSMTPConnection* Context = nullptr;
  platform::RecordView Account;
  std::string Address;
  std::string CatalogXml;  // the catalog file's text ("" when unreadable)
  CatalogResponse Response;
};

// The words of a command line: runs of spaces reduced to one, split at
// spaces outside double quotes, quotes removed, each word trimmed.
std::vector<std::string> SplitCatalogCommand(std::string_view line);

// The first catalog named `name` (case-insensitive) in file order.
bool FindCatalogItem(std::string_view xml, std::string_view name, store::TCatalogItem& item);

// Dispatcher entry for a catalog account: runs the commands and sends the
// response. Always true.
bool DeliverToCatalog(TSMTPConnection& c, const platform::RecordView& account,
                      const std::string& address);
// The largest response of the catalog account at `address`: its domain's
// largest message, else kCatalogResponseLimit.
int64_t CatalogResponseLimit(const std::string& address);
// Runs one command line and adds its result.
void RunCatalogCommand(CatalogRun& run, std::string_view line);
// Adds one result: `item` is the requested name, `path` the file (or the
// requested name), `catalog` the catalog item (kinds 1 and 2), `subFolder`
// the sub-folder a DIR asked for when it counts.
void AddCatalogResult(CatalogResponse& r, int kind, const std::string& item,
                      const std::string& path, const store::TCatalogItem* catalog,
                      const std::string& packageName = "", const std::string& subFolder = "",
                      bool subFolderCounts = false);
// One directory line: name, file name, size, time and date.
void AddDirectoryLine(CatalogResponse& r, const std::string& name, const std::string& path);
// Builds and delivers the response when one is due; false when none was
// sent. Attachments are taken in command order while the whole response
// stays within the response's Limit; each one left out gets a line in the
// text part.
bool SendCatalogResponse(CatalogRun& run);

// Fills the dispatcher's handler for catalog accounts.
void WireCatalogAccounts();

}  // namespace delivery
