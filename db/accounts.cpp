// The account functions of the database layer, on the Users table
// (Domain, Position, Aliases, Record) of the accounts database:
//   DBGetLocalUser, DBAuthenticateUser/Next/Done, DBFindUserString,
//   DBGetUsers, DBGetUsersReal, DBGetUsersIndex, DBInitUsers, DBNextUser,
//   DBDoneUsers, DBCheckNewAlias, DBCheckForMailbox, DBSaveUsers,
//   DBDeleteUsers, DBGetTotalUsers.
//
// A domain's accounts have the positions 0..n-1 without gaps, in the order
// they were added; a delete moves the later ones down by one, as in
// users.cfg. Records are the 2,848-byte account records as the store hands
// them over (the password in its stored form). Aliases holds the record's
// alias list, lower-cased: a lookup of one alias reads only the rows whose
// Aliases hold it as a substring (index on (Domain, Aliases)), and the
// record decides. Domain holds the name with ASCII letters lowered (Key).
//
// UserAliases holds one row per alias of each Users row (the lower-cased
// items of its list, as lookups compare them) with the row's position; its
// key (Domain, Alias) makes the database itself refuse a second account
// with an alias of the domain. The rows are written in the transaction of
// the Users row they belong to. An older database may hold an alias in
// several accounts: its row names the first of them in position order, and
// passes to the next holder when that account lets the alias go (an update
// without it, a delete). DBGetLocalUser finds an account through this
// table's key, so a lookup costs the same in a domain of any size.
//
// The layer uses the connection text it holds (DBGetConnection) on handles
// of its own, reopened when that text changes. Every statement binds its
// values.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/accountrecord.h"
#include "core/strings.h"
#include "db/dbapi.h"
#include "db/backend.h"
#include "core/lists.h"

