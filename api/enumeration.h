// Account enumeration of the flat API: walking the accounts of a domain,
// optionally only those that satisfy a query over account properties.
//
// A handle is the address of a 3,552-byte enumeration context
// (store::enumoff) that APIInitUsersQuery allocates and APIDoneUsers frees.
// Every handle handed out is kept in a registry of live handles: an
// unknown or already freed handle makes APINextUser answer false and
// APIDoneUsers do nothing, so a second APIDoneUsers never frees twice.
//
// Query language (case-insensitive, the query is lower-cased first): a
// property is named by a token starting with "u_" that runs to the next
// space or "=" (whichever comes first) and is looked up in the property-name
// table (api/propnames.h, account family). After the token comes an operator
// and a value in single quotes:
//   u_alias_list = 'john'       compare the account's value with the text
//   u_full_name like 'jo%n_'    wildcard match, "%" any run, "_" one character
// Everything else ("and", "or", "not", parentheses, literals) is the syntax
// of the expression evaluator (core/expr.h). Text and date properties give
// their bytes lower-cased, integer properties their value in decimal.
//
// Account values never become part of the expression text: each token is
// replaced by a name that the evaluator resolves to the account's value, so
// whatever an account holds ("'", "u_...", "or") is compared as data. The
// query is turned into an expression once and kept for later records.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/expr.h"
#include "platform/record.h"

namespace api {

// A query turned into an expression over per-account values.
class TAccountQuery {
 public:
  // False when the query cannot be used: a property name that the table
  // does not know (or no constants file), a "like" without its quoted
  // pattern, an empty query or one the evaluator cannot parse. A query that
  // failed lets no record pass.
  bool Compile(std::string_view query);
  bool IsValid() const { return valid_; }
  // True when the account record (at least 2,848 bytes) passes.
  bool Matches(const platform::RecordView& record) const;

 private:
  struct Slot {
    std::string name;  // the name the expression uses for this token
    int32_t number = 0;
    uint8_t type = 0;
    bool like = false;
    std::string mask;  // "like": the pattern with "*" and "?"
  };
  bool valid_ = false;
  std::vector<Slot> slots_;
  core::TExpression expression_;
};

// The account's value of a property as the query sees it: texts and dates
// lower-cased, integers in decimal; "" when the property cannot be read.
std::string QueryPropertyValue(const platform::RecordView& record, int32_t number, uint8_t type);

// The user filter of the enumeration (store::AccountHooks().queryFilter):
// true when the record passes the query. Compiled queries are kept per
// query text.
bool AccountQueryFilter(std::string_view query, const platform::RecordView& record);

// The four exports. Booleans as the exports give them.
bool APIInitUsersQueryImpl(void** handle, const char* domain, const char* query);
bool APIInitUsersImpl(void** handle, const char* domain);
// False at the end of the walk, for an unknown handle, or when the buffer
// is null or smaller than 2,848 bytes; in the last case no record is read,
// so the next call with a large enough buffer gets it.
bool APINextUserImpl(void* handle, void* buffer, int32_t size);
void APIDoneUsersImpl(void* handle);
// The position of the record APINextUser gave last (its index in the
// domain) and the enumeration's domain name; false for an unknown handle.
bool EnumerationPosition(void* handle, int32_t& index, std::string& domain);

// Number of live handles (for tests).
size_t LiveEnumerationHandles();

}  // namespace api
