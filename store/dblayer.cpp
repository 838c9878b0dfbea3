#include "store/dblayer.h"

#include <dlfcn.h>
#include <errno.h>

#include "core/state.h"
#include "platform/path.h"
#include "store/folders.h"
#include "store/logwriter.h"

namespace store {

namespace {

struct DbBinding {
  void* module = nullptr;
  bool bound = false;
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

bool LoadDatabaseLibrary() {
  DbBinding& b = Binding();
  if (b.bound) return true;
  const std::string install = GetFolderSettings().installFolder;
  const std::string first = install + kDatabaseLibraryName;
  void* module = OpenModule(first);
  if (!module) module = OpenModule(install + "lib\\" + kDatabaseLibraryName);
  if (!module) {
    LogSystemError("LoadLibrary", first, false, ENOENT);
    return false;
  }
  DbFunctions fns;
#define MA_DB_BIND(R, NAME, PARAMS) \
  fns.NAME = reinterpret_cast<R(*) PARAMS>(dlsym(module, #NAME));
  MA_DB_FUNCTIONS(MA_DB_BIND)
#undef MA_DB_BIND
  b.module = module;
  b.fns = fns;
  b.bound = true;
  return true;
}

void UnloadDatabaseLibrary() {
  DbBinding& b = Binding();
  if (!b.bound) return;
  b.Release();
}

bool IsDatabaseLibraryBound() { return Binding().bound; }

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

}  // namespace store
