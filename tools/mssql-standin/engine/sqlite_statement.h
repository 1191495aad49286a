// Typed binding and reading of one compiled SQLite statement, the part that
// the engine's own statements (Stmt) and its cached ones
// (StatementCache::Use) share. Does not own the statement.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace standin {

class StatementAccess {
 public:
  void Text(int i, const std::string& s) {
    sqlite3_bind_text(st_, i, s.c_str(), static_cast<int>(s.size()),
                      SQLITE_TRANSIENT);
  }
  void Int(int i, std::int64_t v) { sqlite3_bind_int64(st_, i, v); }
  void Null(int i) { sqlite3_bind_null(st_, i); }
  int Step() { return sqlite3_step(st_); }
  std::string ColText(int i) const {
    const unsigned char* t = sqlite3_column_text(st_, i);
    return t ? reinterpret_cast<const char*>(t) : "";
  }
  std::int64_t ColInt(int i) const { return sqlite3_column_int64(st_, i); }

 protected:
  explicit StatementAccess(sqlite3_stmt* st) : st_(st) {}
  ~StatementAccess() = default;

  sqlite3_stmt* st_;
};

}  // namespace standin