namespace db {
namespace {

constexpr size_t kRecordBytes = core::kUserRecordSize;
constexpr size_t kTypeOffset = 0;
constexpr size_t kNameOffset = 4;      // text of at most 254
constexpr size_t kAliasOffset = 260;   // text of at most 255
constexpr size_t kMailboxOffset = 516; // text of at most 127
constexpr size_t kPasswordOffset = 772;
// Enumeration context.
constexpr size_t kCtxOpen = kRecordBytes;
constexpr size_t kCtxIndex = 3184;
constexpr size_t kCtxCount = 3188;
constexpr size_t kCtxNext = 3192;  // the layer's own: next position
constexpr size_t kCtxDomain = 3196;

// Candidates of one login walk.
struct AuthWalk {
  struct Candidate {
    std::string domain;
    int32_t position;
    std::string record;
  };
  std::vector<Candidate> candidates;
  size_t next = 0;
};

struct UserTableState {
  CurrentConnection conn;
  std::mutex mu;  // guards the fields below
  // The domain of the last DBGetUsers / DBGetUsersReal (DBDeleteUsers
  // deletes there), and per calling thread that read's domain, position and
  // record: a delete or update of that position by the same thread goes
  // only while the row still is what was read (checked in its transaction,
  // which other servers' writers wait for), since a position another
  // server's delete moved meanwhile names another account.
  struct LastRead {
    std::string domain;
    int32_t index = -1;
    std::string record;
  };
  std::string lastDomain;
  std::map<std::thread::id, LastRead> lastByThread;
  std::map<DBHandle, std::unique_ptr<AuthWalk>> walks;
  DBHandle nextWalk = 1;
};

template <class R, class F>
R Locked(R noResult, F&& body) {
  return WithHandle<UserTableState>(noResult, std::forward<F>(body));
}

// A record as stored, always exactly kRecordBytes long.
std::string Fit(std::string r) {
  r.resize(kRecordBytes, '\0');
  return r;
}

std::string FieldText(const std::string& rec, size_t off, size_t maxLen) {
  if (off >= rec.size()) return {};
  const size_t n = std::min<size_t>(static_cast<unsigned char>(rec[off]), maxLen);
  return rec.substr(off + 1, std::min(n, rec.size() - off - 1));
}

bool Intersect(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& x : a)
    for (const auto& y : b)
      if (x == y) return true;
  return false;
}

bool SharesAlias(const std::string& rec, const std::vector<std::string>& wanted) {
  return Intersect(core::LowerListItems(FieldText(rec, kAliasOffset, 255)), wanted);
}

std::string FirstAliasOf(const std::string& rec) {
  const auto items = core::LowerListItems(FieldText(rec, kAliasOffset, 255));
  return items.empty() ? std::string() : items.front();
}

// Threads remembered at most; beyond it the table starts again (a
// forgotten read only goes unchecked).
constexpr size_t kLastReadThreads = 1024;

// Remembers what DBGetUsers read (nothing when the position holds no row).
void NoteRead(UserTableState& st, const std::string& domain, int32_t index, const std::string& rec) {
  std::lock_guard<std::mutex> l(st.mu);
  st.lastDomain = domain;
  if (st.lastByThread.size() >= kLastReadThreads) st.lastByThread.clear();
  UserTableState::LastRead& mine = st.lastByThread[std::this_thread::get_id()];
  mine.domain = domain;
  mine.index = rec.empty() ? -1 : index;
  mine.record = rec;
}

// What this thread read last; an empty one when it read nothing.
UserTableState::LastRead LastReadOfThisThread(UserTableState& st) {
  std::lock_guard<std::mutex> l(st.mu);
  auto it = st.lastByThread.find(std::this_thread::get_id());
  if (it == st.lastByThread.end()) {
    UserTableState::LastRead none;
    none.domain = st.lastDomain;
    return none;
  }
  return it->second;
}

void ForgetRead(UserTableState& st) {
  std::lock_guard<std::mutex> l(st.mu);
  st.lastByThread.erase(std::this_thread::get_id());
}

bool RecordAt(Connection* h, const std::string& domain, int32_t pos, std::string& rec) {
  Statement s(h, "SELECT Record FROM Users WHERE Domain = ? AND Position = ?");
  s.Text(Key(domain)).Int(pos);
  if (!s.Row()) return false;
  rec = Fit(s.Column(0));
  return true;
}

// The LIKE pattern of rows whose Aliases column holds `item`.
std::string Containing(const std::string& item) {
  std::string p = "%";
  for (char c : Utf8(item)) {
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  return p + "%";
}

// Walks one domain's records in position order until fn answers true; the
// position, -1 when none. fn takes the record, or the record and its
// position. With one wanted alias only the rows whose Aliases column holds
// it are read: their positions come from the index on (Domain, Aliases,
// Position), and fn decides on each record.
template <class Fn>
int32_t WalkDomain(Connection* h, const std::string& domain, Fn&& fn,
                   const std::vector<std::string>* aliases = nullptr) {
  auto visit = [&](const std::string& rec, int32_t pos) {
    if constexpr (std::is_invocable_v<Fn, const std::string&, int32_t>) {
      return fn(rec, pos);
    } else {
      return fn(rec);
    }
  };
  if (aliases && aliases->size() == 1) {
    // One statement, so that the rows are those of one moment.
    Statement s(h, "SELECT Position, Record FROM Users WHERE Domain = ? AND Position IN "
                   "(SELECT Position FROM Users WHERE Domain = ? AND Aliases LIKE ? ESCAPE '\\') "
                   "ORDER BY Position");
    s.Text(Key(domain)).Text(Key(domain)).Text(Containing(aliases->front()));
    while (s.Row()) {
      const auto pos = static_cast<int32_t>(s.Int64(0));
      if (visit(Fit(s.Column(1)), pos)) return pos;
    }
    return -1;
  }
  Statement s(h, "SELECT Position, Record FROM Users WHERE Domain = ? ORDER BY Position");
  s.Text(Key(domain));
  while (s.Row()) {
    const std::string rec = Fit(s.Column(1));
    const auto pos = static_cast<int32_t>(s.Int64(0));
    if (visit(rec, pos)) return pos;
  }
  return -1;
}

// Domain names in list order, with their bindings.
std::vector<std::pair<std::string, std::string>> DomainsInOrder(Connection* h) {
  std::vector<std::pair<std::string, std::string>> out;
  Statement s(h, "SELECT Name, IPBinding FROM Domains ORDER BY Position");
  while (s.Row()) out.emplace_back(s.TextColumn(0), s.TextColumn(1));
  return out;
}

// The number of a domain's accounts: positions have no gaps, so the last
// position + 1, read from the primary key's index (a count would visit
// every row).
int32_t CountOf(Connection* h, const std::string& domain) {
  Statement s(h, "SELECT COALESCE(MAX(Position) + 1, 0) FROM Users WHERE Domain = ?");
  s.Text(Key(domain));
  return s.Row() ? static_cast<int32_t>(s.Int64(0)) : -1;
}


// The items of an alias list as UserAliases keys them: lower-cased, each
// once.
std::vector<std::string> AliasKeysOfList(const std::string& list) {
  std::vector<std::string> out;
  for (std::string& item : core::LowerListItems(list))
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(std::move(item));
  return out;
}
std::vector<std::string> AliasKeys(const std::string& rec) {
  return AliasKeysOfList(FieldText(rec, kAliasOffset, 255));
}

// Enters the aliases of the row at `pos` (domainKey in its Key form). An
// alias the account did not hold before (not in `kept`) must be free: when
// another account holds it the insert fails on the table's key and the
// caller's transaction is rolled back. An alias it held before is entered
// when free and else left to its holder, so that an account of a database
// written before the table was kept, which may share an alias, can still be
// saved.
bool ClaimAliases(Connection* h, const std::string& domainKey, int32_t pos,
                  const std::vector<std::string>& aliases, const std::vector<std::string>& kept) {
  for (const std::string& a : aliases) {
    const bool held = std::find(kept.begin(), kept.end(), a) != kept.end();
    Statement s(h, held ? "INSERT INTO UserAliases (Domain, Alias, Position) VALUES (?, ?, ?) "
                          "ON CONFLICT DO NOTHING"
                        : "INSERT INTO UserAliases (Domain, Alias, Position) VALUES (?, ?, ?)");
    s.Text(domainKey).Text(Utf8(a)).Int(pos);
    if (!s.Done()) return false;
  }
  return true;
}

bool ReleaseAliases(Connection* h, const std::string& domainKey, int32_t pos) {
  Statement s(h, "DELETE FROM UserAliases WHERE Domain = ? AND Position = ?");
  s.Text(domainKey).Int(pos);
  return s.Done();
}

// Gives an alias no row holds to the first account of the domain that
// still lists it (an older database's shared alias), if any.
bool PassAliasOn(Connection* h, const std::string& domain, const std::string& alias) {
  const std::vector<std::string> one{alias};
  const int32_t pos = WalkDomain(h, domain, [&](const std::string& rec) {
    return SharesAlias(rec, one);
  }, &one);
  if (pos < 0) return true;
  Statement s(h, "INSERT INTO UserAliases (Domain, Alias, Position) VALUES (?, ?, ?) "
                 "ON CONFLICT DO NOTHING");
  s.Text(Key(domain)).Text(Utf8(alias)).Int(pos);
  return s.Done();
}

// Passes on each alias of `released` that `kept` does not hold.
bool PassAliasesOn(Connection* h, const std::string& domain,
                   const std::vector<std::string>& released, const std::vector<std::string>& kept) {
  for (const std::string& a : released)
    if (std::find(kept.begin(), kept.end(), a) == kept.end() && !PassAliasOn(h, domain, a))
      return false;
  return true;
}

// The first account, in position order, holding one of `wanted` (lower-cased
// list items), looked up by UserAliases' key; -1 when none.
int32_t FindByAlias(Connection* h, const std::string& domain,
                    const std::vector<std::string>& wanted, std::string& found) {
  int32_t best = -1;
  for (const std::string& item : wanted) {
    Statement s(h, "SELECT u.Position, u.Record FROM UserAliases a JOIN Users u "
                   "ON u.Domain = a.Domain AND u.Position = a.Position "
                   "WHERE a.Domain = ? AND a.Alias = ?");
    s.Text(Key(domain)).Text(Utf8(item));
    if (!s.Row()) continue;
    const auto pos = static_cast<int32_t>(s.Int64(0));
    std::string rec = Fit(s.Column(1));
    if ((best < 0 || pos < best) && SharesAlias(rec, wanted)) {
      best = pos;
      found = std::move(rec);
    }
  }
  return best;
}

void SplitAt(const std::string& address, std::string& alias, std::string& domain) {
  const size_t at = address.rfind('@');
  if (at == std::string::npos) {
    alias = address;
    domain.clear();
  } else {
    alias = address.substr(0, at);
    domain = address.substr(at + 1);
  }
}

}  // namespace

bool FillAliasTable(Connection* h) {
  if (!h) return false;
  // Accounts without alias rows: an empty table while Users has rows.
  auto needed = [&]() -> int {
    Statement s(h, "SELECT 1 FROM Users WHERE NOT EXISTS (SELECT 1 FROM UserAliases) LIMIT 1");
    const StepResult r = s.Step();
    return r == StepResult::kRow ? 1 : r == StepResult::kDone ? 0 : -1;
  };
  const int first = needed();
  if (first <= 0) return first == 0;
  return InTransaction(h, [&] {
    const int now = needed();
    if (now <= 0) return now == 0;
    // In position order, so that a shared alias stays with the account a
    // lookup finds first; from the Aliases column (the record's list,
    // lower-cased), not the records.
    Statement s(h, "SELECT Domain, Position, Aliases FROM Users ORDER BY Domain, Position");
    StepResult r;
    while ((r = s.Step()) == StepResult::kRow) {
      const std::vector<std::string> keys = AliasKeysOfList(s.TextColumn(2));
      if (!ClaimAliases(h, s.Column(0), static_cast<int32_t>(s.Int64(1)), keys, keys)) return false;
    }
    return r == StepResult::kDone;
  });
}

}  // namespace db

