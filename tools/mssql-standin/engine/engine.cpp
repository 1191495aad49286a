// The stand-in's engine: T-SQL on a SQLite file, with the journal, the fault
// table and the sys views.
#include "engine/engine.h"

#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "engine/applock.h"
#include "engine/catalogue.h"
#include "engine/cells.h"
#include "engine/errors.h"
#include "engine/parameters.h"
#include "engine/functions.h"
#include "engine/prepared.h"
#include "engine/statement_cache.h"
#include "engine/text_cache.h"
#include "engine/values.h"
#include "sql/tokenizer.h"
#include "sql/translate.h"
#include "sql/types.h"

namespace standin {

namespace {

using cells::BindCell;
using cells::ReadCell;
using cells::TypeByValues;
using errors::MakeError;
using errors::SeverityOf;
using errors::StatementOnly;
using parameters::Declaration;
using parameters::ParamsJson;
using parameters::ParseDeclarations;
using sql::Family;
using sql::FamilyOf;

constexpr std::int64_t kFirstObjectId = 565577053;
// How long a statement waits for another connection's write lock.
constexpr int kBusyTimeoutMs = 30000;
// WAL pages after which the next request that ends checkpoints the WAL
// and has the next writer start it over, so it stays small under load.
constexpr int kCheckpointFrames = 1000;
constexpr int kCheckpointWaitMs = 200;
// Client statements kept compiled per SQLite handle.
constexpr std::size_t kPreparedPerHandle = 256;

const char* const kControlSchema[] = {
    "CREATE TABLE IF NOT EXISTS standin_journal(id INTEGER PRIMARY KEY, at TEXT, connection INTEGER, "
    "kind TEXT, statement TEXT, params TEXT)",
    "CREATE TABLE IF NOT EXISTS standin_faults(id INTEGER PRIMARY KEY, match TEXT, error_number INTEGER, "
    "error_message TEXT, delay_ms INTEGER DEFAULT 0, drop_connection INTEGER DEFAULT 0, remaining INTEGER "
    "DEFAULT -1)",
    "CREATE TABLE IF NOT EXISTS standin_tables(object_id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE "
    "COLLATE NOCASE, created TEXT)",
    "CREATE TABLE IF NOT EXISTS standin_columns(object_id INTEGER NOT NULL, column_id INTEGER NOT NULL, "
    "name TEXT NOT NULL COLLATE NOCASE, declared TEXT, type_name TEXT COLLATE NOCASE, system_type_id INTEGER, "
    "user_type_id INTEGER, max_length INTEGER, precision INTEGER, scale INTEGER, collation_name TEXT, "
    "is_nullable INTEGER, is_identity INTEGER, PRIMARY KEY(object_id, column_id))",
    "CREATE TABLE IF NOT EXISTS standin_constraints(object_id INTEGER NOT NULL, name TEXT NOT NULL, "
    "is_primary INTEGER, columns TEXT)",
    "CREATE TABLE IF NOT EXISTS standin_types(name TEXT COLLATE NOCASE, system_type_id INTEGER, "
    "user_type_id INTEGER, schema_id INTEGER, principal_id INTEGER, max_length INTEGER, precision INTEGER, "
    "scale INTEGER, collation_name TEXT, is_nullable INTEGER, is_user_defined INTEGER, is_assembly_type "
    "INTEGER, default_object_id INTEGER, rule_object_id INTEGER, is_table_type INTEGER)",
    "CREATE VIEW IF NOT EXISTS standin_sys_objects AS SELECT name, object_id, NULL AS principal_id, "
    "1 AS schema_id, 0 AS parent_object_id, 'U' AS type, 'USER_TABLE' AS type_desc, created AS create_date, "
    "created AS modify_date, 0 AS is_ms_shipped, 0 AS is_published, 0 AS is_schema_published "
    "FROM standin_tables",
    "CREATE VIEW IF NOT EXISTS standin_sys_tables AS SELECT name, object_id, NULL AS principal_id, "
    "1 AS schema_id, 0 AS parent_object_id, 'U' AS type, 'USER_TABLE' AS type_desc, created AS create_date, "
    "created AS modify_date, 0 AS is_ms_shipped FROM standin_tables",
    "CREATE VIEW IF NOT EXISTS standin_sys_all_objects AS SELECT * FROM standin_sys_objects",
    "CREATE VIEW IF NOT EXISTS standin_sys_columns AS SELECT object_id, name, column_id, system_type_id, "
    "user_type_id, max_length, precision, scale, collation_name, is_nullable, 0 AS is_ansi_padded, "
    "0 AS is_rowguidcol, is_identity, 0 AS is_computed FROM standin_columns",
    "CREATE VIEW IF NOT EXISTS standin_sys_all_columns AS SELECT * FROM standin_sys_columns",
    "CREATE VIEW IF NOT EXISTS standin_sys_types AS SELECT * FROM standin_types",
    "CREATE VIEW IF NOT EXISTS standin_sys_schemas AS SELECT 'dbo' AS name, 1 AS schema_id, 1 AS principal_id "
    "UNION ALL SELECT 'sys', 4, 4",
    "CREATE VIEW IF NOT EXISTS standin_is_tables AS SELECT 'standin' AS TABLE_CATALOG, 'dbo' AS TABLE_SCHEMA, "
    "name AS TABLE_NAME, 'BASE TABLE' AS TABLE_TYPE FROM standin_tables",
    "CREATE VIEW IF NOT EXISTS standin_is_columns AS SELECT 'standin' AS TABLE_CATALOG, 'dbo' AS TABLE_SCHEMA, "
    "t.name AS TABLE_NAME, c.name AS COLUMN_NAME, c.column_id AS ORDINAL_POSITION, NULL AS COLUMN_DEFAULT, "
    "CASE c.is_nullable WHEN 1 THEN 'YES' ELSE 'NO' END AS IS_NULLABLE, c.type_name AS DATA_TYPE, "
    "CASE WHEN c.type_name IN ('char','varchar','nchar','nvarchar','binary','varbinary') THEN "
    "CASE WHEN c.max_length = -1 THEN -1 WHEN c.type_name IN ('nchar','nvarchar') THEN c.max_length / 2 "
    "ELSE c.max_length END END AS CHARACTER_MAXIMUM_LENGTH, "
    "CASE WHEN c.type_name IN ('char','varchar','text','nchar','nvarchar','ntext') THEN c.max_length END "
    "AS CHARACTER_OCTET_LENGTH, "
    "CASE WHEN c.type_name IN ('tinyint','smallint','int','bigint','decimal','numeric','money','smallmoney',"
    "'float','real') THEN c.precision END AS NUMERIC_PRECISION, "
    "CASE WHEN c.type_name IN ('tinyint','smallint','int','bigint','decimal','numeric','money','smallmoney') "
    "THEN c.scale END AS NUMERIC_SCALE, c.collation_name AS COLLATION_NAME "
    "FROM standin_columns c JOIN standin_tables t ON t.object_id = c.object_id",
};

struct TableMeta {
  std::int64_t object_id = 0;
  std::string name;
  std::vector<sql::ColumnInfo> columns;
  std::vector<sql::ConstraintDef> constraints;
};

class Snapshot : public sql::Schema {
 public:
  std::uint64_t generation = 0;             // grows with every reload
  std::map<std::string, TableMeta> tables;  // key: lower-case name

  const TableMeta* Find(const std::string& name) const {
    auto it = tables.find(sql::Lower(name));
    return it == tables.end() ? nullptr : &it->second;
  }
  const std::vector<sql::ColumnInfo>* Columns(const std::string& table) const override {
    const TableMeta* t = Find(table);
    return t ? &t->columns : nullptr;
  }
};

// A parameter ready to bind: its declared type and its value in that type.
struct BoundParam {
  SqlType type;
  std::string type_name;  // declared base name for messages ("nvarchar")
  Cell value;
};
using ParamMap = std::map<std::string, BoundParam>;  // key: lower-case "@name"

std::string NowUtcText() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}


bool Exec(sqlite3* db, const std::string& sql, std::string* error = nullptr) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    if (error) *error = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return false;
  }
  return true;
}

// A prepared statement that finalizes itself.
class Stmt {
 public:
  Stmt(sqlite3* db, const std::string& sql) { rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &st_, nullptr); }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return rc_ == SQLITE_OK && st_ != nullptr; }
  sqlite3_stmt* get() const { return st_; }
  void Text(int i, const std::string& s) { sqlite3_bind_text(st_, i, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT); }
  void Int(int i, std::int64_t v) { sqlite3_bind_int64(st_, i, v); }
  void Null(int i) { sqlite3_bind_null(st_, i); }
  int Step() { return sqlite3_step(st_); }
  std::string ColText(int i) const {
    const unsigned char* t = sqlite3_column_text(st_, i);
    return t ? reinterpret_cast<const char*>(t) : "";
  }
  std::int64_t ColInt(int i) const { return sqlite3_column_int64(st_, i); }

 private:
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_ERROR;
};


class SqliteEngine final : public Engine, public functions::Host {
 public:
  explicit SqliteEngine(std::string path) : path_(std::move(path)) {
    std::size_t slash = path_.find_last_of('/');
    std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    std::size_t dot = base.find('.');
    db_name_ = dot == std::string::npos ? base : base.substr(0, dot);
    if (db_name_.empty()) db_name_ = "standin";
  }

