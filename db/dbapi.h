// The database layer's C interface: the DB-prefixed functions that the
// stores bind by name at run time (store/dblayer.h) and that our SQLite
// layer (libmadb.so, built from this folder) exports.
//
// Conventions of every function:
// - Texts are length-prefixed: a pointer to a 256-byte buffer whose first
//   byte is the length (0..255) followed by the characters (8-bit code page).
//   Output texts are written into such a buffer of the caller.
// - Booleans are int32_t: 0 false, anything else true.
// - Records are the caller's byte buffers of the record's fixed size
//   (domain record 1,169 bytes, domain list entry 96, account record 2,848,
//   enumeration context 3,552).
// - No function throws; a failure gives the function's "no result" value
//   (false, 0, -1 for the index and "Real" counts, true for DBNextUser).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

typedef const unsigned char* DBTextIn;
typedef unsigned char* DBTextOut;
typedef intptr_t DBHandle;

// DBSaveUsers's index asking for an append that is refused when another
// account of the domain holds one of the record's aliases, checked in the
// transaction of the insert (-1 appends unchecked).
constexpr int32_t kDBAppendIfAliasesFree = -2;

// X(result type, name, parameter list). The order is the binding order.
#define MA_DB_FUNCTIONS(X)                                                                      \
  /* connection */                                                                              \
  X(int32_t, DBCheckConnection, (DBTextIn connection))                                          \
  X(int32_t, DBSetConnection, (DBTextIn connection))                                            \
  X(int32_t, DBGetConnection, (DBTextOut connection))                                           \
  X(int32_t, DBReloadConfig, (void))                                                            \
  X(int32_t, DBDoneConnection, (void))                                                          \
  X(int32_t, DBGetErrorString, (DBTextOut message))                                             \
  /* tables */                                                                                  \
  X(int32_t, DBCreateTables, (void))                                                            \
  X(int32_t, DBDropTables, (void))                                                              \
  X(int32_t, DBCreateLogTables, (void))                                                         \
  X(int32_t, DBDropLogTables, (void))                                                           \
  X(int32_t, DBChallengeCreateTables, (DBTextIn connection))                                    \
  X(int32_t, DBChallengeDropTables, (DBTextIn connection))                                      \
  /* domains */                                                                                 \
  X(int32_t, DBGetDomainCount, (void))                                                          \
  X(int32_t, DBGetDomains, (unsigned char* entries, int32_t count))                             \
  X(int32_t, DBGetDomain, (DBTextIn name, unsigned char* record))                               \
  X(int32_t, DBSetDomain, (DBTextIn name, const unsigned char* record))                         \
  X(int32_t, DBAddDomain, (DBTextIn name))                                                      \
  X(int32_t, DBDeleteDomain, (DBTextIn name))                                                   \
  X(int32_t, DBRenameDomain, (DBTextIn oldName, DBTextIn newName))                              \
  X(int32_t, DBSetDomainIP, (DBTextIn name, DBTextIn binding))                                  \
  X(int32_t, DBMakeDomainPrimary, (DBTextIn name))                                              \
  /* accounts */                                                                                \
  X(int32_t, DBGetLocalUser, (DBTextIn address, unsigned char* record))                         \
  X(DBHandle, DBAuthenticateUser, (DBTextIn login, int32_t byAddress))                          \
  X(int32_t, DBAuthenticateNext,                                                                \
    (DBHandle handle, int32_t notFirst, unsigned char* record, DBTextOut domain, int32_t* index)) \
  X(int32_t, DBAuthenticateDone,                                                                \
    (DBHandle handle, int32_t matched, int32_t index, const unsigned char* record,              \
     DBTextIn domain))                                                                          \
  X(int32_t, DBFindUserString, (DBTextIn text, unsigned char* record, DBTextOut domain))        \
  X(int32_t, DBGetUsers, (DBTextIn domain, unsigned char* record, int32_t index))               \
  X(int32_t, DBGetUsersReal, (DBTextIn domain, unsigned char* record, int32_t index))           \
  X(int32_t, DBGetUsersIndex, (DBTextIn domain, DBTextIn aliasList))                            \
  X(int32_t, DBInitUsers, (DBTextIn domain, void* context, int32_t mode, int32_t skip))         \
  X(int32_t, DBNextUser, (void* context))                                                       \
  X(int32_t, DBDoneUsers, (void* context))                                                      \
  X(int32_t, DBCheckNewAlias, (DBTextIn aliasList, DBTextIn domain))                            \
  X(int32_t, DBCheckForMailbox,                                                                 \
    (DBTextIn mailbox, DBTextIn password, DBTextIn aliasList, int32_t primaryDomainBound,       \
     DBTextIn domain))                                                                          \
  X(int32_t, DBSaveUsers, (DBTextIn domain, unsigned char* record, int32_t* index))             \
  X(int32_t, DBDeleteUsers, (int32_t index))                                                    \
  X(int32_t, DBGetTotalUsers, (void))                                                           \
  /* logging */                                                                                 \
  X(int32_t, DBDoLog,                                                                           \
    (DBTextIn connection, int32_t logType, int32_t kind, DBTextIn instance, DBTextIn service,   \
     DBTextIn threadId, DBTextIn timeStamp, DBTextIn text))                                     \
  /* lists, challenge-response, greylisting */                                                  \
  X(int32_t, DBEmailFile, (DBTextIn connection, DBTextIn table, DBTextIn fileName, DBTextIn columns)) \
  X(int32_t, DBRemoveEmailList, (DBTextIn connection, DBTextIn table, DBTextIn address))        \
  /* one member of a list table: 1 added or removed, 2 already there or not */                 \
  /* there, 0 failed; the caller serialises them (the list server's lock) */                   \
  X(int32_t, DBAddListMember,                                                                   \
    (DBTextIn connection, DBTextIn table, DBTextIn address, DBTextIn rights, DBTextIn params))  \
  X(int32_t, DBDeleteListMember, (DBTextIn connection, DBTextIn table, DBTextIn address))       \
  X(int32_t, DBSenderChallenge,                                                                 \
    (DBTextIn connection, DBTextIn sender, DBTextIn recipient, DBTextOut folder, DBTextOut state)) \
  X(int32_t, DBAddSenderChallenge,                                                              \
    (DBTextIn connection, DBTextIn sender, DBTextIn recipient, DBTextIn folder, DBTextIn state)) \
  X(int32_t, DBSetSenderChallenge,                                                              \
    (DBTextIn connection, DBTextIn sender, DBTextIn recipient, DBTextIn state))                 \
  X(int32_t, DBChallengeDeleteEmail, (DBTextIn connection, DBTextIn recipient, DBTextIn email)) \
  X(int32_t, DBChallengeGetList,                                                                \
    (DBTextIn connection, DBTextIn recipient, int32_t flags, int32_t mode, int32_t* length,    \
     char** buffer))                                                                            \
  X(int32_t, DBChallengeFreeList, (char** buffer))                                              \
  X(int32_t, DBGLDeleteOld, (DBTextIn connection, int32_t days))                                \
  X(int32_t, DBGLGet, (DBTextIn connection, DBTextIn key, int32_t* value))                      \
  X(int32_t, DBGLSet, (DBTextIn connection, DBTextIn key, int32_t value))                       \
  X(int32_t, DBGetChallengeOlderFolders,                                                        \
    (DBTextIn connection, int32_t days, int32_t* length, char** buffer))                        \
  X(int32_t, DBDeleteChallengeFolder, (DBTextIn connection, DBTextIn folder))                   \
  X(int32_t, DBGetChallengeFolder,                                                              \
    (DBTextIn connection, DBTextIn sender, DBTextIn recipient, DBTextOut folder))               \
  X(int32_t, DBUpdateDB, (void))

