// Stand-in process control and direct SQLite access for database tests.
#include "standin.h"

#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <sqlite3.h>

#include <regex>

#include "core/db/database.h"

namespace itemgate::dbtest {

using namespace std::chrono_literals;

std::unique_ptr<Standin> Standin::Start(std::vector<std::string> extra_args) {
  std::unique_ptr<Standin> s(new Standin());
  s->dir_ = std::make_unique<e2e::TempDir>();
  s->db_path_ = s->dir_->path() + "/standin.sqlite";
  s->extra_ = std::move(extra_args);
  if (!s->Launch("127.0.0.1:0")) return nullptr;
  return s;
}

bool Standin::Launch(const std::string& listen) {
  std::vector<std::string> argv{STANDIN_BIN, "--listen",    listen,
                                "--database", db_path_,     "--schema",
                                "catalogue",  "--seed",     "demo"};
  argv.insert(argv.end(), extra_.begin(), extra_.end());
  proc_ = e2e::Process::Start(argv);
  if (!proc_) return false;
  auto line = proc_->WaitForLine("mssql-standin listening on", 30s);
  if (!line) return false;
  const std::size_t colon = line->rfind(':');
  port_ = std::stoi(line->substr(colon + 1));
  return port_ > 0;
}

Standin::~Standin() { Stop(); }

void Standin::Stop() {
  if (!proc_) return;
  proc_->Signal(SIGTERM);
  proc_->Wait(20s);
  proc_.reset();
}

bool Standin::Restart() {
  Stop();
  // The port was just ours; it may take a moment before it can be bound
  // again, so try within a bounded number of attempts.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (Launch("127.0.0.1:" + std::to_string(port_))) return true;
    if (proc_) proc_->Wait(2s);
    proc_.reset();
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::vector<std::vector<std::string>> Standin::Sql(const std::string& sql) const {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path_.c_str(), &db) != SQLITE_OK) return rows;
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* st = nullptr;
  const char* tail = sql.c_str();
  while (tail && *tail) {
    if (sqlite3_prepare_v2(db, tail, -1, &st, &tail) != SQLITE_OK || !st) break;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const unsigned char* t = sqlite3_column_text(st, c);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "<null>");
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    st = nullptr;
  }
  sqlite3_close(db);
  return rows;
}

std::int64_t Standin::Mark() const {
  auto rows = Sql("SELECT coalesce(max(id), 0) FROM standin_journal");
  return rows.empty() ? 0 : std::stoll(rows[0][0]);
}

std::vector<Standin::Entry> Standin::After(std::int64_t mark, bool with_catalogue) const {
  std::vector<Entry> out;
  for (auto& row : Sql("SELECT statement, params, connection FROM standin_journal WHERE id > " +
                       std::to_string(mark) + " ORDER BY id")) {
    if (!with_catalogue && row[0].find("sys.columns") != std::string::npos) continue;
    out.push_back(Entry{row[0], row[1], std::stoll(row[2])});
  }
  return out;
}

std::vector<Standin::Param> Standin::ParamsOf(const Entry& e) {
  static const std::regex kParam(
      R"re(\{"name":"([^"]*)","declared":"([^"]*)","tds_type":-?\d+,"value":("(?:[^"\\]|\\.)*"|[^,}]*)\})re");
  std::vector<Param> out;
  for (std::sregex_iterator it(e.params.begin(), e.params.end(), kParam), end; it != end; ++it) {
    out.push_back(Param{(*it)[1], (*it)[2], (*it)[3]});
  }
  return out;
}

std::string Standin::Exec(const std::string& tsql) const {
  if (!client_) {
    db::SectionInput in;
    in.section = std::make_shared<const config::Value>(SectionFor(*this));
    auto opened = db::Database::Open(in, "default");
    if (!opened) return opened.error().FullText();
    client_ = std::move(*opened);
  }
  Ctx ctx;
  auto r = client_->Exec(ctx, db::Statement{tsql, {}});
  return r ? std::string() : r.error().FullText();
}

void Standin::Fault(const std::string& match, int number, const std::string& message,
                    int delay_ms, int drop, int remaining) const {
  auto quote = [](const std::string& s) {
    std::string q = "'";
    for (char c : s) {
      q += c;
      if (c == '\'') q += '\'';
    }
    return q + "'";
  };
  Sql("INSERT INTO standin_faults(match, error_number, error_message, delay_ms, "
      "drop_connection, remaining) VALUES (" +
      quote(match) + ", " + std::to_string(number) + ", " + quote(message) + ", " +
      std::to_string(delay_ms) + ", " + std::to_string(drop) + ", " + std::to_string(remaining) +
      ")");
}

void Standin::ClearFaults() const { Sql("DELETE FROM standin_faults"); }

config::Value SectionFor(const Standin& s,
                         std::vector<std::pair<std::string, std::string>> more,
                         const std::string& user, const std::string& pass) {
  config::Value node = config::Value::MakeMap();
  node.Set("link", config::Value::Text("mssql:" + user + ":" + pass + "@tcp(127.0.0.1:" +
                                       std::to_string(s.port()) + ")/shop"));
  for (auto& [k, v] : more) node.Set(k, config::Value::Text(v));
  config::Value section = config::Value::MakeMap();
  section.Set("default", std::move(node));
  return section;
}

void UseZoneForTests() {
  setenv("TZ", "CST-8", 1);
  tzset();
}

void UseSection(const config::Value& section) {
  auto shared = std::make_shared<const config::Value>(section);
  db::SetSectionLoader([shared]() -> Result<db::SectionInput> {
    db::SectionInput in;
    in.section = shared;
    return in;
  });
  db::ResetForTesting();
}

}  // namespace itemgate::dbtest