  ~SqliteEngine() override {
    prepared_.clear();
    for (sqlite3* db : all_) sqlite3_close_v2(db);
  }

  bool Init(const EngineOptions& options, std::string* error);

  Outcome Batch(std::uint64_t connection, const std::string& text, const std::atomic<bool>& cancel) override;
  Outcome ExecuteSql(std::uint64_t connection, const std::string& statement, const std::string& declarations,
                     const std::vector<Param>& params, const std::atomic<bool>& cancel) override;
  void Journal(std::uint64_t connection, const std::string& kind, const std::string& statement,
               const std::vector<Param>& params) override;
  std::optional<ServerError> OnTransaction(std::uint64_t connection, TransactionEvent event) override;

  // functions::Host
  std::int64_t ObjectId(const std::string& name) const override {
    auto snap = Schema();
    const TableMeta* t = snap->Find(name);
    return t ? t->object_id : 0;
  }
  std::string ObjectName(std::int64_t id) const override {
    auto snap = Schema();
    for (const auto& [key, t] : snap->tables)
      if (t.object_id == id) return t.name;
    return "";
  }
  std::string DatabaseName() const override { return db_name_; }
  int TranCount(std::uint64_t connection) const override {
    std::lock_guard<std::mutex> lock(tx_mu_);
    auto it = tx_.find(connection);
    return it == tx_.end() ? 0 : it->second.depth;
  }

 private:
  // A SQLite handle for one request: the one pinned to the connection while
  // it has a transaction open, else one from the pool.
  class Lease {
   public:
    Lease(SqliteEngine* e, const std::atomic<bool>* cancel,
          std::optional<std::uint64_t> connection = std::nullopt)
        : e_(e), connection_(connection) {
      if (connection_) db_ = e_->PinnedHandle(*connection_);
      if (!db_) db_ = e_->Acquire(&error_);
      if (db_ && cancel)
        sqlite3_progress_handler(db_, 1000, [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; },
                                 const_cast<std::atomic<bool>*>(cancel));
    }
    ~Lease() {
      if (db_) {
        sqlite3_progress_handler(db_, 0, nullptr, nullptr);
        e_->CheckpointIfDue(db_);
        // A transaction begun during the request keeps the handle.
        if (!connection_ || e_->PinnedHandle(*connection_) != db_) e_->Release(db_);
      }
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    sqlite3* db() const { return db_; }
    const std::string& error() const { return error_; }

   private:
    SqliteEngine* e_;
    std::optional<std::uint64_t> connection_;
    sqlite3* db_ = nullptr;
    std::string error_;
  };

  // The transaction of one client connection. Its SQLite transaction starts
  // with its first change (BEGIN IMMEDIATE, waiting for other writers), so
  // a client that keeps a transaction open without writing (autocommit off)
  // locks nobody out; reads before that see what others committed.
  struct TxState {
    sqlite3* db = nullptr;  // pinned to the connection while depth > 0
    int depth = 0;          // @@TRANCOUNT
    bool started = false;   // the SQLite transaction is open
    // Journal rows and fault uses written inside the SQLite transaction: a
    // rollback would take them back, so they are written again after it.
    struct JournalRow {
      std::string at, kind, statement, params;
    };
    std::vector<JournalRow> journal;
    std::vector<std::int64_t> fault_uses;
  };
  // The state of `connection`, nullptr when it has none. Only the
  // connection's own thread uses the state; tx_mu_ guards the map.
  TxState* StateOf(std::uint64_t connection) {
    std::lock_guard<std::mutex> lock(tx_mu_);
    auto it = tx_.find(connection);
    return it == tx_.end() ? nullptr : &it->second;
  }
  sqlite3* PinnedHandle(std::uint64_t connection) {
    TxState* t = StateOf(connection);
    return t && t->depth > 0 ? t->db : nullptr;
  }
  // BEGIN TRANSACTION: pins `current` (or a handle of the pool) on the
  // first level.
  std::optional<ServerError> BeginTx(std::uint64_t connection, sqlite3* current);
  // Ends every level (commit or rollback). `release`: the handle goes back
  // to the pool here (no request lease holds it).
  std::optional<ServerError> EndTx(std::uint64_t connection, bool commit, bool release);
  // Opens the SQLite transaction before the first change of a connection's
  // transaction; an error when the write lock cannot be had.
  std::optional<ServerError> StartIfNeeded(std::uint64_t connection, sqlite3* db);


  sqlite3* OpenHandle(std::string* error);
  // Every commit reports the WAL's size here; a checkpoint falls due when it
  // has grown past kCheckpointFrames.
  static int OnWalCommit(void* engine, sqlite3* db, const char* name, int frames) {
    (void)db;
    (void)name;
    if (frames >= kCheckpointFrames) static_cast<SqliteEngine*>(engine)->checkpoint_due_.store(true);
    return SQLITE_OK;
  }
  // Copies the WAL into the database file when due and, unless a client
  // transaction is open, waits briefly for the readers so that the next
  // writer starts the WAL over instead of growing it.
  void CheckpointIfDue(sqlite3* db) {
    if (!checkpoint_due_.load(std::memory_order_relaxed) || !sqlite3_get_autocommit(db)) return;
    if (!checkpoint_due_.exchange(false)) return;
    const int mode = open_transactions_.load() > 0 ? SQLITE_CHECKPOINT_PASSIVE : SQLITE_CHECKPOINT_RESTART;
    sqlite3_busy_timeout(db, kCheckpointWaitMs);
    sqlite3_wal_checkpoint_v2(db, nullptr, mode, nullptr, nullptr);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
  }
  std::atomic<bool> checkpoint_due_{false};
  sqlite3* Acquire(std::string* error);
  void Release(sqlite3* db);

  std::shared_ptr<const Snapshot> Schema() const {
    std::lock_guard<std::mutex> lock(schema_mu_);
    return schema_;
  }
  bool ReloadSchema(sqlite3* db, std::string* error);
  bool RegisterTable(sqlite3* db, const sql::TableDef& def, std::string* error);
  bool CreateCatalogue(sqlite3* db, std::string* error);
  bool SeedDemo(sqlite3* db, std::string* error);

  void WriteJournal(sqlite3* db, std::uint64_t connection, const std::string& kind, const std::string& statement,
                    const std::string& params_json, const std::string& at = "");
  // A write to the journal or the fault counts, which no client rollback
  // may take back and no client transaction may hold up.
  struct ControlWrite {
    std::uint64_t connection = 0;
    std::int64_t fault_id = 0;  // a fault use; else the journal row
    TxState::JournalRow row;
  };
  int Apply(sqlite3* db, const ControlWrite& w);
  // Writes `w` (after those still waiting) on `db`: in the connection's
  // own transaction when it has one, else at once unless a client
  // transaction holds the write lock, in which case it waits for the end of
  // a transaction.
  void WriteControl(sqlite3* db, std::uint64_t connection, ControlWrite w);
  // Makes the waiting control writes, in order, in one SQLite transaction
  // (all of them, or none while a client transaction holds the write lock).
  // REQUIRES deferred_mu_.
  void FlushDeferred(sqlite3* db);

  enum class FaultAction { kRun, kError, kDrop, kDropMidAnswer, kCancelled };
  FaultAction CheckFault(sqlite3* db, std::uint64_t connection, const std::string& statement,
                         const std::atomic<bool>& cancel, ServerError* error);

  void RunBatch(sqlite3* db, std::uint64_t connection, const std::string& text, const ParamMap& params,
                const std::atomic<bool>& cancel, Outcome* out);
  // A deadlock victim's transaction is rolled back whole, as SQL Server
  // does.
  void EndIfVictim(std::uint64_t connection, Outcome* out);
  // One batch in progress: its text, tokens, variables and outcome.
  struct BatchRun {
    sqlite3* db;
    std::uint64_t connection;
    const std::string& text;
    const std::vector<sql::Token>& tokens;
    ParamMap vars;
    const std::atomic<bool>& cancel;
    Outcome* out;
  };
  // Runs a batch statement BEGIN/COMMIT/ROLLBACK/SAVE TRAN at tokens
  // [begin, end); false when it is none of them.
  bool TransactionStatement(BatchRun& run, std::size_t begin, std::size_t end);
  // Runs one statement (an IF runs its chosen branch). False: the batch stops.
  bool RunRange(BatchRun& run, const sql::StatementRange& r);
  // The value of a T-SQL expression under the batch's variables.
  std::optional<ServerError> Evaluate(BatchRun& run, const std::string& expression, Cell* value);
  static std::map<std::string, SqlType> ParamTypes(const ParamMap& vars);
  StatementOutcome Execute(sqlite3* db, const sql::Translation& tr, const ParamMap& params,
                           const std::atomic<bool>& cancel, const std::string& statement_text, bool* cancelled);
  std::optional<ServerError> Truncation(const Cell& value, const sql::Coercion& co) const;
  StatementOutcome CreateTable(sqlite3* db, const sql::Translation& tr);
  StatementOutcome DropTables(sqlite3* db, const sql::Translation& tr);
  ServerError MapError(sqlite3* db, int rc, const std::string& message, const sql::Translation& tr,
                       const std::map<std::string, std::string>& assigned, const std::string& statement_text) {
    (void)db;
    (void)rc;
    auto keys = [this](const std::string& table) -> std::optional<errors::TableKeys> {
      const TableMeta* t = Schema()->Find(table);
      if (!t) return std::nullopt;
      return errors::TableKeys{t->name, t->constraints};
    };
    return errors::FromSqlite(message, tr, assigned, statement_text, db_name_, keys);
  }

