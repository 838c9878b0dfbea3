// Binding of the database layer: the shared library that exports the
// DB-prefixed functions of db/dbapi.h (our SQLite layer, libmadb.so).
//
// LoadDatabaseLibrary loads <install>libmadb.so, else <install>lib\libmadb.so
// (<install> = FolderSettings::installFolder), and binds every name; a name
// the library does not export leaves its entry empty. CallDb makes a guarded
// call: when the layer is not bound, the entry is empty or the call throws,
// the caller's "no result" value comes back.
//
// Callers in the stores wrap their calls in DatabaseLockGuard (lock 5,
// store/locks.h); the table and connection commands do not.
#pragma once
#include <atomic>
#include <span>
#include <string_view>
#include <string>
#include <utility>

#include "db/dbapi.h"

namespace store {

// File name of the database layer in the installation folder.
inline constexpr const char* kDatabaseLibraryName = "libmadb.so";

// One entry per bound name, empty when not exported.
struct DbFunctions {
#define MA_DB_ENTRY(R, NAME, PARAMS) R(*NAME) PARAMS = nullptr;
  MA_DB_FUNCTIONS(MA_DB_ENTRY)
#undef MA_DB_ENTRY
};

// How a build binds the layer: the names it binds (empty: every entry of
// DbFunctions; an entry whose name is not listed stays empty) and whether a
// failed load is logged. A listed name without an entry is looked up later
// with DatabaseLibrarySymbol.
struct DatabaseBindOptions {
  std::span<const std::string_view> names;
  bool logFailure = true;
};

// True when bound (also when it already was). On failure a system-error
// log line names <install>libmadb.so; the next call tries again.
bool LoadDatabaseLibrary();
bool LoadDatabaseLibrary(const DatabaseBindOptions& options);
// The address the bound layer exports under `name`; null when the layer is
// not bound or lacks it.
void* DatabaseLibrarySymbol(const char* name);
// When bound: clears the flag, calls DBDoneConnection and releases the
// library. Nothing when not bound.
void UnloadDatabaseLibrary();
bool IsDatabaseLibraryBound();
const DbFunctions& DbEntries();

// One line of the database log (DBDoLog), under lock 5; nothing when the
// layer is not bound. The log writer's database sink (store/wiring.cpp).
void WriteDatabaseLog(std::string_view connection, uint8_t type, uint8_t kind,
                      std::string_view instance, std::string_view service, std::string_view thread,
                      std::string_view when, std::string_view message);

// A guarded call through one entry: `noResult` when not bound, when the
// entry is empty or when the call throws.
template <class R, class... P, class... A>
R CallDb(R (*entry)(P...), R noResult, A&&... args) {
  if (!IsDatabaseLibraryBound() || entry == nullptr) return noResult;
  try {
    return entry(std::forward<A>(args)...);
  } catch (...) {
    return noResult;
  }
}

// The storage mode (0, 1 files; 2 database). The stores call the layer
// only in mode 2 and while it is bound. Filled by the configuration load.
struct DbLayerSettings {
  std::atomic<int> storageMode{0};  // set by a reload while other threads read it
};
DbLayerSettings& GetDbLayerSettings();
// Storage mode 2 and the layer bound.
bool DatabaseStorageActive();

// SQL syntax flags of a database type (kept with the calendar settings).
struct DatabaseSyntax {
  bool MagicQuotes = false;
  bool ODBCCursors = false;
};
bool ResetDatabaseSyntax(DatabaseSyntax& flags);
bool ApplyDatabaseSyntax(int databaseType, DatabaseSyntax& flags);

}  // namespace store
