// A stand-in for the engine used only while engine/ has no build of its own:
// runs statements directly on SQLite, without translation, journal or faults.
#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "engine/engine.h"

namespace standin {
namespace {

class StubEngine : public Engine {
 public:
  explicit StubEngine(sqlite3* db) : db_(db) {}
  ~StubEngine() override { sqlite3_close(db_); }

  Outcome Batch(std::uint64_t, const std::string& text, const std::atomic<bool>& cancel) override {
    return Run(text, {}, cancel);
  }
  Outcome ExecuteSql(std::uint64_t, const std::string& statement, const std::string&,
                     const std::vector<Param>& params, const std::atomic<bool>& cancel) override {
    // "SELECT @x AS v" echoes the one parameter with its declared type.
    if (params.size() == 1 && statement == "SELECT " + params[0].name + " AS v") {
      Outcome out;
      StatementOutcome so;
      so.result.emplace();
      so.result->columns.push_back(Column{"v", params[0].type, true});
      so.result->rows.push_back({params[0].value});
      out.statements.push_back(so);
      return out;
    }
    return Run(statement, params, cancel);
  }
  void Journal(std::uint64_t, const std::string&, const std::string&,
               const std::vector<Param>&) override {}

 private:
  Outcome Run(std::string text, const std::vector<Param>& params, const std::atomic<bool>& cancel) {
    Outcome out;
    if (text.find("slow_marker") != std::string::npos) {
      for (int i = 0; i < 3000 && !cancel; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (cancel) {
        out.cancelled = true;
        return out;
      }
    }
    for (std::size_t at = 0; (at = text.find("N'", at)) != std::string::npos;) text.erase(at, 1);
    std::lock_guard lock(mu_);
    const char* tail = text.c_str();
    while (tail && *tail) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db_, tail, -1, &st, &tail) != SQLITE_OK) {
        StatementOutcome so;
        so.error = ServerError{102, 1, 16, sqlite3_errmsg(db_)};
        out.statements.push_back(so);
        break;
      }
      if (!st) break;
      for (std::size_t i = 0; i < params.size(); ++i) {
        int idx = params[i].name.empty() ? static_cast<int>(i + 1)
                                         : sqlite3_bind_parameter_index(st, params[i].name.c_str());
        if (idx <= 0) continue;
        const Cell& c = params[i].value;
        if (auto* v = std::get_if<std::int64_t>(&c)) sqlite3_bind_int64(st, idx, *v);
        else if (auto* d = std::get_if<double>(&c)) sqlite3_bind_double(st, idx, *d);
        else if (auto* s = std::get_if<std::string>(&c)) sqlite3_bind_text(st, idx, s->c_str(), -1, SQLITE_TRANSIENT);
        else if (auto* b = std::get_if<bool>(&c)) sqlite3_bind_int(st, idx, *b);
      }
      StatementOutcome so;
      int cols = sqlite3_column_count(st);
      if (cols > 0) {
        so.result.emplace();
        for (int i = 0; i < cols; ++i) so.result->columns.push_back(Column{sqlite3_column_name(st, i), {}, true});
      }
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::vector<Cell> row;
        for (int i = 0; i < cols; ++i) {
          switch (sqlite3_column_type(st, i)) {
            case SQLITE_INTEGER: row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(st, i))); break;
            case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(st, i)); break;
            case SQLITE_NULL: row.emplace_back(Null{}); break;
            default: row.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))));
          }
        }
        so.result->rows.push_back(std::move(row));
      }
      if (rc != SQLITE_DONE) so.error = ServerError{50000, 1, 16, sqlite3_errmsg(db_)};
      else if (cols == 0) so.rows_affected = sqlite3_changes(db_);
      sqlite3_finalize(st);
      out.statements.push_back(std::move(so));
    }
    return out;
  }

  sqlite3* db_;
  std::mutex mu_;
};

}  // namespace

std::unique_ptr<Engine> Engine::Open(const std::string& path, const EngineOptions&, std::string* error) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    *error = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return nullptr;
  }
  return std::make_unique<StubEngine>(db);
}

}  // namespace standin