using db::ReadShortText;

extern "C" {

int32_t DBGetLocalUser(DBTextIn address, unsigned char* record) {
  return db::Locked<int32_t>(0, [&](db::Connection* h, db::UserTableState&) -> int32_t {
    std::string alias, domain;
    db::SplitAt(ReadShortText(address), alias, domain);
    const auto wanted = core::LowerListItems(alias);
    if (wanted.empty() || !record) return 0;
    std::string found;
    if (db::FindByAlias(h, domain, wanted, found) < 0) return 0;
    std::memcpy(record, found.data(), db::kRecordBytes);
    return 1;
  });
}

DBHandle DBAuthenticateUser(DBTextIn login, int32_t byAddress) {
  return db::Locked<DBHandle>(0, [&](db::Connection* h, db::UserTableState& st) -> DBHandle {
    const std::string text = db::Lower(ReadShortText(login));
    auto walk = std::make_unique<db::AuthWalk>();
    if (byAddress || text.find('@') != std::string::npos) {
      std::string alias, domain;
      db::SplitAt(text, alias, domain);
      const auto wanted = core::LowerListItems(alias);
      db::WalkDomain(h, domain, [&](const std::string& rec, int32_t pos) {
        if (rec[db::kTypeOffset] == 0 && db::SharesAlias(rec, wanted))
          walk->candidates.push_back({domain, pos, rec});
        return false;
      }, &wanted);
    } else {
      for (const auto& d : db::DomainsInOrder(h)) {
        db::Statement s(h, "SELECT Position, Record FROM Users WHERE Domain = ? ORDER BY Position");
        s.Text(db::Key(d.first));
        while (s.Row()) {
          std::string rec = db::Fit(s.Column(1));
          if (rec[db::kTypeOffset] == 0 &&
              db::Lower(db::FieldText(rec, db::kMailboxOffset, 127)) == text)
            walk->candidates.push_back({d.first, static_cast<int32_t>(s.Int64(0)), std::move(rec)});
        }
      }
    }
    if (walk->candidates.empty()) return 0;
    std::lock_guard<std::mutex> l(st.mu);
    const DBHandle id = st.nextWalk++;
    st.walks.emplace(id, std::move(walk));
    return id;
  });
}

int32_t DBAuthenticateNext(DBHandle handle, int32_t /*notFirst*/, unsigned char* record,
                           DBTextOut domain, int32_t* index) {
  return db::Locked<int32_t>(0, [&](db::Connection*, db::UserTableState& st) -> int32_t {
    std::lock_guard<std::mutex> l(st.mu);
    auto it = st.walks.find(handle);
    if (it == st.walks.end()) return 0;
    db::AuthWalk& w = *it->second;
    if (w.next >= w.candidates.size()) return 0;
    const auto& c = w.candidates[w.next++];
    if (record) std::memcpy(record, c.record.data(), db::kRecordBytes);
    db::WriteShortText(domain, c.domain);
    if (index) *index = c.position;
    return 1;
  });
}

int32_t DBAuthenticateDone(DBHandle handle, int32_t, int32_t, const unsigned char*, DBTextIn) {
  return db::Locked<int32_t>(0, [&](db::Connection*, db::UserTableState& st) -> int32_t {
    std::lock_guard<std::mutex> l(st.mu);
    return st.walks.erase(handle) ? 1 : 0;
  });
}

int32_t DBFindUserString(DBTextIn text, unsigned char* record, DBTextOut domain) {
  return db::Locked<int32_t>(0, [&](db::Connection* h, db::UserTableState&) -> int32_t {
    const std::string needle = db::Lower(ReadShortText(text));
    for (const auto& d : db::DomainsInOrder(h)) {
      std::string found;
      const int32_t pos = db::WalkDomain(h, d.first, [&](const std::string& rec) {
        if (db::Lower(db::FieldText(rec, db::kNameOffset, 254)).find(needle) == std::string::npos)
          return false;
        found = rec;
        return true;
      });
      if (pos >= 0) {
        if (record) std::memcpy(record, found.data(), db::kRecordBytes);
        db::WriteShortText(domain, d.first);
        return 1;
      }
    }
    return 0;
  });
}

int32_t DBGetUsers(DBTextIn domain, unsigned char* record, int32_t index) {
  return db::Locked<int32_t>(0, [&](db::Connection* h, db::UserTableState& st) -> int32_t {
    const std::string d = ReadShortText(domain);
    db::NoteRead(st, d, index, std::string());
    const int32_t n = db::CountOf(h, d);
    if (n <= 0) return 0;
    std::string rec;
    if (record && index >= 0 && index < n && db::RecordAt(h, d, index, rec)) {
      std::memcpy(record, rec.data(), db::kRecordBytes);
      db::NoteRead(st, d, index, rec);
    }
    return n;
  });
}

int32_t DBGetUsersReal(DBTextIn domain, unsigned char* record, int32_t index) {
  return db::Locked<int32_t>(-1, [&](db::Connection* h, db::UserTableState& st) -> int32_t {
    const std::string d = ReadShortText(domain);
    db::NoteRead(st, d, index, std::string());
    const int32_t n = db::CountOf(h, d);
    if (n < 0) return -1;
    std::string rec;
    if (record && index >= 0 && index < n && db::RecordAt(h, d, index, rec)) {
      std::memcpy(record, rec.data(), db::kRecordBytes);
      db::NoteRead(st, d, index, rec);
    }
    return n;
  });
}

int32_t DBGetUsersIndex(DBTextIn domain, DBTextIn aliasList) {
  return db::Locked<int32_t>(-1, [&](db::Connection* h, db::UserTableState&) -> int32_t {
    const auto wanted = core::LowerListItems(ReadShortText(aliasList));
    if (wanted.empty()) return -1;
    return db::WalkDomain(
        h, ReadShortText(domain),
        [&](const std::string& rec) { return db::SharesAlias(rec, wanted); }, &wanted);
  });
}

int32_t DBInitUsers(DBTextIn domain, void* context, int32_t /*mode*/, int32_t skip) {
  return db::Locked<int32_t>(0, [&](db::Connection* h, db::UserTableState&) -> int32_t {
    if (!context) return 0;
    unsigned char* c = static_cast<unsigned char*>(context);
    const std::string d = ReadShortText(domain);
    const int32_t n = db::CountOf(h, d);
    if (n < 0) return 0;
    const int32_t minusOne = -1, next = std::max<int32_t>(0, skip);
    std::memcpy(c + db::kCtxIndex, &minusOne, 4);
    std::memcpy(c + db::kCtxCount, &n, 4);
    std::memcpy(c + db::kCtxNext, &next, 4);
    const size_t len = std::min<size_t>(d.size(), 95);
    c[db::kCtxDomain] = static_cast<unsigned char>(len);
    std::memcpy(c + db::kCtxDomain + 1, d.data(), len);
    c[db::kCtxOpen] = 1;
    return 1;
  });
}

int32_t DBNextUser(void* context) {
  return db::Locked<int32_t>(1, [&](db::Connection* h, db::UserTableState&) -> int32_t {
    if (!context) return 1;
    unsigned char* c = static_cast<unsigned char*>(context);
    if (c[db::kCtxOpen] == 0) return 1;
    int32_t next = 0, index = 0;
    std::memcpy(&next, c + db::kCtxNext, 4);
    std::memcpy(&index, c + db::kCtxIndex, 4);
    const std::string d(reinterpret_cast<const char*>(c + db::kCtxDomain + 1),
                        std::min<size_t>(c[db::kCtxDomain], 95));
    std::string rec;
    if (!db::RecordAt(h, d, next, rec)) return 1;
    std::memcpy(c, rec.data(), db::kRecordBytes);
    ++next;
    ++index;
    std::memcpy(c + db::kCtxNext, &next, 4);
    std::memcpy(c + db::kCtxIndex, &index, 4);
    return 0;
  });
}

int32_t DBDoneUsers(void* context) {
  if (context) static_cast<unsigned char*>(context)[db::kCtxOpen] = 0;
  return 1;
}

int32_t DBCheckNewAlias(DBTextIn aliasList, DBTextIn domain) {
  return db::Locked<int32_t>(0, [&](db::Connection* h, db::UserTableState&) -> int32_t {
    const auto wanted = core::LowerListItems(ReadShortText(aliasList));
    if (wanted.empty()) return 1;
    return db::WalkDomain(
               h, ReadShortText(domain),
               [&](const std::string& rec) { return db::SharesAlias(rec, wanted); }, &wanted) < 0
               ? 1
               : 0;
  });
}

// The password is compared as stored: the store hands over the form its
// records hold.
int32_t DBCheckForMailbox(DBTextIn mailbox, DBTextIn password, DBTextIn aliasList,
                          int32_t /*primaryDomainBound*/, DBTextIn domain) {
  return db::Locked<int32_t>(0, [&](db::Connection* h, db::UserTableState&) -> int32_t {
    const std::string wanted = db::Lower(ReadShortText(mailbox));
    const std::string pw = ReadShortText(password);
    const auto aliases = core::LowerListItems(ReadShortText(aliasList));
    const std::string own = db::Lower(ReadShortText(domain));
    const auto domains = db::DomainsInOrder(h);
    std::string binding;
    for (const auto& d : domains)
      if (db::Lower(d.first) == own) binding = d.second;
    const auto bindingItems = core::LowerListItems(binding);
    for (const auto& d : domains) {
      const bool isOwn = db::Lower(d.first) == own;
      if (!bindingItems.empty()) {
        if (isOwn) continue;
        if (!db::Intersect(core::LowerListItems(d.second), bindingItems)) continue;
      }
      const int32_t pos = db::WalkDomain(h, d.first, [&](const std::string& rec) {
        if (rec[db::kTypeOffset] != 0) return false;
        if (db::Lower(db::FieldText(rec, db::kMailboxOffset, 127)) != wanted) return false;
        if (db::FieldText(rec, db::kPasswordOffset, 127) != pw) return false;
        return !isOwn || !db::SharesAlias(rec, aliases);
      });
      if (pos >= 0) return 1;
    }
    return 0;
  });
}

// An append with kDBAppendIfAliasesFree is refused when another row of the
// domain holds one of the record's aliases, checked in the transaction of
// the insert: two servers adding the same alias at once never both get it.
// An update of the position this thread read last goes only while the row
// there is still that account (its first alias).
int32_t DBSaveUsers(DBTextIn domain, unsigned char* record, int32_t* index) {
  return db::Locked<int32_t>(0, [&](db::Connection* h, db::UserTableState& st) -> int32_t {
    if (!record || !index) return 0;
    const std::string d = ReadShortText(domain);
    const std::string rec(reinterpret_cast<const char*>(record), db::kRecordBytes);
    const std::string aliases = db::Lower(db::FieldText(rec, db::kAliasOffset, 255));
    std::string expected;  // first alias of the row as last read, when at is that row
    {
      const auto last = db::LastReadOfThisThread(st);
      if (last.index >= 0 && last.index == *index && db::Key(last.domain) == db::Key(d))
        expected = db::FirstAliasOf(last.record);
    }
    int32_t at = *index;
    const bool checkAliases = at == kDBAppendIfAliasesFree;
    if (checkAliases) at = -1;
    const bool done = db::InTransaction(h, [&] {
      const int32_t n = db::CountOf(h, d);
      if (n < 0) return false;
      const bool append = at == -1 || (at == n && expected.empty());
      if (!append && (at < 0 || at >= n)) return false;
      std::string old;
      if (!append) {
        if (!db::RecordAt(h, d, at, old)) return false;
        if (!expected.empty() && db::FirstAliasOf(old) != expected) return false;
      }
      if (checkAliases) {
        for (const std::string& item : core::LowerListItems(aliases)) {
          const std::vector<std::string> one{item};
          if (db::WalkDomain(
                  h, d, [&](const std::string& other) { return db::SharesAlias(other, one); },
                  &one) >= 0)
            return false;
        }
      }
      if (append) {
        // A domain another server deleted takes no account.
        db::Statement known(h, "SELECT 1 FROM Domains WHERE Name = ?");
        known.Text(db::Key(d));
        if (!known.Row()) return false;
        at = n;
        db::Statement s(h, "INSERT INTO Users (Domain, Position, Aliases, Record) VALUES (?, ?, ?, ?)");
        s.Text(db::Key(d)).Int(at).Text(db::Utf8(aliases)).Blob(rec.data(), rec.size());
        return s.Done() && db::ClaimAliases(h, db::Key(d), at, db::AliasKeys(rec), {});
      }
      db::Statement s(h, "UPDATE Users SET Aliases = ?, Record = ? WHERE Domain = ? AND Position = ?");
      s.Text(db::Utf8(aliases)).Blob(rec.data(), rec.size()).Text(db::Key(d)).Int(at);
      return s.Done() && h->Changes() == 1 && db::ReleaseAliases(h, db::Key(d), at) &&
             db::ClaimAliases(h, db::Key(d), at, db::AliasKeys(rec), db::AliasKeys(old)) &&
             db::PassAliasesOn(h, d, db::AliasKeys(old), db::AliasKeys(rec));
    });
    if (!done) return 0;
    *index = at;
    db::NoteRead(st, d, at, db::Fit(rec));
    return 1;
  });
}

// Deletes the position last read in the domain of that read. When that
// read found a row, the row must still be the one read (checked in the
// transaction): 0 otherwise, and the caller reads again.
int32_t DBDeleteUsers(int32_t index) {
  return db::Locked<int32_t>(0, [&](db::Connection* h, db::UserTableState& st) -> int32_t {
    std::string expected;
    const auto last = db::LastReadOfThisThread(st);
    const std::string d = db::Key(last.domain);
    if (last.index >= 0 && last.index == index) expected = last.record;
    const bool done = db::InTransaction(h, [&] {
             std::string now;
             if (!db::RecordAt(h, d, index, now)) now.clear();
             if (!expected.empty() && now != expected) return false;
             db::Statement del(h, "DELETE FROM Users WHERE Domain = ? AND Position = ?");
             del.Text(d).Int(index);
             if (!del.Done() || h->Changes() != 1) return false;
             // Two steps keep (Domain, Position) unique at every row.
             db::Statement a(h, "UPDATE Users SET Position = -Position - 1 "
                                "WHERE Domain = ? AND Position > ?");
             a.Text(d).Int(index);
             if (!a.Done()) return false;
             db::Statement b(h, "UPDATE Users SET Position = -Position - 2 "
                                "WHERE Domain = ? AND Position < 0");
             b.Text(d);
             if (!b.Done() || !db::ReleaseAliases(h, d, index)) return false;
             // Alias rows are keyed by alias: one step moves them.
             db::Statement c(h, "UPDATE UserAliases SET Position = Position - 1 "
                                "WHERE Domain = ? AND Position > ?");
             c.Text(d).Int(index);
             return c.Done() && db::PassAliasesOn(h, last.domain, db::AliasKeys(now), {});
           });
    if (done) db::ForgetRead(st);
    return done ? 1 : 0;
  });
}

int32_t DBGetTotalUsers(void) {
  return db::Locked<int32_t>(0, [&](db::Connection* h, db::UserTableState&) -> int32_t {
    db::Statement s(h, "SELECT COUNT(*) FROM Users");
    return s.Row() ? static_cast<int32_t>(s.Int64(0)) : 0;
  });
}

}  // extern "C"
