// Prepared statements kept per SQLite handle for the fixed queries the engine
// runs around every statement, so they are compiled once per handle instead
// of once per use.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "engine/sqlite_statement.h"

namespace standin {

class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  // Runs after the handles were closed with sqlite3_close_v2, which keeps
  // each one until its last statement is finalized here.
  ~StatementCache() {
    for (auto& [key, st] : statements_) sqlite3_finalize(st);
  }

  // The cached statement for `sql` on `db` (compiled on first use), or
  // nullptr when it does not compile; for a caller that steps and resets it
  // itself.
  sqlite3_stmt* Statement(sqlite3* db, const char* sql) { return Get(db, sql); }

  // One use of a cached statement; `sql` must be a string literal (its
  // address is the key). Resets the statement and clears its bindings when
  // done, which also ends the read it had open.
  class Use : public StatementAccess {
   public:
    Use(StatementCache& cache, sqlite3* db, const char* sql)
        : StatementAccess(cache.Get(db, sql)) {}
    ~Use() {
      if (st_) {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
      }
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    bool ok() const { return st_ != nullptr; }
  };

 private:
  // A handle is used by one thread at a time, so only the map needs the lock.
  sqlite3_stmt* Get(sqlite3* db, const char* sql) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = statements_.find({db, sql});
      if (it != statements_.end()) return it->second;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st,
                           nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(mu_);
    statements_.emplace(std::make_pair(db, sql), st);
    return st;
  }

  std::mutex mu_;
  std::map<std::pair<sqlite3*, const char*>, sqlite3_stmt*>
      statements_;  // protected by mu_
};

}  // namespace standin
