#include "store/dblayer.h"

#include <dlfcn.h>
#include <errno.h>

#include <atomic>
#include <mutex>

#include "core/state.h"
#include "platform/path.h"
#include "store/folders.h"
#include "store/locks.h"
#include "store/logwriter.h"

namespace store {

namespace {

// Loading and unloading run under `mu`; `bound` is set only after the
// entries are filled, so a thread that sees it true reads complete entries.
// (Unloading while other threads call the layer is kept out by the
// deliverable's own guard, api::DbUnloadGuard.)
struct DbBinding {
  std::mutex mu;
  void* module = nullptr;
  std::atomic<bool> bound{false};
  DbFunctions fns;
  DbLayerSettings settings;

  ~DbBinding() { Release(); }  // library unload or state reset

  void Release() {
    if (!module) return;
    bound = false;
    if (fns.DBDoneConnection) {
      try {
        fns.DBDoneConnection();
      } catch (...) {
        // the database library's own fault; the unload goes on
      }
    }
    fns = DbFunctions{};
    dlclose(module);
    module = nullptr;
  }
};

DbBinding& Binding() { return core::ModuleState<DbBinding>(); }

void* OpenModule(const std::string& windowsPath) {
  return dlopen(platform::NativePath(windowsPath).c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

bool LoadDatabaseLibrary() { return LoadDatabaseLibrary(DatabaseBindOptions{}); }

bool LoadDatabaseLibrary(const DatabaseBindOptions& options) {
  DbBinding& b = Binding();
  if (b.bound) return true;
  std::unique_lock<std::mutex> lock(b.mu);
  if (b.bound) return true;  // another thread loaded it meanwhile
  const std::string install = GetFolderSettings()->installFolder;
  const std::string first = install + kDatabaseLibraryName;
  void* module = OpenModule(first);
  if (!module) module = OpenModule(install + "lib\\" + kDatabaseLibraryName);
  if (!module) {
    lock.unlock();  // the log writer may reach the layer
    if (options.logFailure) LogSystemError("LoadLibrary", first, false, ENOENT);
    return false;
  }
  auto listed = [&options](std::string_view name) {
    if (options.names.empty()) return true;
    for (std::string_view n : options.names)
      if (n == name) return true;
    return false;
  };
  DbFunctions fns;
#define MA_DB_BIND(R, NAME, PARAMS) \
  if (listed(#NAME)) fns.NAME = reinterpret_cast<R(*) PARAMS>(dlsym(module, #NAME));
  MA_DB_FUNCTIONS(MA_DB_BIND)
#undef MA_DB_BIND
  b.module = module;
  b.fns = fns;
  b.bound = true;
  return true;
}

void UnloadDatabaseLibrary() {
  DbBinding& b = Binding();
  std::lock_guard<std::mutex> lock(b.mu);
  if (!b.bound) return;
  b.Release();
}

bool IsDatabaseLibraryBound() { return Binding().bound; }

void* DatabaseLibrarySymbol(const char* name) {
  DbBinding& b = Binding();
  std::lock_guard<std::mutex> lock(b.mu);
  if (!b.bound || !b.module || !name) return nullptr;
  return dlsym(b.module, name);
}

const DbFunctions& DbEntries() { return Binding().fns; }

DbLayerSettings& GetDbLayerSettings() { return Binding().settings; }

bool DatabaseStorageActive() {
  DbBinding& b = Binding();
  return b.settings.storageMode == 2 && b.bound;
}

bool ResetDatabaseSyntax(DatabaseSyntax& flags) {
  flags.MagicQuotes = false;
  flags.ODBCCursors = true;
  return true;
}

bool ApplyDatabaseSyntax(int databaseType, DatabaseSyntax& flags) {
  if (databaseType != 0) {
    ResetDatabaseSyntax(flags);
    if (databaseType == 3) flags.MagicQuotes = true;
  }
  return true;
}

void WriteDatabaseLog(std::string_view connection, uint8_t type, uint8_t kind,
                      std::string_view instance, std::string_view service, std::string_view thread,
                      std::string_view when, std::string_view message) {
  if (!IsDatabaseLibraryBound()) return;
  DatabaseLockGuard dbLock;  // inside lock 7: taken only when already owned
  const db::ShortText conn(connection), inst(instance), svc(service), thr(thread), at(when),
      msg(message);
  CallDb(DbEntries().DBDoLog, 0, conn.data(), static_cast<int32_t>(type), static_cast<int32_t>(kind),
         inst.data(), svc.data(), thr.data(), at.data(), msg.data());
}

}  // namespace store