  std::string path_;
  std::string db_name_;
  applock::Table applocks_;

  std::mutex pool_mu_;
  std::vector<sqlite3*> pool_;      // idle handles; protected by pool_mu_
  std::vector<sqlite3*> all_;       // every handle opened; protected by pool_mu_
  StatementCache statements_;       // fixed queries per handle; finalized after the handles' close
  // Client statements compiled per handle; protected by pool_mu_ (the map;
  // each entry belongs to the thread holding its handle).
  std::unordered_map<sqlite3*, std::unique_ptr<PreparedStatements>> prepared_;
  PreparedStatements& PreparedOf(sqlite3* db) {
    std::lock_guard<std::mutex> lock(pool_mu_);
    return *prepared_.at(db);
  }

  // Batches split into tokens and statements, by text.
  struct ParsedBatch {
    std::vector<sql::Token> tokens;
    std::vector<sql::StatementRange> ranges;
    std::optional<sql::SyntaxError> error;
  };
  std::shared_ptr<const ParsedBatch> Parse(const std::string& text);
  TextCache<ParsedBatch> parsed_{1024};
  // Translations by statement text, the types of the parameters and the
  // schema generation they were made for.
  std::shared_ptr<const sql::Translation> Translated(const std::string& text, const std::vector<sql::Token>& tokens,
                                                     const sql::StatementRange& range, const ParamMap& vars);
  TextCache<sql::Translation> translations_{4096};
  std::atomic<std::uint64_t> schema_generation_{0};

  // sp_prepexec / sp_execute are journalled under their own names just
  // before the TDS layer runs them through ExecuteSql, which then does not
  // journal them again. Protected by journal_mu_.
  std::mutex journal_mu_;
  std::map<std::uint64_t, std::string> journalled_;  // connection → statement

  mutable std::mutex schema_mu_;
  std::shared_ptr<const Snapshot> schema_;  // protected by schema_mu_
  std::mutex ddl_mu_;                       // one schema change at a time

  mutable std::mutex tx_mu_;
  std::map<std::uint64_t, TxState> tx_;  // connection → its transaction; guarded by tx_mu_
  std::atomic<int> open_transactions_{0};  // SQLite transactions of clients now open

  // Control writes wait in `deferred_` (guarded by queue_mu_); one thread at
  // a time (holding deferred_mu_) writes all that wait, so the writes of
  // requests arriving together share one commit.
  std::mutex deferred_mu_;
  std::mutex queue_mu_;
  std::vector<ControlWrite> deferred_;  // in order; guarded by queue_mu_
  std::uint64_t queued_ = 0;            // writes ever queued; guarded by queue_mu_
  std::uint64_t written_ = 0;           // of those, the first `written_` are made; guarded by deferred_mu_
};

sqlite3* SqliteEngine::OpenHandle(std::string* error) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    *error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_wal_hook(db, &SqliteEngine::OnWalCommit, this);
  // A double-quoted name that matches no column is an error, not a string.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  functions::Register(db, this);
  std::string err;
  if (!Exec(db, "PRAGMA journal_mode=WAL", &err) || !Exec(db, "PRAGMA synchronous=NORMAL", &err)) {
    *error = err;
    sqlite3_close_v2(db);
    return nullptr;
  }
  return db;
}

sqlite3* SqliteEngine::Acquire(std::string* error) {
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    if (!pool_.empty()) {
      sqlite3* db = pool_.back();
      pool_.pop_back();
      return db;
    }
  }
  sqlite3* db = OpenHandle(error);
  if (db) {
    std::lock_guard<std::mutex> lock(pool_mu_);
    all_.push_back(db);
    prepared_[db] = std::make_unique<PreparedStatements>(kPreparedPerHandle);
  }
  return db;
}

void SqliteEngine::Release(sqlite3* db) {
  std::lock_guard<std::mutex> lock(pool_mu_);
  pool_.push_back(db);
}

bool SqliteEngine::Init(const EngineOptions& options, std::string* error) {
  Lease lease(this, nullptr);
  sqlite3* db = lease.db();
  if (!db) {
    *error = lease.error();
    return false;
  }
  for (const char* ddl : kControlSchema)
    if (!Exec(db, ddl, error)) return false;
  {
    Stmt count(db, "SELECT count(*) FROM standin_types");
    if (count.ok() && count.Step() == SQLITE_ROW && count.ColInt(0) == 0) {
      static const char* kNames[] = {"image", "text", "uniqueidentifier", "date", "time", "datetime2",
                                     "datetimeoffset", "tinyint", "smallint", "int", "smalldatetime", "real",
                                     "money", "datetime", "float", "sql_variant", "ntext", "bit", "decimal",
                                     "numeric", "smallmoney", "bigint", "varbinary", "varchar", "binary", "char",
                                     "timestamp", "nvarchar", "nchar", "xml", "sysname"};
      Stmt ins(db, "INSERT INTO standin_types VALUES (?,?,?,4,NULL,?,?,?,?,1,0,0,0,0,0)");
      for (const char* n : kNames) {
        std::optional<SqlType> t = sql::ParseType(n);
        if (!t) continue;
        std::string base = n;
        int max_length = t->max_length;
        if (base == "varchar" || base == "char" || base == "varbinary" || base == "binary" || base == "nvarchar" ||
            base == "nchar")
          max_length = 8000;
        if (base == "decimal" || base == "numeric") max_length = 17;
        int user = sql::UserTypeId(n);
        int system = base == "sysname" ? 231 : user;
        sqlite3_reset(ins.get());
        ins.Text(1, base);
        ins.Int(2, system);
        ins.Int(3, user);
        ins.Int(4, max_length);
        ins.Int(5, base == "decimal" || base == "numeric" ? 38 : sql::ColumnPrecision(*t));
        ins.Int(6, base == "decimal" || base == "numeric" ? 38 : sql::ColumnScale(*t));
        if (sql::IsText(base)) ins.Text(7, sql::kDefaultCollation);
        else ins.Null(7);
        if (ins.Step() != SQLITE_DONE) {
          *error = sqlite3_errmsg(db);
          return false;
        }
      }
    }
  }
  if (!ReloadSchema(db, error)) return false;
  if (options.create_catalogue_schema && !CreateCatalogue(db, error)) return false;
  if (options.seed_demo && !SeedDemo(db, error)) return false;
  return true;
}