extern "C" {
#define MA_DB_DECLARE(R, NAME, PARAMS) __attribute__((visibility("default"))) R NAME PARAMS;
MA_DB_FUNCTIONS(MA_DB_DECLARE)
#undef MA_DB_DECLARE
}

namespace db {

constexpr size_t kShortTextSize = 256;

// A length-prefixed text buffer (at most 255 characters; longer texts are
// cut on write).
class ShortText {
 public:
  ShortText() { buf_[0] = 0; }
  explicit ShortText(std::string_view s) { Set(s); }
  void Set(std::string_view s) {
    const size_t n = s.size() > 255 ? 255 : s.size();
    buf_[0] = static_cast<unsigned char>(n);
    if (n) std::memcpy(buf_ + 1, s.data(), n);
  }
  unsigned char* data() { return buf_; }
  const unsigned char* data() const { return buf_; }
  std::string str() const { return std::string(reinterpret_cast<const char*>(buf_ + 1), buf_[0]); }

 private:
  unsigned char buf_[kShortTextSize];
};

inline std::string ReadShortText(DBTextIn p) {
  return p ? std::string(reinterpret_cast<const char*>(p + 1), p[0]) : std::string();
}

inline void WriteShortText(DBTextOut p, std::string_view s) {
  if (!p) return;
  const size_t n = s.size() > 255 ? 255 : s.size();
  p[0] = static_cast<unsigned char>(n);
  if (n) std::memcpy(p + 1, s.data(), n);
}

// Number of bound names.
#define MA_DB_COUNT(R, NAME, PARAMS) +1
constexpr int kFunctionCount = 0 MA_DB_FUNCTIONS(MA_DB_COUNT);
#undef MA_DB_COUNT
static_assert(kFunctionCount == 55, "the database layer has 55 functions");

}  // namespace db
