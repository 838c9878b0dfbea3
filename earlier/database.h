// The earlier build's binding of the database layer: the same library and
// places as the store's binder (store/dblayer.h), 48 names bound, and no
// log line when the library cannot be loaded. Two of its names
// (DBGetMailBoxUser, DBChallengeConvertDB) have no entry in the current
// table; they are reached with store::DatabaseLibrarySymbol.
#pragma once
#include <span>
#include <string_view>

namespace earlier {

// The 48 names, in the order the earlier build binds them.
std::span<const std::string_view> EarlierDatabaseNames();

bool LoadDatabaseLibrary();

}  // namespace earlier