bool SqliteEngine::RegisterTable(sqlite3* db, const sql::TableDef& def, std::string* error) {
  Stmt next(db, "SELECT coalesce(max(object_id), 0) FROM standin_tables");
  std::int64_t id = kFirstObjectId;
  if (next.ok() && next.Step() == SQLITE_ROW && next.ColInt(0) > 0) id = next.ColInt(0) + 32004;
  Stmt table(db, "INSERT INTO standin_tables(object_id, name, created) VALUES (?,?,?)");
  table.Int(1, id);
  table.Text(2, def.name);
  table.Text(3, NowUtcText());
  if (table.Step() != SQLITE_DONE) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  Stmt col(db,
           "INSERT INTO standin_columns(object_id, column_id, name, declared, type_name, system_type_id, "
           "user_type_id, max_length, precision, scale, collation_name, is_nullable, is_identity) "
           "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
  int column_id = 0;
  for (const sql::ColumnInfo& c : def.columns) {
    sqlite3_reset(col.get());
    col.Int(1, id);
    col.Int(2, ++column_id);
    col.Text(3, c.name);
    col.Text(4, sql::TypeText(c.type));
    col.Text(5, c.type.name);
    int user = sql::UserTypeId(c.type.name);
    col.Int(6, c.type.name == "sysname" ? 231 : user);
    col.Int(7, user);
    col.Int(8, sql::ColumnMaxLength(c.type));
    col.Int(9, sql::ColumnPrecision(c.type));
    col.Int(10, sql::ColumnScale(c.type));
    if (sql::IsText(c.type.name)) col.Text(11, c.type.collation.empty() ? sql::kDefaultCollation : c.type.collation);
    else col.Null(11);
    col.Int(12, c.nullable ? 1 : 0);
    col.Int(13, c.identity ? 1 : 0);
    if (col.Step() != SQLITE_DONE) {
      *error = sqlite3_errmsg(db);
      return false;
    }
  }
  Stmt con(db, "INSERT INTO standin_constraints(object_id, name, is_primary, columns) VALUES (?,?,?,?)");
  for (const sql::ConstraintDef& c : def.constraints) {
    sqlite3_reset(con.get());
    std::string cols;
    for (const std::string& n : c.columns) cols += (cols.empty() ? "" : ",") + n;
    con.Int(1, id);
    con.Text(2, c.name);
    con.Int(3, c.primary ? 1 : 0);
    con.Text(4, cols);
    if (con.Step() != SQLITE_DONE) {
      *error = sqlite3_errmsg(db);
      return false;
    }
  }
  return true;
}

bool SqliteEngine::ReloadSchema(sqlite3* db, std::string* error) {
  // Tables made outside the stand-in (with the sqlite3 shell) get entries
  // from their SQLite declarations, so the sys views list them too.
  {
    std::vector<std::string> foreign;
    Stmt list(db,
              "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'standin\\_%' ESCAPE '\\' "
              "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND name NOT IN (SELECT name FROM standin_tables)");
    while (list.ok() && list.Step() == SQLITE_ROW) foreign.push_back(list.ColText(0));
    for (const std::string& name : foreign) {
      sql::TableDef def;
      def.name = name;
      Stmt info(db, "SELECT name, type, \"notnull\" FROM pragma_table_info(?)");
      info.Text(1, name);
      while (info.ok() && info.Step() == SQLITE_ROW) {
        sql::ColumnInfo c;
        c.name = info.ColText(0);
        std::string decl = sql::Lower(info.ColText(1));
        std::optional<SqlType> t = sql::ParseType(decl.substr(0, decl.find(' ')));
        if (!t) {
          if (decl.find("int") != std::string::npos) t = sql::ParseType("bigint");
          else if (decl.find("char") != std::string::npos || decl.find("text") != std::string::npos || decl.find("clob") != std::string::npos) t = sql::ParseType("nvarchar(max)");
          else if (decl.find("real") != std::string::npos || decl.find("floa") != std::string::npos || decl.find("doub") != std::string::npos) t = sql::ParseType("float");
          else if (decl.find("blob") != std::string::npos || decl.empty()) t = sql::ParseType("varbinary(max)");
          else t = sql::ParseType("decimal(38,10)");
        }
        c.type = *t;
        if (sql::IsText(c.type.name)) c.type.collation = sql::kDefaultCollation;
        c.nullable = info.ColInt(2) == 0;
        def.columns.push_back(c);
      }
      if (!RegisterTable(db, def, error)) return false;
    }
  }
  auto snap = std::make_shared<Snapshot>();
  snap->generation = ++schema_generation_;
  {
    Stmt tables(db, "SELECT object_id, name FROM standin_tables ORDER BY object_id");
    while (tables.ok() && tables.Step() == SQLITE_ROW) {
      TableMeta t;
      t.object_id = tables.ColInt(0);
      t.name = tables.ColText(1);
      snap->tables[sql::Lower(t.name)] = t;
    }
  }
  std::map<std::int64_t, TableMeta*> by_id;
  for (auto& [key, t] : snap->tables) by_id[t.object_id] = &t;
  {
    Stmt cols(db,
              "SELECT object_id, name, declared, collation_name, is_nullable, is_identity FROM standin_columns "
              "ORDER BY object_id, column_id");
    while (cols.ok() && cols.Step() == SQLITE_ROW) {
      auto it = by_id.find(cols.ColInt(0));
      if (it == by_id.end()) continue;
      sql::ColumnInfo c;
      c.name = cols.ColText(1);
      std::optional<SqlType> t = sql::ParseType(cols.ColText(2));
      if (!t) continue;
      c.type = *t;
      if (sql::IsText(c.type.name)) {
        c.type.collation = cols.ColText(3);
        c.type.code_page = sql::CodePageOf(c.type.collation);
      }
      c.nullable = cols.ColInt(4) != 0;
      c.identity = cols.ColInt(5) != 0;
      it->second->columns.push_back(c);
    }
  }
  {
    Stmt cons(db, "SELECT object_id, name, is_primary, columns FROM standin_constraints");
    while (cons.ok() && cons.Step() == SQLITE_ROW) {
      auto it = by_id.find(cons.ColInt(0));
      if (it == by_id.end()) continue;
      sql::ConstraintDef c;
      c.name = cons.ColText(1);
      c.primary = cons.ColInt(2) != 0;
      std::string cols = cons.ColText(3);
      std::size_t start = 0;
      while (start <= cols.size()) {
        std::size_t comma = cols.find(',', start);
        if (comma == std::string::npos) comma = cols.size();
        if (comma > start) c.columns.push_back(cols.substr(start, comma - start));
        start = comma + 1;
      }
      it->second->constraints.push_back(c);
    }
  }
  std::lock_guard<std::mutex> lock(schema_mu_);
  schema_ = std::move(snap);
  return true;
}

bool SqliteEngine::CreateCatalogue(sqlite3* db, std::string* error) {
  for (const auto& [name, statement] : catalogue::Tables()) {
    if (Schema()->Find(name)) continue;
    Outcome out;
    std::atomic<bool> never{false};
    RunBatch(db, 0, statement, {}, never, &out);
    for (const StatementOutcome& s : out.statements) {
      if (s.error) {
        *error = "creating " + name + ": " + s.error->message;
        return false;
      }
    }
  }
  return true;
}

bool SqliteEngine::SeedDemo(sqlite3* db, std::string* error) {
  auto snap = Schema();
  if (!Exec(db, "BEGIN IMMEDIATE", error)) return false;
  for (const catalogue::Row& row : catalogue::DemoRows()) {
    const TableMeta* table = snap->Find(row.table);
    if (!table) continue;  // the demo needs the catalogue schema
    std::string cols, marks;
    std::vector<std::pair<const sql::ColumnInfo*, const Cell*>> binds;
    const Cell* key = nullptr;
    const sql::ColumnInfo* key_col = nullptr;
    for (const auto& [name, value] : row.values) {
      for (const sql::ColumnInfo& c : table->columns) {
        if (!sql::EqualsNoCase(c.name, name)) continue;
        cols += (cols.empty() ? "" : ",") + sql::QuoteIdent(c.name);
        marks += marks.empty() ? "?" : ",?";
        binds.push_back({&c, &value});
        if (sql::EqualsNoCase(name, row.key_column)) {
          key = &value;
          key_col = &c;
        }
      }
    }
    if (!key) continue;
    std::string sql = "INSERT INTO " + sql::QuoteIdent(table->name) + " (" + cols + ") SELECT " + marks +
                      " WHERE NOT EXISTS (SELECT 1 FROM " + sql::QuoteIdent(table->name) + " WHERE " +
                      sql::QuoteIdent(key_col->name) + " = ?)";
    Stmt ins(db, sql);
    if (!ins.ok()) {
      *error = sqlite3_errmsg(db);
      Exec(db, "ROLLBACK");
      return false;
    }
    int index = 0;
    for (const auto& [col, value] : binds) {
      Cell converted;
      if (auto err = values::Convert(*value, "", col->type, &converted)) {
        *error = "demo value for " + col->name + ": " + err->message;
        Exec(db, "ROLLBACK");
        return false;
      }
      BindCell(ins.get(), ++index, converted, col->type);
    }
    Cell key_value;
    (void)values::Convert(*key, "", key_col->type, &key_value);
    BindCell(ins.get(), ++index, key_value, key_col->type);
    if (ins.Step() != SQLITE_DONE) {
      *error = sqlite3_errmsg(db);
      Exec(db, "ROLLBACK");
      return false;
    }
  }
  return Exec(db, "COMMIT", error);
}

int SqliteEngine::Apply(sqlite3* db, const ControlWrite& w) {
  if (w.fault_id) {
    StatementCache::Use dec(statements_, db,
                            "UPDATE standin_faults SET remaining = remaining - 1 WHERE id = ? AND remaining > 0");
    if (!dec.ok()) return SQLITE_ERROR;
    dec.Int(1, w.fault_id);
    return dec.Step();
  }
  StatementCache::Use ins(statements_, db,
                          "INSERT INTO standin_journal(at, connection, kind, statement, params) VALUES (?,?,?,?,?)");
  if (!ins.ok()) return SQLITE_ERROR;
  ins.Text(1, w.row.at);
  ins.Int(2, static_cast<std::int64_t>(w.connection));
  ins.Text(3, w.row.kind);
  ins.Text(4, w.row.statement);
  ins.Text(5, w.row.params);
  return ins.Step();
}

void SqliteEngine::WriteControl(sqlite3* db, std::uint64_t connection, ControlWrite w) {
  if (TxState* t = StateOf(connection); t && t->started && t->db == db) {
    // Inside the connection's own transaction, which holds the write lock;
    // kept to be written again should it roll back.
    if (w.fault_id) {
      t->fault_uses.push_back(w.fault_id);
    } else {
      t->journal.push_back(w.row);
    }
    Apply(db, w);
    return;
  }
  std::uint64_t mine = 0;
  {
    std::lock_guard<std::mutex> queue(queue_mu_);
    deferred_.push_back(std::move(w));
    mine = ++queued_;
  }
  std::lock_guard<std::mutex> lock(deferred_mu_);
  if (written_ >= mine) return;  // made by the thread that flushed before
  FlushDeferred(db);
}

void SqliteEngine::FlushDeferred(sqlite3* db) {
  // Wait for the write lock while it is held by a single statement; give up
  // at once while a client's transaction holds it (that may take as long as
  // the client likes): the writes are then made when a transaction ends.
  sqlite3_busy_handler(
      db,
      [](void* engine, int attempt) -> int {
        if (static_cast<SqliteEngine*>(engine)->open_transactions_.load() > 0 || attempt > kBusyTimeoutMs / 2) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return 1;
      },
      this);
  std::vector<ControlWrite> writes;
  std::uint64_t last = 0;
  {
    std::lock_guard<std::mutex> queue(queue_mu_);
    writes.swap(deferred_);
    last = queued_;
  }
  std::size_t done = 0;
  if (writes.size() > 1 && sqlite3_get_autocommit(db)) {
    if (Exec(db, "BEGIN IMMEDIATE")) {
      for (const ControlWrite& w : writes) Apply(db, w);
      if (Exec(db, "COMMIT")) done = writes.size();
      else Exec(db, "ROLLBACK");
    }
  } else {
    while (done < writes.size() && Apply(db, writes[done]) != SQLITE_BUSY) ++done;
  }
  if (done == writes.size()) {
    written_ = last;
  } else {
    // The rest is kept, in order, ahead of what came meanwhile.
    writes.erase(writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(done));
    std::lock_guard<std::mutex> queue(queue_mu_);
    writes.insert(writes.end(), std::make_move_iterator(deferred_.begin()), std::make_move_iterator(deferred_.end()));
    deferred_.swap(writes);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
}

void SqliteEngine::WriteJournal(sqlite3* db, std::uint64_t connection, const std::string& kind,
                                const std::string& statement, const std::string& params_json,
                                const std::string& at) {
  ControlWrite w;
  w.connection = connection;
  w.row = TxState::JournalRow{at.empty() ? NowUtcText() : at, kind, statement, params_json};
  WriteControl(db, connection, std::move(w));
}

SqliteEngine::FaultAction SqliteEngine::CheckFault(sqlite3* db, std::uint64_t connection,
                                                   const std::string& statement,
                                                   const std::atomic<bool>& cancel, ServerError* error) {
  std::int64_t id = 0, number = 0, delay = 0, drop = 0, remaining = -1;
  std::string message;
  {
    StatementCache::Use q(
        statements_, db,
        "SELECT id, coalesce(error_number, 0), coalesce(error_message, ''), coalesce(delay_ms, 0), "
        "coalesce(drop_connection, 0), coalesce(remaining, -1) FROM standin_faults "
        "WHERE coalesce(remaining, -1) != 0 AND match IS NOT NULL AND instr(?, match) > 0 ORDER BY id LIMIT 1");
    if (!q.ok()) return FaultAction::kRun;
    q.Text(1, statement);
    if (q.Step() != SQLITE_ROW) return FaultAction::kRun;
    id = q.ColInt(0);
    number = q.ColInt(1);
    message = q.ColText(2);
    delay = q.ColInt(3);
    drop = q.ColInt(4);
    remaining = q.ColInt(5);
  }
  if (remaining > 0) {
    ControlWrite w;
    w.connection = connection;
    w.fault_id = id;
    WriteControl(db, connection, std::move(w));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cancel.load()) return FaultAction::kCancelled;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (cancel.load()) return FaultAction::kCancelled;
  if (drop == 2) return FaultAction::kDropMidAnswer;
  if (drop) return FaultAction::kDrop;
  if (number != 0) {
    *error = MakeError(static_cast<int>(number), message, 16);
    return FaultAction::kError;
  }
  return FaultAction::kRun;
}


StatementOutcome SqliteEngine::CreateTable(sqlite3* db, const sql::Translation& tr) {
  StatementOutcome out;
  std::lock_guard<std::mutex> ddl(ddl_mu_);
  std::string error;
  if (Schema()->Find(tr.create->name)) {
    out.error = MakeError(2714, "There is already an object named '" + tr.create->name + "' in the database.");
    return out;
  }
  // Inside a client's transaction the table is made in a savepoint of it.
  const bool nested = !sqlite3_get_autocommit(db);
  if (!Exec(db, nested ? "SAVEPOINT ddl" : "BEGIN IMMEDIATE", &error)) {
    out.error = MakeError(1222, "Lock request time out period exceeded.");
    return out;
  }
  const char* undo = nested ? "ROLLBACK TO ddl; RELEASE ddl" : "ROLLBACK";
  if (!Exec(db, tr.sql, &error) || !RegisterTable(db, *tr.create, &error)) {
    Exec(db, undo);
    out.error = MapError(db, SQLITE_ERROR, error, tr, {}, tr.sql);
    return out;
  }
  if (!Exec(db, nested ? "RELEASE ddl" : "COMMIT", &error)) {
    Exec(db, undo);
    out.error = MakeError(50000, error);
    return out;
  }
  ReloadSchema(db, &error);
  return out;
}

StatementOutcome SqliteEngine::DropTables(sqlite3* db, const sql::Translation& tr) {
  StatementOutcome out;
  std::lock_guard<std::mutex> ddl(ddl_mu_);
  std::string error;
  for (const std::string& name : tr.drop_tables) {
    const TableMeta* t = Schema()->Find(name);
    if (!t || name.rfind("standin_", 0) == 0) {
      if (tr.drop_if_exists) continue;
      out.error = MakeError(3701, "Cannot drop the table '" + name +
                                      "', because it does not exist or you do not have permission.");
      break;
    }
    std::int64_t id = t->object_id;
    std::string id_text = std::to_string(id);
    const bool nested = !sqlite3_get_autocommit(db);
    if (!Exec(db, nested ? "SAVEPOINT ddl" : "BEGIN IMMEDIATE", &error) ||
        !Exec(db, "DROP TABLE " + sql::QuoteIdent(t->name), &error) ||
        !Exec(db, "DELETE FROM standin_columns WHERE object_id = " + id_text, &error) ||
        !Exec(db, "DELETE FROM standin_constraints WHERE object_id = " + id_text, &error) ||
        !Exec(db, "DELETE FROM standin_tables WHERE object_id = " + id_text, &error) ||
        !Exec(db, nested ? "RELEASE ddl" : "COMMIT", &error)) {
      Exec(db, nested ? "ROLLBACK TO ddl; RELEASE ddl" : "ROLLBACK");
      out.error = MakeError(50000, error);
      break;
    }
    ReloadSchema(db, &error);
  }
  ReloadSchema(db, &error);
  return out;
}

// SQL Server refuses a text or binary value longer than its column.
std::optional<ServerError> SqliteEngine::Truncation(const Cell& value, const sql::Coercion& co) const {
  int limit = co.target.max_length;
  if (limit <= 0) return std::nullopt;
  Family f = FamilyOf(co.target.name);
  std::size_t length = 0;
  std::string shown;
  if (const auto* s = std::get_if<std::string>(&value)) {
    if (co.target.name == "text" || co.target.name == "ntext") return std::nullopt;
    // Length in the column's storage: UTF-16 units for nchar/nvarchar,
    // bytes of the code page for char/varchar (double-byte pages take two
    // bytes for every non-ASCII character).
    bool dbcs = co.target.code_page == 936 || co.target.code_page == 950 || co.target.code_page == 932 ||
                co.target.code_page == 949;
    std::size_t keep = 0;
    for (std::size_t i = 0; i < s->size();) {
      unsigned char c = static_cast<unsigned char>((*s)[i]);
      std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      std::size_t units = f == Family::kNChar ? (n == 4 ? 4 : 2) : (c < 0x80 ? 1 : dbcs ? 2 : 1);
      if (length + units <= static_cast<std::size_t>(limit)) keep = i + n;
      length += units;
      i += n;
    }
    shown = s->substr(0, keep);
  } else if (const auto* b = std::get_if<std::vector<std::uint8_t>>(&value)) {
    if (f != Family::kBinary || co.target.name == "image") return std::nullopt;
    length = b->size();
  } else {
    return std::nullopt;
  }
  if (length <= static_cast<std::size_t>(limit)) return std::nullopt;
  return MakeError(2628, "String or binary data would be truncated in table '" + db_name_ + ".dbo." + co.table +
                             "', column '" + co.column + "'. Truncated value: '" + shown + "'.");
}

// The result columns of a compiled statement: name and declared type of
// table columns; expression columns are marked in `by_value`, their values
// decide their type.
void Describe(sqlite3_stmt* st, const Snapshot& snap, std::vector<Column>* columns, std::vector<bool>* by_value) {
  int ncol = sqlite3_column_count(st);
  columns->clear();
  by_value->assign(static_cast<std::size_t>(ncol), true);
  for (int i = 0; i < ncol; ++i) {
    Column c;
    const char* name = sqlite3_column_name(st, i);
    c.name = name ? name : "";
    const char* table = sqlite3_column_table_name(st, i);
    const char* origin = sqlite3_column_origin_name(st, i);
    if (table && origin) {
      if (const TableMeta* t = snap.Find(table)) {
        for (const sql::ColumnInfo& info : t->columns) {
          if (sql::EqualsNoCase(info.name, origin)) {
            c.type = info.type;
            c.nullable = info.nullable;
            (*by_value)[static_cast<std::size_t>(i)] = false;
          }
        }
      }
    }
    // SQL Server gives an expression without an alias no name.
    if ((*by_value)[static_cast<std::size_t>(i)] && !origin) {
      bool plain = !c.name.empty() && !std::isdigit(static_cast<unsigned char>(c.name[0]));
      for (unsigned char ch : c.name)
        if (!(std::isalnum(ch) || ch == '_' || ch == '#' || ch == '@' || ch == '$' || ch >= 0x80)) plain = false;
      if (!plain) c.name.clear();
    }
    columns->push_back(c);
  }
}

StatementOutcome SqliteEngine::Execute(sqlite3* db, const sql::Translation& tr, const ParamMap& params,
                                       const std::atomic<bool>& cancel, const std::string& statement_text,
                                       bool* cancelled) {
  StatementOutcome out;
  switch (tr.kind) {
    case sql::StatementKind::kIgnore:
      return out;
    case sql::StatementKind::kDatatypeInfo: {
      ResultSet rs;
      auto col = [&](const char* name, const char* type) {
        Column c;
        c.name = name;
        c.type = *sql::ParseType(type);
        rs.columns.push_back(c);
      };
      col("TYPE_NAME", "nvarchar(128)");
      col("DATA_TYPE", "smallint");
      col("PRECISION", "int");
      col("LITERAL_PREFIX", "varchar(32)");
      col("LITERAL_SUFFIX", "varchar(32)");
      col("CREATE_PARAMS", "varchar(32)");
      col("NULLABLE", "smallint");
      col("CASE_SENSITIVE", "smallint");
      col("SEARCHABLE", "smallint");
      col("UNSIGNED_ATTRIBUTE", "smallint");
      col("MONEY", "smallint");
      col("AUTO_INCREMENT", "smallint");
      col("LOCAL_TYPE_NAME", "nvarchar(128)");
      col("MINIMUM_SCALE", "smallint");
      col("MAXIMUM_SCALE", "smallint");
      col("SQL_DATA_TYPE", "smallint");
      col("SQL_DATETIME_SUB", "smallint");
      col("NUM_PREC_RADIX", "int");
      col("INTERVAL_PRECISION", "smallint");
      col("USERTYPE", "smallint");
      out.result = std::move(rs);
      out.rows_affected = 0;
      return out;
    }
    case sql::StatementKind::kWaitfor: {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(tr.wait_ms);
      while (std::chrono::steady_clock::now() < deadline) {
        if (cancel.load()) {
          *cancelled = true;
          return out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return out;
    }
    case sql::StatementKind::kCreateTable:
      return CreateTable(db, tr);
    case sql::StatementKind::kDropTable:
      return DropTables(db, tr);
    default:
      break;
  }
  auto snap = Schema();
  // The handle's compiled statement for this text, or one of our own while
  // that one is busy (a statement run from inside another).
  PreparedStatements& prepared = PreparedOf(db);
  PreparedStatements::Entry own;
  PreparedStatements::Entry* entry = prepared.Use(tr.sql);
  if (!entry) entry = &own;
  struct Finish {
    PreparedStatements::Entry* entry;
    bool own;
    ~Finish() {
      if (own) sqlite3_finalize(entry->st);
      else PreparedStatements::Done(entry);
    }
  } finish{entry, entry == &own};
  int rc = SQLITE_OK;
  if (!entry->st) rc = sqlite3_prepare_v3(db, tr.sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &entry->st, nullptr);
  sqlite3_stmt* const st = entry->st;
  std::map<std::string, std::string> assigned = tr.literal_values;  // column → value text, for duplicate key messages
  if (rc != SQLITE_OK || !st) {
    if (rc == SQLITE_INTERRUPT) {
      *cancelled = true;
      return out;
    }
    if (!st && rc == SQLITE_OK) return out;  // nothing but comments
    out.error = MapError(db, rc, sqlite3_errmsg(db), tr, assigned, statement_text);
    return out;
  }
  // Bind parameters, converting where a value meets a typed column.
  int count = sqlite3_bind_parameter_count(st);
  for (int i = 1; i <= count; ++i) {
    const char* raw_name = sqlite3_bind_parameter_name(st, i);
    std::string name = raw_name ? sql::Lower(raw_name) : "";
    const sql::Coercion* co = nullptr;
    for (const sql::Coercion& c : tr.coercions)
      if (c.bind_name == name) co = &c;
    if (co) {
      Cell source;
      std::string from;
      if (co->param.empty()) {
        source = co->literal;
        from = co->literal_unicode ? "nvarchar" : "varchar";
        if (co->literal_number) source = values::NumberLiteral(co->literal, &from);
      } else {
        auto it = params.find(co->param);
        if (it == params.end()) {
          out.error = MakeError(137, "Must declare the scalar variable \"" + co->param + "\".", 15);
          return out;
        }
        source = it->second.value;
        from = it->second.type_name;
      }
      Cell converted;
      if (auto err = values::Convert(source, from, co->target, &converted)) {
        err->severity = SeverityOf(err->number);
        out.error = *err;
        return out;
      }
      if (co->assignment) {
        if (auto err = Truncation(converted, *co)) {
          out.error = *err;
          return out;
        }
      }
      if (co->assignment && !std::holds_alternative<Null>(converted)) {
        std::string shown = values::CellText(converted);
        if (FamilyOf(co->target.name) == Family::kTemporal)
          shown = values::FormatDateTime(std::get<DateTimeValue>(converted), co->target);
        assigned[sql::Lower(co->column)] = shown;
      }
      BindCell(st, i, converted, co->target);
      continue;
    }
    auto it = params.find(name);
    if (it == params.end()) {
      out.error = MakeError(137, "Must declare the scalar variable \"" + std::string(raw_name ? raw_name : "?") + "\".", 15);
      return out;
    }
    BindCell(st, i, it->second.value, it->second.type);
  }
  // Result columns: declared types for table columns, values decide for expressions.
  int ncol = sqlite3_column_count(st);
  if (entry->described_for != snap->generation || entry->columns.size() != static_cast<std::size_t>(ncol)) {
    Describe(st, *snap, &entry->columns, &entry->by_value);
    entry->described_for = snap->generation;
  }
  const std::vector<bool>& by_value = entry->by_value;
  ResultSet rs;
  rs.columns = entry->columns;
  while (true) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      std::vector<Cell> row;
      row.reserve(static_cast<std::size_t>(ncol));
      for (int i = 0; i < ncol; ++i) {
        if (by_value[static_cast<std::size_t>(i)]) {
          SqlType none;
          row.push_back(ReadCell(st, i, none));
        } else {
          row.push_back(ReadCell(st, i, rs.columns[static_cast<std::size_t>(i)].type));
        }
      }
      rs.rows.push_back(std::move(row));
      continue;
    }
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_INTERRUPT || cancel.load()) {
      *cancelled = true;
      return out;
    }
    out.error = MapError(db, rc, sqlite3_errmsg(db), tr, assigned, statement_text);
    return out;
  }
  for (int i = 0; i < ncol; ++i) {
    if (!by_value[static_cast<std::size_t>(i)]) continue;
    SqlType& t = rs.columns[static_cast<std::size_t>(i)].type;
    t = TypeByValues(rs.rows, static_cast<std::size_t>(i));
    bool all_null = true;
    for (const auto& row : rs.rows) all_null = all_null && std::holds_alternative<Null>(row[static_cast<std::size_t>(i)]);
    const char* decl = sqlite3_column_decltype(st, i);
    if (all_null && decl) {
      // No value to go by: the SQLite declaration of a view's column.
      std::string d = sql::Lower(decl);
      if (d.find("char") != std::string::npos || d.find("text") != std::string::npos) {
        t = *sql::ParseType("nvarchar(128)");
        t.collation = sql::kDefaultCollation;
      } else if (d.find("real") != std::string::npos || d.find("floa") != std::string::npos) {
        t = *sql::ParseType("float");
      }
    }
  }
  if (ncol > 0 && tr.kind != sql::StatementKind::kModify) {
    out.rows_affected = static_cast<std::int64_t>(rs.rows.size());
    out.result = std::move(rs);
  } else if (tr.kind == sql::StatementKind::kModify) {
    out.rows_affected = sqlite3_changes64(db);
  }
  if (tr.kind == sql::StatementKind::kOther) {
    std::string err;
    std::string first = sql::Lower(tr.sql.substr(0, tr.sql.find(' ')));
    if (first == "create" || first == "alter" || first == "drop") ReloadSchema(db, &err);
  }
  return out;
}

void SqliteEngine::RunBatch(sqlite3* db, std::uint64_t connection, const std::string& text,
                            const ParamMap& params, const std::atomic<bool>& cancel, Outcome* out) {
  std::shared_ptr<const ParsedBatch> parsed = Parse(text);
  if (const auto& err = parsed->error) {
    StatementOutcome s;
    s.error = MakeError(err->number, err->message, SeverityOf(err->number));
    out->statements.push_back(std::move(s));
    return;
  }
  BatchRun run{db, connection, text, parsed->tokens, params, cancel, out};
  for (const sql::StatementRange& r : parsed->ranges) {
    std::size_t begin = run.tokens[r.begin].begin, end = run.tokens[r.end - 1].end;
    ServerError fault;
    switch (CheckFault(db, connection, text.substr(begin, end - begin), cancel, &fault)) {
      case FaultAction::kCancelled:
        out->cancelled = true;
        return;
      case FaultAction::kDrop:
        out->drop_connection = true;
        return;
      case FaultAction::kDropMidAnswer:
        out->drop_mid_answer = true;  // runs, then half the answer is sent
        break;
      case FaultAction::kError: {
        StatementOutcome s;
        s.error = fault;
        out->statements.push_back(std::move(s));
        return;
      }
      case FaultAction::kRun:
        break;
    }
    if (!RunRange(run, r)) return;
  }
}

std::optional<ServerError> SqliteEngine::Evaluate(BatchRun& run, const std::string& expression, Cell* value) {
  std::string text = "SELECT " + expression;
  std::shared_ptr<const ParsedBatch> parsed = Parse(text);
  if (const auto& err = parsed->error) return MakeError(err->number, err->message, SeverityOf(err->number));
  if (parsed->ranges.size() != 1) return MakeError(102, "Incorrect syntax near '" + expression + "'.", 15);
  std::shared_ptr<const sql::Translation> tr = Translated(text, parsed->tokens, parsed->ranges[0], run.vars);
  if (tr->error) return MakeError(tr->error->number, tr->error->message, SeverityOf(tr->error->number));
  bool cancelled = false;
  StatementOutcome s = Execute(run.db, *tr, run.vars, run.cancel, text, &cancelled);
  if (cancelled) {
    run.out->cancelled = true;
    return MakeError(0, "");
  }
  if (s.error) return s.error;
  *value = s.result && !s.result->rows.empty() ? s.result->rows[0][0] : Cell{Null{}};
  return std::nullopt;
}

std::shared_ptr<const SqliteEngine::ParsedBatch> SqliteEngine::Parse(const std::string& text) {
  if (auto hit = parsed_.Find(text)) return hit;
  auto parsed = std::make_shared<ParsedBatch>();
  parsed->error = sql::Tokenize(text, &parsed->tokens);
  if (!parsed->error) parsed->ranges = sql::SplitBatch(parsed->tokens);
  parsed_.Put(text, parsed);
  return parsed;
}

std::shared_ptr<const sql::Translation> SqliteEngine::Translated(const std::string& text,
                                                                 const std::vector<sql::Token>& tokens,
                                                                 const sql::StatementRange& range,
                                                                 const ParamMap& vars) {
  auto snap = Schema();
  // A translation depends on the statement's tokens, the parameter types
  // and the tables; the key holds all three.
  std::string key = std::to_string(snap->generation);
  for (const auto& [name, p] : vars) {
    key += '\x1f' + name + ' ' + p.type_name + '(' + std::to_string(p.type.max_length) + ',' +
           std::to_string(p.type.precision) + ',' + std::to_string(p.type.scale) + ',' +
           std::to_string(p.type.code_page) + ',' + p.type.collation + ')';
  }
  key += '\x1e';
  if (range.begin < range.end) {
    std::size_t begin = tokens[range.begin].begin, end = tokens[range.end - 1].end;
    key.append(text, begin, end - begin);
  }
  if (auto hit = translations_.Find(key)) return hit;
  auto tr = std::make_shared<const sql::Translation>(sql::Translate(text, tokens, range, *snap, ParamTypes(vars)));
  translations_.Put(key, tr);
  return tr;
}

std::map<std::string, SqlType> SqliteEngine::ParamTypes(const ParamMap& vars) {
  std::map<std::string, SqlType> types;
  for (const auto& [name, p] : vars) {
    SqlType t = p.type;
    t.name = p.type_name;
    types[name] = t;
  }
  return types;
}

bool SqliteEngine::RunRange(BatchRun& run, const sql::StatementRange& r) {
  const std::vector<sql::Token>& tokens = run.tokens;
  auto text_of = [&](const sql::StatementRange& x) {
    std::size_t b = tokens[x.begin].begin, e = tokens[x.end - 1].end;
    return run.text.substr(b, e - b);
  };
  auto fail = [&](const ServerError& e) {
    if (run.out->cancelled) return false;
    StatementOutcome s;
    s.error = e;
    run.out->statements.push_back(std::move(s));
    return false;
  };
  const sql::Token& first = tokens[r.begin];
  // IF condition statement [ELSE statement]
  if (first.Is("if")) {
    sql::IfParts parts;
    if (!sql::SplitIf(tokens, r, &parts) || tokens[parts.body.begin].Is("begin"))
      return fail(MakeError(102, "Incorrect syntax near 'IF'; the stand-in runs IF with one statement "
                                 "and an optional ELSE, without BEGIN ... END.", 15));
    Cell value;
    if (auto err = Evaluate(run, "CASE WHEN " + text_of(parts.condition) + " THEN 1 ELSE 0 END", &value))
      return fail(*err);
    bool yes = std::holds_alternative<std::int64_t>(value) && std::get<std::int64_t>(value) == 1;
    if (yes) return RunRange(run, parts.body);
    if (parts.has_else) return RunRange(run, parts.otherwise);
    return true;
  }
  // DECLARE @x type [= value], ... and SET @x = value: batch variables.
  if (first.Is("declare") && r.end > r.begin + 1 && tokens[r.begin + 1].kind == sql::TokenKind::kParam) {
    std::size_t i = r.begin + 1;
    while (i < r.end) {
      if (tokens[i].kind != sql::TokenKind::kParam) return fail(MakeError(102, "Incorrect syntax near '" + tokens[i].text + "'.", 15));
      std::string name = sql::Lower(tokens[i].value);
      ++i;
      if (i < r.end && tokens[i].Is("as")) ++i;
      std::size_t type_begin = i;
      int depth = 0;
      while (i < r.end && !(depth == 0 && (tokens[i].kind == sql::TokenKind::kComma || tokens[i].IsOp("=")))) {
        if (tokens[i].kind == sql::TokenKind::kLParen) ++depth;
        if (tokens[i].kind == sql::TokenKind::kRParen) --depth;
        ++i;
      }
      if (i == type_begin) return fail(MakeError(102, "Incorrect syntax near '" + name + "'.", 15));
      std::optional<SqlType> type = sql::ParseType(text_of({type_begin, i}));
      if (!type) return fail(MakeError(2715, "Column, parameter, or variable " + name + ": Cannot find data type " + text_of({type_begin, i}) + ".", 16));
      BoundParam var;
      var.type = *type;
      var.type_name = type->name;
      var.value = Null{};
      if (i < r.end && tokens[i].IsOp("=")) {
        std::size_t expr_begin = ++i;
        depth = 0;
        while (i < r.end && !(depth == 0 && tokens[i].kind == sql::TokenKind::kComma)) {
          if (tokens[i].kind == sql::TokenKind::kLParen) ++depth;
          if (tokens[i].kind == sql::TokenKind::kRParen) --depth;
          ++i;
        }
        if (i == expr_begin) return fail(MakeError(102, "Incorrect syntax near '='.", 15));
        Cell value;
        if (auto err = Evaluate(run, text_of({expr_begin, i}), &value)) return fail(*err);
        if (auto err = values::Convert(value, "", var.type, &var.value)) return fail(*err);
      }
      run.vars[name] = var;
      if (i < r.end) ++i;  // the comma
    }
    run.out->statements.push_back(StatementOutcome{});
    return true;
  }
  if (first.Is("set") && r.end > r.begin + 3 && tokens[r.begin + 1].kind == sql::TokenKind::kParam &&
      tokens[r.begin + 2].IsOp("=")) {
    std::string name = sql::Lower(tokens[r.begin + 1].value);
    auto it = run.vars.find(name);
    if (it == run.vars.end())
      return fail(MakeError(137, "Must declare the scalar variable \"" + tokens[r.begin + 1].value + "\".", 15));
    Cell value;
    if (auto err = Evaluate(run, text_of({r.begin + 3, r.end}), &value)) return fail(*err);
    if (auto err = values::Convert(value, "", it->second.type, &it->second.value)) return fail(*err);
    run.out->statements.push_back(StatementOutcome{});
    return true;
  }
  if (applock::Call call; applock::Parse(tokens, r.begin, r.end, &call)) {
    applock::Answer a = applock::Run(applocks_, run.connection, call, run.cancel);
    if (a.cancelled) return run.out->cancelled = true, false;
    if (auto it = run.vars.find(call.status_var); it != run.vars.end()) it->second.value = std::int64_t{a.status};
    run.out->statements.push_back(StatementOutcome{std::nullopt, -1, a.error});
    return true;
  }
  if (TransactionStatement(run, r.begin, r.end)) {
    const auto& last = run.out->statements.back();
    return !last.error;
  }
  std::shared_ptr<const sql::Translation> translated = Translated(run.text, tokens, r, run.vars);
  const sql::Translation& tr = *translated;
  if (tr.error) return fail(MakeError(tr.error->number, tr.error->message, SeverityOf(tr.error->number)));
  switch (tr.kind) {
    case sql::StatementKind::kModify:
    case sql::StatementKind::kOther:
    case sql::StatementKind::kCreateTable:
    case sql::StatementKind::kDropTable:
      if (auto err = StartIfNeeded(run.connection, run.db)) return fail(*err);
      break;
    default:
      break;
  }
  bool cancelled = false;
  StatementOutcome s = Execute(run.db, tr, run.vars, run.cancel, text_of(r), &cancelled);
  if (cancelled) {
    run.out->cancelled = true;
    return false;
  }
  bool stop = s.error && !StatementOnly(s.error->number);
  run.out->statements.push_back(std::move(s));
  return !stop;
}

Outcome SqliteEngine::Batch(std::uint64_t connection, const std::string& text, const std::atomic<bool>& cancel) {
  functions::SetCurrentConnection(connection);
  Outcome out;
  Lease lease(this, &cancel, connection);
  if (!lease.db()) {
    StatementOutcome s;
    s.error = MakeError(4060, "Cannot open database \"" + db_name_ + "\" requested by the login. " + lease.error());
    out.statements.push_back(std::move(s));
    return out;
  }
  WriteJournal(lease.db(), connection, "batch", text, "[]");
  RunBatch(lease.db(), connection, text, {}, cancel, &out);
  EndIfVictim(connection, &out);
  return out;
}

Outcome SqliteEngine::ExecuteSql(std::uint64_t connection, const std::string& statement,
                                 const std::string& declarations, const std::vector<Param>& params,
                                 const std::atomic<bool>& cancel) {
  functions::SetCurrentConnection(connection);
  Outcome out;
  Lease lease(this, &cancel, connection);
  if (!lease.db()) {
    StatementOutcome s;
    s.error = MakeError(4060, "Cannot open database \"" + db_name_ + "\" requested by the login. " + lease.error());
    out.statements.push_back(std::move(s));
    return out;
  }
  std::vector<Declaration> decls;
  std::optional<ServerError> decl_error = ParseDeclarations(declarations, &decls);
  bool already = false;
  {
    std::lock_guard<std::mutex> lock(journal_mu_);
    auto it = journalled_.find(connection);
    if (it != journalled_.end()) {
      already = it->second == statement;
      journalled_.erase(it);
    }
  }
  if (!already)
    WriteJournal(lease.db(), connection, "sp_executesql", statement, ParamsJson(params, decl_error ? nullptr : &decls));
  auto fail = [&](const ServerError& e) {
    StatementOutcome s;
    s.error = e;
    out.statements.push_back(std::move(s));
    return out;
  };
  if (decl_error) return fail(*decl_error);
  // Match values to declarations: by name, or in declaration order.
  ParamMap bound;
  std::size_t positional = 0;
  std::set<std::string> given;
  for (const Param& p : params) {
    const Declaration* d = nullptr;
    if (p.name.empty()) {
      if (positional >= decls.size())
        return fail(MakeError(8144, "Procedure or function sp_executesql has too many arguments specified."));
      d = &decls[positional++];
    } else {
      std::string n = sql::Lower(p.name[0] == '@' ? p.name : "@" + p.name);
      for (const Declaration& x : decls)
        if (x.name == n) d = &x;
      if (!d) {
        if (!decls.empty())
          return fail(MakeError(8145, p.name + " is not a parameter for procedure sp_executesql."));
        // No declaration list: the value's own type is its declaration.
        BoundParam b;
        b.type = p.type;
        b.type_name = p.type.name.empty() ? values::NaturalType(p.value) : p.type.name;
        b.value = p.value;
        bound[n] = b;
        continue;
      }
    }
    BoundParam b;
    b.type = d->type;
    b.type_name = d->type.name;
    std::string from = p.type.name.empty() ? values::NaturalType(p.value) : p.type.name;
    if (auto err = values::Convert(p.value, from, d->type, &b.value)) {
      // A value that does not fit its declaration is reported as such.
      if (err->number == 245 || err->number == 248 || err->number == 244 || err->number == 220 ||
          err->number == 232 || err->number == 8115)
        err = MakeError(8114, "Error converting data type " + from + " to " + d->type.name + ".");
      err->severity = SeverityOf(err->number);
      return fail(*err);
    }
    given.insert(d->name);
    bound[d->name] = b;
  }
  for (const Declaration& d : decls) {
    if (given.count(d.name)) continue;
    if (d.output) {
      BoundParam b;
      b.type = d.type;
      b.type_name = d.type.name;
      b.value = Null{};
      bound[d.name] = b;
      continue;
    }
    return fail(MakeError(8178, "The parameterized query '(" + declarations + ")" + statement.substr(0, 40) +
                                    "' expects the parameter '" + d.name + "', which was not supplied."));
  }
  RunBatch(lease.db(), connection, statement, bound, cancel, &out);
  EndIfVictim(connection, &out);
  return out;
}

void SqliteEngine::Journal(std::uint64_t connection, const std::string& kind, const std::string& statement,
                           const std::vector<Param>& params) {
  Lease lease(this, nullptr, connection);
  if (!lease.db()) return;
  WriteJournal(lease.db(), connection, kind, statement, ParamsJson(params, nullptr));
  if (kind == "sp_prepexec" || kind == "sp_execute") {
    std::lock_guard<std::mutex> lock(journal_mu_);
    journalled_[connection] = statement;
  }
}

std::optional<ServerError> SqliteEngine::BeginTx(std::uint64_t connection, sqlite3* current) {
  TxState* t = nullptr;
  {
    std::lock_guard<std::mutex> lock(tx_mu_);
    t = &tx_[connection];
  }
  if (t->depth > 0) {
    ++t->depth;
    return std::nullopt;
  }
  sqlite3* db = current;
  if (!db) {
    std::string error;
    db = Acquire(&error);
    if (!db) return MakeError(4060, "Cannot open database \"" + db_name_ + "\" requested by the login. " + error);
  }
  t->db = db;
  t->depth = 1;
  t->started = false;
  t->journal.clear();
  t->fault_uses.clear();
  return std::nullopt;
}

std::optional<ServerError> SqliteEngine::StartIfNeeded(std::uint64_t connection, sqlite3* db) {
  TxState* t = StateOf(connection);
  if (!t || t->depth == 0 || t->started || t->db != db) return std::nullopt;
  std::string error;
  // Waits (busy timeout) while another connection's transaction writes.
  if (!Exec(db, "BEGIN IMMEDIATE", &error)) return MakeError(1222, "Lock request time out period exceeded.");
  t->started = true;
  ++open_transactions_;
  return std::nullopt;
}

std::optional<ServerError> SqliteEngine::EndTx(std::uint64_t connection, bool commit, bool release) {
  TxState* t = StateOf(connection);
  if (!t || t->depth == 0) return std::nullopt;
  std::optional<ServerError> failure;
  sqlite3* db = t->db;
  if (t->started) {
    std::string error;
    if (commit && !Exec(db, "COMMIT", &error)) {
      failure = MakeError(3902, "The transaction could not be committed and has been rolled back: " + error);
      commit = false;
    }
    if (!commit) Exec(db, "ROLLBACK");
    t->started = false;
    --open_transactions_;
    if (!commit) {
      // What the rollback took back from the journal and the fault counts.
      for (const TxState::JournalRow& row : t->journal) {
        ControlWrite w;
        w.connection = connection;
        w.row = row;
        WriteControl(db, connection, std::move(w));
      }
      for (std::int64_t id : t->fault_uses) {
        ControlWrite w;
        w.connection = connection;
        w.fault_id = id;
        WriteControl(db, connection, std::move(w));
      }
      ReloadSchema(db, &error);  // tables made inside it are gone
    }
  }
  {
    std::lock_guard<std::mutex> lock(tx_mu_);
    tx_.erase(connection);
  }
  {
    // Writes held up by the transaction.
    std::lock_guard<std::mutex> lock(deferred_mu_);
    FlushDeferred(db);
  }
  if (release) Release(db);
  return failure;
}

std::optional<ServerError> SqliteEngine::OnTransaction(std::uint64_t connection, TransactionEvent event) {
  if (event == TransactionEvent::kDisconnect) applocks_.Drop(connection);
  switch (event) {
    case TransactionEvent::kBegin:
      return BeginTx(connection, nullptr);
    case TransactionEvent::kCommit:
      return EndTx(connection, true, true);
    case TransactionEvent::kRollback:
    case TransactionEvent::kDisconnect:
      return EndTx(connection, false, true);
  }
  return std::nullopt;
}

void SqliteEngine::EndIfVictim(std::uint64_t connection, Outcome* out) {
  if (!PinnedHandle(connection)) return;
  for (const StatementOutcome& s : out->statements) {
    if (s.error && s.error->number == 1205) {
      // The request's lease still holds the handle and gives it back.
      EndTx(connection, false, false);
      out->transaction_changes.push_back(10);
      return;
    }
  }
}

bool SqliteEngine::TransactionStatement(BatchRun& run, std::size_t begin, std::size_t end) {
  const std::vector<sql::Token>& v = run.tokens;
  auto is_tran = [&](std::size_t i) { return i < end && (v[i].Is("tran") || v[i].Is("transaction")); };
  const sql::Token& first = v[begin];
  enum { kNone, kBegin, kCommit, kRollback, kSave } what = kNone;
  if (first.Is("begin") && is_tran(begin + 1)) what = kBegin;
  else if (first.Is("commit") && (end == begin + 1 || is_tran(begin + 1) || v[begin + 1].Is("work"))) what = kCommit;
  else if (first.Is("rollback") && (end == begin + 1 || is_tran(begin + 1) || v[begin + 1].Is("work"))) what = kRollback;
  else if (first.Is("save") && is_tran(begin + 1)) what = kSave;
  if (what == kNone) return false;
  StatementOutcome s;
  TxState* t = StateOf(run.connection);
  const int depth = t ? t->depth : 0;
  switch (what) {
    case kBegin:
      if (auto err = BeginTx(run.connection, run.db)) {
        s.error = err;
      } else if (depth == 0) {
        run.out->transaction_changes.push_back(8);
      }
      break;
    case kCommit:
      if (depth == 0) {
        s.error = MakeError(3902, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.");
      } else if (depth > 1) {
        --t->depth;
      } else {
        s.error = EndTx(run.connection, true, false);
        run.out->transaction_changes.push_back(s.error ? 10 : 9);
      }
      break;
    case kRollback:
      if (depth == 0) {
        s.error = MakeError(3903, "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.");
      } else {
        EndTx(run.connection, false, false);
        run.out->transaction_changes.push_back(10);
      }
      break;
    default:  // a save point: no partial rollback in the stand-in
      break;
  }
  run.out->statements.push_back(std::move(s));
  return true;
}

}  // namespace

std::unique_ptr<Engine> Engine::Open(const std::string& path, const EngineOptions& options, std::string* error) {
  // SQLite's allocation statistics take a process-wide lock on every
  // allocation; nothing here reads them. Only possible before SQLite's first
  // use in the process, and harmless when too late.
  static std::once_flag sqlite_config;
  std::call_once(sqlite_config, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  auto engine = std::make_unique<SqliteEngine>(path);
  std::string err;
  if (!engine->Init(options, &err)) {
    if (error) *error = err;
    return nullptr;
  }
  return engine;
}

}  // namespace standin
