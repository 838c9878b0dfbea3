/*
 * Chooses the backend for a connection text and lends out pooled handles. Acquire takes an idle
 * handle or opens one within the limit, the lease's destructor passes it to Give, and mu_ guards
 * the counts both share. A generation number tells handles of the current text from older ones.
 */
#include "db/backend.h"

#include "db/dbapi.h"
#include "platform/codepage.h"

namespace db {

std::string Utf8(std::string_view s) { return platform::Cp1252ToUtf8(s); }
std::string FromUtf8(std::string_view s) { return platform::Utf8ToCp1252(s); }
std::string Lower(std::string_view s) { return platform::AnsiLowerCase(s); }
std::string Key(std::string_view s) { return Utf8(platform::AsciiLowerCase(s)); }

ConnectionPtr OpenConnection(const std::string& connection, bool create, std::string* error) {
  if (IsPostgresText(connection)) return OpenPostgres(connection, error);
  return OpenSqlite(connection, create, error);
}

bool Run(Connection* h, const char* sql) {
  Statement s(h, sql);
  return s.Done();
}

CurrentConnection::Lease CurrentConnection::Acquire() {
  ShortText text;
  if (!DBGetConnection(text.data())) return {};
  const std::string connection = text.str();
  const uint64_t reload = ReloadGeneration();
  uint64_t generation;
  {
    std::unique_lock<std::mutex> l(mu_);
    if (connection != connection_ || reload != reload_) {
      connection_ = connection;
      reload_ = reload;
      idle_.clear();
      // Handles still lent drop out of the count here; Give sees their old generation and leaves
      // open_ alone.
      open_ = 0;
      limit_ = 1;
      ++generation_;
      freed_.notify_all();
    }
    if (connection_.empty()) return {};
    for (;;) {
      while (!idle_.empty()) {
        ConnectionPtr h = std::move(idle_.back());
        idle_.pop_back();
        if (h->Usable()) return Lease(this, std::move(h), generation_);
        --open_;  // lost: a new one is opened below
      }
      if (open_ < limit_) break;
      const uint64_t waitingFor = generation_;
      freed_.wait(l);
      if (generation_ != waitingFor || connection_ != connection) return {};
    }
    // Reserves the slot before unlocking, so threads arriving during the slow open count it
    // against limit_.
    ++open_;
    generation = generation_;
  }
  ConnectionPtr h;
  std::string error;
  if (DBCreateTables()) {
    h = OpenConnection(connection, false, &error);
    if (!h) NoteError(error);
  }
  std::lock_guard<std::mutex> l(mu_);
  // The reset already zeroed open_, so nothing is undone; with no owner, the lease closes its
  // handle instead of returning it.
  if (generation != generation_) return Lease(nullptr, std::move(h), generation);
  if (!h) {
    --open_;
    freed_.notify_one();
    return {};
  }
  // With a pool size of 4, the first open raises limit_ from 1 to 4, and three waiters may open
  // their own.
  if (h->PoolSize() != limit_) {
    limit_ = h->PoolSize();
    freed_.notify_all();
  }
  return Lease(this, std::move(h), generation);
}

void CurrentConnection::Give(ConnectionPtr h, uint64_t generation) {
  std::lock_guard<std::mutex> l(mu_);
  if (generation != generation_) return;  // closed: the text changed meanwhile
  if (h->Usable()) {
    idle_.push_back(std::move(h));
  } else {
    --open_;
  }
  // Either branch lets one waiter go on, with the idle handle or the freed slot.
  freed_.notify_one();
}

}  // namespace db
