/*
 * Loads the database library through the store's loader, giving it the earlier build's list of
 * entry names and turning the failure log line off. EarlierDatabaseNames shows the same list to
 * callers, so what they see and what is bound cannot drift apart.
 */
#include "earlier/database.h"

#include "store/dblayer.h"

namespace earlier {

namespace {
// The array and the literals it views have static storage, so the span handed out stays valid for
// the whole run.
constexpr std::string_view kNames[] = {
    "DBGetErrorString",  "DBCheckConnection",   "DBDoneConnection",
    "DBSetConnection",   "DBGetConnection",     "DBCreateTables",
    "DBDropTables",      "DBSaveUsers",         "DBDeleteUsers",
    "DBGetLocalUser",    "DBGetMailBoxUser",    "DBFindUserString",
    "DBGetTotalUsers",   "DBGetUsers",          "DBGetUsersReal",
    "DBGetUsersIndex",   "DBInitUsers",         "DBNextUser",
    "DBDoneUsers",       "DBCheckNewAlias",     "DBCheckForMailbox",
    "DBGetDomain",       "DBSetDomain",         "DBGetDomains",
    "DBGetDomainCount",  "DBAddDomain",         "DBRenameDomain",
    "DBDeleteDomain",    "DBSetDomainIP",       "DBMakeDomainPrimary",
    "DBEmailFile",       "DBRemoveEmailList",   "DBDoLog",
    "DBCreateLogTables", "DBDropLogTables",     "DBReloadConfig",
    "DBSenderChallenge", "DBAddSenderChallenge", "DBSetSenderChallenge",
    "DBGetChallengeOlderFolders", "DBDeleteChallengeFolder", "DBChallengeCreateTables",
    "DBChallengeDropTables", "DBChallengeGetList", "DBChallengeFreeList",
    "DBChallengeDeleteEmail", "DBChallengeConvertDB", "DBGetChallengeFolder"};
// A name added or dropped by accident stops the build here.
static_assert(std::size(kNames) == 48);
}  // namespace

std::span<const std::string_view> EarlierDatabaseNames() { return kNames; }

bool LoadDatabaseLibrary() {
  store::DatabaseBindOptions options;
  options.names = kNames;
  // Without a log line, the returned value is the caller's sign of failure.
  options.logFailure = false;
  return store::LoadDatabaseLibrary(options);
}

}  // namespace earlier
