// The database handle: creation from the configuration, node choice, pools,
// statement execution over ODBC as sp_executesql calls, time limits and
// cancellation, the column-list cache, the statement log and code-52 errors.
#include "core/db/database.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/config/reader.h"
#include "core/config/value.h"
#include "core/db/internal/conn_string.h"
#include "core/db/internal/db_metrics.h"
#include "core/db/internal/odbc.h"
#include "core/db/internal/pool.h"
#include "core/db/internal/runner.h"
#include "core/db/internal/timer.h"
#include "core/log/escape.h"
#include "core/log/logger.h"
#include "core/metrics/metrics.h"

namespace itemgate::db {
namespace {

using Clock = std::chrono::steady_clock;
using ColumnsResult = Result<std::shared_ptr<const ColumnList>>;

enum class Kind { kRead, kChange, kInsert };

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "default master 127.0.0.1:1433": the node as the /metrics page and the
// readiness checks name it.
std::string NodeLabel(std::string_view group, const NodeSettings& n) {
  std::string out = fmt::format("{} {} {}", group, n.IsMaster() ? "master" : "slave", n.host);
  if (!n.port.empty()) out += ":" + n.port;
  return out;
}

std::string MillisText(std::int64_t ns) {
  return std::to_string((ns + 999'999) / 1'000'000) + "ms";
}

// The SQL type a parameter is declared as in sp_executesql's list.
std::string Declared(const SqlValue& v, bool offset_supported) {
  const SqlValue::Kind k = v.kind == SqlValue::Kind::kNull ? v.null_kind : v.kind;
  switch (k) {
    case SqlValue::Kind::kInt64: return "bigint";
    case SqlValue::Kind::kDouble: return "float";
    case SqlValue::Kind::kDateTime: return offset_supported ? "datetimeoffset(7)" : "datetime";
    default:
      return v.kind == SqlValue::Kind::kText && odbc::ToUtf16(v.s).size() > 4000
                 ? "nvarchar(max)"
                 : "nvarchar(4000)";
  }
}

odbc::Param ToParam(const SqlValue& v, bool offset_supported) {
  odbc::Param p;
  auto type_of = [](SqlValue::Kind k) {
    switch (k) {
      case SqlValue::Kind::kInt64: return odbc::Param::Type::kBigint;
      case SqlValue::Kind::kDouble: return odbc::Param::Type::kFloat;
      default: return odbc::Param::Type::kNText;
    }
  };
  switch (v.kind) {
    case SqlValue::Kind::kNull:
      p.type = odbc::Param::Type::kNull;
      p.null_type = type_of(v.null_kind);
      break;
    case SqlValue::Kind::kInt64:
      p.type = odbc::Param::Type::kBigint;
      p.i = v.i;
      break;
    case SqlValue::Kind::kDouble:
      p.type = odbc::Param::Type::kFloat;
      p.d = v.d;
      break;
    case SqlValue::Kind::kText:
      p.type = odbc::Param::Type::kNText;
      p.text = odbc::ToUtf16(v.s);
      break;
    case SqlValue::Kind::kDateTime: {
      // The driver cannot send an offset natively; the server converts this
      // text to the declared datetimeoffset(7) (or datetime).
      p.type = odbc::Param::Type::kNText;
      std::string text;
      if (offset_supported) {
        text = v.t.OffsetText();
      } else {
        text = v.t.DateTimeText() + fmt::format(".{:03}", v.t.nanosecond / 1'000'000);
      }
      p.text = odbc::ToUtf16(text);
      break;
    }
  }
  return p;
}

// One statement's outcome before it becomes a Result.
struct Outcome {
  ResultSet rs;
  std::int64_t rows = 0;
  std::string error;  // client's error text; empty on success
  bool connect_failed = false;  // no connection could be made
};

// How long a statement's driver call may go on after it was cancelled at its
// time limit before the request stops waiting for it.
constexpr auto kCancelGrace = std::chrono::milliseconds(300);

std::string DeadlineText(std::int64_t limit_ns) {
  return limit_ns > 0 ? "statement cancelled: time limit of " + MillisText(limit_ns) + " exceeded"
                      : std::string("statement cancelled: the request's deadline passed");
}

std::string LimitText(std::int64_t limit_ns) {
  return limit_ns > 0 ? " (time limit of " + MillisText(limit_ns) + ")" : std::string();
}

// Executes `st` as an sp_executesql call on `stmt` and reads its first
// result's rows, draining every further result. False with `diag` on a
// failure.
bool ExecuteAndRead(odbc::Statement& stmt, bool offset_supported, const Statement& st, Kind kind,
                    Outcome* out, odbc::Diag* diag) {
  std::string decl;
  std::vector<odbc::Param> params;
  params.reserve(st.args.size() + 2);
  for (std::size_t i = 0; i < st.args.size(); ++i) {
    if (i) decl += ",";
    decl += "@p" + std::to_string(i + 1) + " " + Declared(st.args[i], offset_supported);
  }
  odbc::Param text_param;
  text_param.type = odbc::Param::Type::kNText;
  text_param.text = odbc::ToUtf16(st.text);
  params.push_back(std::move(text_param));
  std::u16string call = u"{call sp_executesql(?";
  if (!st.args.empty()) {
    odbc::Param decl_param;
    decl_param.type = odbc::Param::Type::kNText;
    decl_param.text = odbc::ToUtf16(decl);
    params.push_back(std::move(decl_param));
    call += u",?";
    for (const SqlValue& v : st.args) {
      params.push_back(ToParam(v, offset_supported));
      call += u",?";
    }
  }
  call += u")}";

  bool ok = stmt.Execute(call, params, diag);
  if (ok && kind == Kind::kChange) out->rows = stmt.RowCount();
  bool have_rows = false;
  for (int round = 0; ok && round < 10'000; ++round) {
    std::vector<odbc::RawColumn> cols;
    if (!stmt.Columns(&cols, diag)) {
      ok = false;
      break;
    }
    if (!cols.empty()) {
      const bool keep = !have_rows;
      have_rows = true;
      if (keep) {
        for (const auto& c : cols) out->rs.columns.push_back(c.name);
      }
      const int local_offset = DateTime::NowLocal().offset_minutes;
      for (;;) {
        const int f = stmt.Fetch(diag);
        if (f < 0) ok = false;
        if (f <= 0) break;
        if (!keep) continue;
        std::vector<Cell> row(cols.size());
        for (std::size_t c = 0; c < cols.size() && ok; ++c) {
          const int col = static_cast<int>(c + 1);
          Cell& cell = row[c];
          bool is_null = false;
          switch (odbc::ClassOf(cols[c].sql_type)) {
            case odbc::kTypeInt:
              ok = stmt.GetInt(col, &cell.i, &is_null, diag);
              cell.kind = Cell::Kind::kInt;
              break;
            case odbc::kTypeExact:
              ok = stmt.GetAscii(col, &cell.text, &is_null, diag);
              cell.kind = Cell::Kind::kDecimal;
              break;
            case odbc::kTypeFloat:
              ok = stmt.GetDouble(col, &cell.d, &is_null, diag);
              cell.kind = Cell::Kind::kFloat;
              break;
            case odbc::kTypeDate:
            case odbc::kTypeTimestamp: {
              odbc::Statement::Timestamp ts{};
              ok = stmt.GetTimestamp(col, &ts, &is_null, diag);
              cell.kind = odbc::ClassOf(cols[c].sql_type) == odbc::kTypeDate
                              ? Cell::Kind::kDate
                              : Cell::Kind::kDateTime;
              cell.time = DateTime{ts.year,   ts.month,  ts.day,
                                   ts.hour,   ts.minute, ts.second,
                                   static_cast<int>(ts.nanosecond), local_offset};
              break;
            }
            case odbc::kTypeTime:
            case odbc::kTypeOffset: {
              std::string text;
              ok = stmt.GetText(col, &text, &is_null, diag);
              const bool offset = odbc::ClassOf(cols[c].sql_type) == odbc::kTypeOffset;
              cell.kind = offset ? Cell::Kind::kDateTimeOffset : Cell::Kind::kTime;
              auto t = ParseSqlDateTime(text, local_offset);
              if (t) {
                cell.time = *t;
              } else {
                is_null = true;  // unreadable: the empty value
              }
              break;
            }
            case odbc::kTypeBinary:
              cell.kind = Cell::Kind::kBinary;
              break;
            case odbc::kTypeText:
              ok = stmt.GetText(col, &cell.text, &is_null, diag);
              cell.kind = Cell::Kind::kText;
              break;
          }
          if (is_null) cell = Cell();
        }
        if (!ok) break;
        out->rs.rows.push_back(std::move(row));
      }
    }
    if (!ok) break;
    const int more = stmt.MoreResults(diag);
    if (more < 0) ok = false;
    if (more <= 0) break;
  }
  return ok;
}

// The driver work of one statement: making the connection when the lease
// has none yet, executing and reading. Shared by the request and the thread
// that runs it, which outlives the request when the driver does not come
// back from a cancel in time; it then closes the connection itself.
struct DriverCall {
  std::shared_ptr<internal::Pool> pool;
  internal::Pool::Lease lease;
  Statement st;
  Kind kind = Kind::kRead;
  std::optional<Clock::time_point> deadline;
  std::int64_t limit_ns = 0;
  // A transaction's statement: the first one turns autocommit off, and a
  // connection still usable afterwards stays with the transaction instead of
  // going back to the pool.
  bool begin_tx = false;
  bool keep_lease = false;
  bool kept = false;  // the lease is still here, for the transaction

  // Set by the deadline timer and by the request's cancellation.
  std::atomic<bool> timed_out{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> connecting{false};

  // The outcome; read by the request once `done`.
  Outcome out;
  bool connect_failed = false;
  internal::AcquireError connect_error;

  std::mutex mu;
  std::condition_variable cv;
  odbc::Statement* running = nullptr;  // guarded by mu
  bool done = false;                   // guarded by mu
  bool abandoned = false;              // guarded by mu

  void CancelStatement() {
    std::lock_guard lock(mu);
    if (running) running->Cancel();
  }

  void Run() {
    if (!lease.conn) {
      connecting = true;
      const bool connected = pool->Connect(lease, deadline, &connect_error);
      connecting = false;
      if (!connected) {
        connect_failed = true;
        Finish();
        return;
      }
    }
    bool reusable = true;
    bool lost = false;
    if (begin_tx && !timed_out && !cancelled) {
      odbc::Diag diag;
      if (!lease.conn->SetAutocommit(false, &diag)) {
        out.error = diag.FromServer() ? "mssql: " + diag.Message() : diag.Message();
        pool->Release(std::move(lease), false);
        if (diag.ConnectionLevel()) pool->CloseIdle();
        Finish();
        return;
      }
    }
    {
      odbc::Statement stmt(*lease.conn);
      if (!stmt.ok()) {
        out.error = "cannot allocate a statement";
        reusable = false;
      } else if (timed_out || cancelled) {
        // The time ran out while connecting: nothing was sent, the
        // connection is fine.
        out.error = cancelled ? "statement cancelled: the request was cancelled"
                              : DeadlineText(limit_ns);
      } else {
        if (limit_ns > 0) {
          // The driver's own whole-second limit backs up the exact timer.
          stmt.SetQueryTimeout(static_cast<int>(limit_ns / 1'000'000'000 + 2));
        }
        {
          std::lock_guard lock(mu);
          running = &stmt;
        }
        const bool offset_supported = lease.conn->ServerMajorVersion() == 0 ||
                                      lease.conn->ServerMajorVersion() >= 10;
        odbc::Diag diag;
        bool ok = false;
        if (!cancelled && !timed_out) {
          ok = ExecuteAndRead(stmt, offset_supported, st, kind, &out, &diag);
        }
        {
          std::lock_guard lock(mu);
          running = nullptr;
        }
        if (!ok) {
          if (timed_out) {
            out.error = DeadlineText(limit_ns);
            reusable = false;
          } else if (cancelled) {
            out.error = "statement cancelled: the request was cancelled";
            reusable = false;
          } else if (diag.ConnectionLevel() || lease.conn->Dead()) {
            // The link is gone: this connection is discarded, and the idle
            // ones of the pool, most likely cut off by the same event, are
            // closed too, so the next statement connects afresh.
            out.error = "connection to the server lost: " + diag.Message();
            reusable = false;
            lost = true;
          } else {
            out.error = diag.FromServer() ? "mssql: " + diag.Message() : diag.Message();
          }
        }
      }
    }
    {
      std::lock_guard lock(mu);
      if (abandoned) reusable = false;
    }
    if (keep_lease && reusable) {
      kept = true;
    } else {
      pool->Release(std::move(lease), reusable);
    }
    if (lost) pool->CloseIdle();
    Finish();
  }

  void Finish() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
};

}  // namespace

struct Tx::State {
  Database::Impl* impl = nullptr;
  std::size_t node = 0;                        // a master node
  std::optional<internal::Pool::Lease> lease;  // from the first statement on
  std::string broken;  // why no statement can run any more; empty while usable
  bool begun = false;  // autocommit is off on the lease
  // The next statement runs on the connection outside the transaction (the
  // application lock's): it begins none, and has this time limit.
  bool outside = false;
  std::int64_t outside_limit_ns = 0;
  std::string lock;  // the application lock the connection holds; empty: none
};

struct Database::Impl {
  std::string group;
  std::vector<NodeSettings> nodes;
  NodeSettings node;  // chosen at creation
  std::unique_ptr<log::Logger> logger;
  std::atomic<bool> debug{false};
  std::atomic<bool> dry_run{false};

  std::mutex mu;  // guards pools
  std::map<std::size_t, std::shared_ptr<internal::Pool>> pools;

  std::mutex cols_mu;  // guards cols
  std::map<std::string, std::shared_future<ColumnsResult>> cols;

  std::size_t ChooseNode(Kind kind) const {
    std::vector<const NodeSettings*> set;
    std::vector<std::size_t> index;
    if (kind == Kind::kRead) {
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!nodes[i].IsMaster()) {
          set.push_back(&nodes[i]);
          index.push_back(i);
        }
      }
    }
    if (set.empty()) {
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].IsMaster()) {
          set.push_back(&nodes[i]);
          index.push_back(i);
        }
      }
    }
    return index[PickByWeight(set)];
  }

  internal::Pool& PoolOf(std::size_t i) {
    std::lock_guard lock(mu);
    auto& p = pools[i];
    if (!p) {
      const NodeSettings& n = nodes[i];
      internal::PoolLimits limits;
      limits.max_idle = static_cast<int>(std::min<std::int64_t>(n.max_idle <= 0 ? 10 : n.max_idle, 1 << 20));
      limits.max_open = static_cast<int>(std::min<std::int64_t>(n.max_open <= 0 ? 0 : n.max_open, 1 << 20));
      limits.max_life = std::chrono::nanoseconds(n.max_life_ns <= 0 ? 30'000'000'000LL : n.max_life_ns);
      p = std::make_shared<internal::Pool>(internal::OdbcConnectionString(ConnectionItems(n)),
                                           limits, NodeLabel(group, n));
    }
    return *p;
  }

  // Runs one statement; with `tx` on the transaction's connection.
  Result<Outcome> Run(Ctx& ctx, const Statement& st, Kind kind, Tx::State* tx = nullptr);
  Outcome Send(Ctx& ctx, internal::Pool& pool, const Statement& st, Kind kind,
               std::int64_t limit_ns, Error* pool_error, const NodeSettings& used,
               Tx::State* tx);
  // With `not_sent` (dry run) the line is written even without debug, and
  // marked so.
  void Log(Ctx& ctx, const Statement& st, Clock::time_point start, std::int64_t rows,
           const std::string& error, bool not_sent = false);
};

Outcome Database::Impl::Send(Ctx& ctx, internal::Pool& pool, const Statement& st, Kind kind,
                             std::int64_t limit_ns, Error* pool_error,
                             const NodeSettings& used, Tx::State* tx) {
  Outcome out;
  // The limit counts from when the request began waiting for this statement
  // (queued for a worker or for the write lock), at the latest from now.
  const auto now = Clock::now();
  Clock::time_point start = now;
  if (auto since = ctx.WaitingSince()) {
    if (*since < now) start = *since;
    ctx.SetWaitingSince(std::nullopt);
  }
  std::optional<Clock::time_point> deadline;
  if (limit_ns > 0) deadline = start + std::chrono::nanoseconds(limit_ns);
  if (auto d = ctx.Deadline(); d && (!deadline || *d < *deadline)) deadline = d;
  const std::string limit_text = LimitText(limit_ns);
  if (ctx.Cancelled()) {
    out.error = "statement cancelled: the request was cancelled";
    return out;
  }
  if (deadline && *deadline <= now) {
    out.error = DeadlineText(limit_ns);
    return out;
  }
  if (tx && !tx->broken.empty()) {
    out.error = tx->broken;
    return out;
  }

  auto connect_failed = [&](const internal::AcquireError& aerr) {
    switch (aerr.kind) {
      case internal::AcquireError::Kind::kCancelled:
        out.error = "statement cancelled: the request was cancelled";
        break;
      case internal::AcquireError::Kind::kTimeout:
        out.error = "timed out waiting for a free connection" + limit_text;
        break;
      case internal::AcquireError::Kind::kDriverManager:
        *pool_error = Error::WithCode(
            codes::kDbOperationError,
            "cannot open the connection pool of data source " +
                internal::DataSourceName(ConnectionItems(used)) + ": " + aerr.diag.Message());
        break;
      case internal::AcquireError::Kind::kConnect:
        out.connect_failed = true;
        out.error = aerr.diag.FromServer() ? "mssql: " + aerr.diag.Message() : aerr.diag.Message();
        break;
    }
  };

  // With a time limit the driver work runs on a runner thread, so that the
  // request can be answered even when the driver does not come back.
  // A transaction keeps the connection its first statement took.
  std::optional<internal::Pool::Lease> lease;
  const bool begin_tx = tx && !tx->begun && !tx->outside;
  if (tx && tx->lease) {
    lease = std::move(tx->lease);
    tx->lease.reset();
  } else {
    internal::AcquireError aerr;
    lease = deadline ? pool.Reserve(ctx, deadline, &aerr) : pool.Acquire(ctx, deadline, &aerr);
    if (!lease) {
      connect_failed(aerr);
      return out;
    }
  }

  auto call = std::make_shared<DriverCall>();
  call->pool = pool.shared_from_this();
  call->lease = std::move(*lease);
  call->st = st;
  call->kind = kind;
  call->deadline = deadline;
  call->limit_ns = limit_ns;
  call->begin_tx = begin_tx;
  call->keep_lease = tx != nullptr;
  const std::uint64_t cancel_id = ctx.OnCancel([call] {
    call->cancelled = true;
    call->CancelStatement();
  });
  std::uint64_t timer_id = 0;
  if (deadline) {
    timer_id = internal::Timer::Get().At(*deadline, [call] {
      call->timed_out = true;
      call->CancelStatement();
    });
  }
  bool finished = true;
  if (deadline && internal::Runner::Get().Post([call] { call->Run(); })) {
    std::unique_lock lock(call->mu);
    call->cv.wait_until(lock, *deadline + kCancelGrace, [&] { return call->done; });
    if (!call->done) {
      // Cancelled at the deadline and still not back: the connection is left
      // to the runner thread, which closes it once the driver returns.
      call->abandoned = true;
      finished = false;
    }
  } else {
    call->Run();
  }
  if (timer_id) internal::Timer::Get().Remove(timer_id);
  ctx.RemoveOnCancel(cancel_id);
  if (!finished) {
    out.error = call->connecting ? "timed out connecting to the server" + limit_text
                                 : DeadlineText(limit_ns);
    out.connect_failed = call->connecting;
    // The connection was left to the runner thread: the transaction cannot
    // go on, and the server rolls back what it wrote once it is closed.
    if (tx) tx->broken = out.error;
    return out;
  }
  if (call->connect_failed) {
    connect_failed(call->connect_error);
    return out;
  }
  if (tx) {
    if (call->kept) {
      tx->lease = std::move(call->lease);
      if (begin_tx) tx->begun = true;
    } else {
      // The transaction cannot go on on a link in an unknown state: the
      // connection was closed, and the server rolls back what it wrote.
      tx->broken = call->out.error.empty() ? "connection closed" : call->out.error;
    }
  }
  return std::move(call->out);
}

void Database::Impl::Log(Ctx& ctx, const Statement& st, Clock::time_point start,
                         std::int64_t rows, const std::string& error, bool not_sent) {
  if ((!debug && !not_sent) || !logger) return;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  std::string line = fmt::format("[{:3d} ms] [{}] [{}] [rows:{:<3d}] {}{}", ms, group, node.name,
                                 rows, not_sent ? "[dry run] " : "",
                                 StatementForLog(st.text, st.args));
  if (error.empty()) {
    logger->Debug(&ctx, line);
  } else {
    // A server message may quote a value.
    logger->Error(&ctx, line + "\nError: " + log::SafeText(error));
  }
}

Result<Outcome> Database::Impl::Run(Ctx& ctx, const Statement& st, Kind kind,
                                    Tx::State* tx) {
  const std::size_t index = tx ? tx->node : ChooseNode(kind);
  const NodeSettings& used = nodes[index];
  if (used.debug) debug = true;
  if (used.dry_run) dry_run = true;
  const auto start = Clock::now();
  if (kind != Kind::kRead && dry_run) {
    Log(ctx, st, start, 0, "", /*not_sent=*/true);
    return Outcome{};
  }
  internal::Pool& pool = PoolOf(index);
  const std::int64_t limit_ns =
      tx && tx->outside ? tx->outside_limit_ns
      : kind == Kind::kChange ? node.exec_timeout_ns : node.query_timeout_ns;
  Error pool_error;
  Outcome out = Send(ctx, pool, st, kind, limit_ns, &pool_error, used, tx);
  if (metrics::Enabled()) {
    internal::CountStatement(
        kind == Kind::kRead ? internal::StatementKind::kRead : internal::StatementKind::kChange,
        pool_error ? internal::StatementOutcome::kConnection
                   : internal::OutcomeOf(out.error, out.connect_failed),
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  }
  if (pool_error) {
    Log(ctx, st, start, 0, pool_error.FullText());
    return pool_error;
  }
  const std::int64_t logged_rows =
      kind == Kind::kRead ? static_cast<std::int64_t>(out.rs.rows.size())
                          : (kind == Kind::kInsert ? 0 : std::max<std::int64_t>(out.rows, 0));
  Log(ctx, st, start, logged_rows, out.error);
  if (!out.error.empty()) {
    return Error::WrapCode(Error::New(out.error), codes::kDbOperationError,
                           StatementWithValues(st.text, st.args));
  }
  return out;
}

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::~Database() = default;

Result<std::unique_ptr<Database>> Database::Open(const SectionInput& input,
                                                 std::string_view group) {
  auto nodes = ReadGroup(input, group);
  if (!nodes) return nodes.error();
  std::vector<const NodeSettings*> masters;
  for (const NodeSettings& n : *nodes) {
    if (n.IsMaster()) masters.push_back(&n);
  }
  if (masters.empty()) {
    return Error::WithCode(codes::kInvalidConfiguration,
                           "at least one master node configuration's need to make sense");
  }
  const NodeSettings& chosen = *masters[PickByWeight(masters)];
  if (Lower(chosen.type) != "mssql") {
    return Error::WithCode(codes::kInvalidConfiguration,
                           "cannot find database driver for configured type \"" + chosen.type +
                               "\": no database driver exists for it");
  }
  auto impl = std::make_unique<Impl>();
  impl->group = std::string(group);
  impl->node = chosen;
  impl->nodes = std::move(*nodes);
  impl->logger = std::make_unique<log::Logger>();
  if (input.section) {
    const config::Value* map = input.section->Find("logger");
    if (!map || !map->IsMap() || map->map().empty()) map = input.section.get();
    if (map->IsMap() && !map->map().empty()) {
      if (Error e = impl->logger->SetConfigWithMap(*map)) return e;
    }
  }
  return std::unique_ptr<Database>(new Database(std::move(impl)));
}

namespace {

Result<SectionInput> ReadDefaultSection() {
  SectionInput in;
  config::Reader& reader = config::Default();
  if (!reader.Available()) {
    in.file_missing = true;
    auto data = reader.Data();
    in.search_error = data ? std::string() : data.error().FullText();
    return in;
  }
  auto data = reader.Data();
  if (!data) return data.error();  // a file that cannot be parsed
  if (!*data) return in;
  std::shared_ptr<const config::Value> tree = *data;
  const config::Value* section = tree->FindKey("database");
  if (section) {
    for (const auto& [key, value] : tree->map()) {
      if (&value == section) in.name = key;
    }
    in.section = std::shared_ptr<const config::Value>(tree, section);
  }
  return in;
}

struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Database>, std::less<>> handles;
  SectionLoader loader;
};

Registry& Handles() {
  static Registry* r = new Registry();  // lives to the end of the process
  return *r;
}

}  // namespace

Result<Database*> Database::Instance(std::string_view group) {
  Registry& r = Handles();
  std::lock_guard lock(r.mu);
  if (auto it = r.handles.find(group); it != r.handles.end()) return it->second.get();
  auto input = r.loader ? r.loader() : ReadDefaultSection();
  if (!input) return input.error();
  auto db = Open(*input, group);
  if (!db) return db.error();
  Database* raw = db->get();
  r.handles.emplace(std::string(group), std::move(*db));
  return raw;
}

void SetSectionLoader(SectionLoader loader) {
  Registry& r = Handles();
  std::lock_guard lock(r.mu);
  r.loader = std::move(loader);
}

void ResetForTesting() {
  Registry& r = Handles();
  std::lock_guard lock(r.mu);
  r.handles.clear();
}

Model Database::NewModel(Ctx& ctx, std::string_view table) {
  return Model(this, Error(), impl_->node.prefix + std::string(table), ctx);
}

Result<ResultSet> Database::Query(Ctx& ctx, const Statement& st) {
  auto out = impl_->Run(ctx, st, Kind::kRead);
  if (!out) return out.error();
  return std::move(out->rs);
}

Result<std::int64_t> Database::Exec(Ctx& ctx, const Statement& st) {
  auto out = impl_->Run(ctx, st, Kind::kChange);
  if (!out) return out.error();
  return out->rows;
}

Error Database::ExecQuery(Ctx& ctx, const Statement& st) {
  return impl_->Run(ctx, st, Kind::kInsert).error();
}

Result<std::shared_ptr<const ColumnList>> Database::Columns(
    Ctx& ctx, std::string_view table, Tx* tx) {
  const std::string key(table);
  std::promise<ColumnsResult> promise;
  {
    std::unique_lock lock(impl_->cols_mu);
    auto it = impl_->cols.find(key);
    if (it != impl_->cols.end()) {
      // Wait, outside the lock, for the list or for the one catalogue query
      // in flight.
      std::shared_future<ColumnsResult> f = it->second;
      lock.unlock();
      return f.get();
    }
    impl_->cols.emplace(key, promise.get_future().share());
  }
  const Statement catalogue{CatalogueQuery(table), {}};
  auto rs = tx ? tx->Query(ctx, catalogue) : Query(ctx, catalogue);
  internal::CountColumnListLoad(table, rs.ok());
  if (!rs) {
    {
      std::lock_guard lock(impl_->cols_mu);
      impl_->cols.erase(key);  // nothing kept: the next use asks again
    }
    promise.set_value(rs.error());
    return rs.error();
  }
  auto list = std::make_shared<ColumnList>();
  for (const auto& row : rs->rows) {
    if (row.size() < 5) continue;
    auto num = [](const Cell& c) { return static_cast<int>(std::get<std::int64_t>(ConvertCell(c, FieldType::kInt64))); };
    list->columns.push_back(
        TableColumn{row[0].text, TypeName(row[1].text, num(row[2]), num(row[3]), num(row[4]))});
  }
  std::shared_ptr<const ColumnList> result = list;
  promise.set_value(result);
  return result;
}

std::unique_ptr<Tx> Database::Begin() {
  auto state = std::make_unique<Tx::State>();
  state->impl = impl_.get();
  state->node = impl_->ChooseNode(Kind::kChange);
  return std::unique_ptr<Tx>(new Tx(this, std::move(state)));
}

Tx::Tx(Database* db, std::unique_ptr<State> state)
    : db_(db), state_(std::move(state)) {}

Tx::~Tx() { Rollback(); }

Result<ResultSet> Tx::Query(Ctx& ctx, const Statement& st) {
  auto out = state_->impl->Run(ctx, st, Kind::kRead, state_.get());
  if (!out) return out.error();
  return std::move(out->rs);
}

Result<std::int64_t> Tx::Exec(Ctx& ctx, const Statement& st) {
  auto out = state_->impl->Run(ctx, st, Kind::kChange, state_.get());
  if (!out) return out.error();
  return out->rows;
}

Error Tx::ExecQuery(Ctx& ctx, const Statement& st) {
  return state_->impl->Run(ctx, st, Kind::kInsert, state_.get()).error();
}

Error Tx::Commit() {
  State& s = *state_;
  if (!s.lease) {
    // Nothing was sent (dry run, or no statement), or the link was lost.
    s.begun = false;
    s.lock.clear();
    if (s.broken.empty()) return Error();
    Error e = Error::WrapCode(Error::New(s.broken), codes::kDbOperationError,
                              "COMMIT TRANSACTION");
    s.broken.clear();
    return e;
  }
  internal::Pool& pool = s.impl->PoolOf(s.node);
  odbc::Diag diag;
  bool committed = true;
  bool reusable = true;
  if (s.begun) {
    committed = s.lease->conn->EndTransaction(true, &diag);
    odbc::Diag ignored;
    reusable = committed && s.lease->conn->SetAutocommit(true, &ignored);
    s.begun = false;
  }
  GiveBack(reusable);
  if (committed) return Error();
  // The server rolls back what it cannot commit (the connection, in an
  // unknown state, was closed above).
  if (diag.ConnectionLevel()) pool.CloseIdle();
  const std::string text =
      diag.FromServer() ? "mssql: " + diag.Message()
      : diag.ConnectionLevel()
          ? "connection to the server lost: " + diag.Message()
          : diag.Message();
  return Error::WrapCode(Error::New(text), codes::kDbOperationError,
                         "COMMIT TRANSACTION");
}

void Tx::Rollback() {
  State& s = *state_;
  s.broken.clear();
  if (!s.lease) {
    s.begun = false;
    s.lock.clear();
    return;
  }
  internal::Pool& pool = s.impl->PoolOf(s.node);
  odbc::Diag diag;
  bool reusable = true;
  if (s.begun) {
    reusable = s.lease->conn->EndTransaction(false, &diag);
    reusable = reusable && s.lease->conn->SetAutocommit(true, &diag);
    s.begun = false;
  }
  // A connection that could not roll back is closed: the server then rolls
  // back itself.
  GiveBack(reusable);
  if (!reusable && diag.ConnectionLevel()) pool.CloseIdle();
}

namespace {

// "N'…'" with quotes doubled.
std::string NText(std::string_view s) {
  std::string out = "N'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += c;
  }
  return out + "'";
}

// The status a lock procedure returned: the first cell of its answer.
std::optional<std::int64_t> StatusOf(const ResultSet& rs) {
  if (rs.rows.empty() || rs.rows[0].empty()) return std::nullopt;
  const Cell& c = rs.rows[0][0];
  if (c.kind != Cell::Kind::kInt) return std::nullopt;
  return c.i;
}

std::string LockStatusText(std::int64_t status) {
  const char* why = status == -1   ? "the lock request timed out"
                    : status == -2 ? "the lock request was cancelled"
                    : status == -3 ? "the lock request was chosen as a deadlock victim"
                                   : "the call was refused";
  return "sp_getapplock returned " + std::to_string(status) + ": " + why;
}

}  // namespace

Error Tx::LockSession(Ctx& ctx, std::string_view resource) {
  State& s = *state_;
  const std::int64_t exec_ns = s.impl->node.exec_timeout_ns;
  // The server takes an int of milliseconds.
  const std::int64_t timeout_ms =
      exec_ns > 0 ? std::min<std::int64_t>((exec_ns + 999'999) / 1'000'000, 2'147'483'647)
                  : 15'000;
  const Statement st{"DECLARE @r int; EXEC @r = sp_getapplock @Resource = " + NText(resource) +
                         ", @LockMode = 'Exclusive', @LockOwner = 'Session', @LockTimeout = " +
                         std::to_string(timeout_ms) + "; SELECT @r",
                     {}};
  // The server answers a lock it cannot grant in time itself; the client's
  // limit is only a back-up.
  s.outside = true;
  s.outside_limit_ns = (timeout_ms + 2'000) * 1'000'000;
  auto out = s.impl->Run(ctx, st, Kind::kRead, &s);
  s.outside = false;
  if (!out) return out.error();
  const std::optional<std::int64_t> status = StatusOf(out->rs);
  if (status && *status >= 0) {
    s.lock = std::string(resource);
    return Error();
  }
  return Error::WrapCode(
      Error::New(status ? LockStatusText(*status) : std::string("sp_getapplock returned no status")),
      codes::kDbOperationError, StatementWithValues(st.text, st.args));
}

void Tx::GiveBack(bool reusable) {
  State& s = *state_;
  if (!s.lock.empty()) {
    const std::string resource = std::move(s.lock);
    s.lock.clear();
    if (reusable && s.lease) {
      // On a context of its own: the release goes out even when the request
      // was cancelled or is past its deadline.
      Ctx ctx;
      const Statement st{"DECLARE @r int; EXEC @r = sp_releaseapplock @Resource = " +
                             NText(resource) + ", @LockOwner = 'Session'; SELECT @r",
                         {}};
      s.outside = true;
      s.outside_limit_ns = s.impl->node.query_timeout_ns;
      auto out = s.impl->Run(ctx, st, Kind::kRead, &s);
      s.outside = false;
      s.broken.clear();
      const std::optional<std::int64_t> status = out ? StatusOf(out->rs) : std::nullopt;
      if (!status || *status < 0) reusable = false;
    }
  }
  if (!s.lease) return;
  s.impl->PoolOf(s.node).Release(std::move(*s.lease), reusable);
  s.lease.reset();
}

const std::string& Database::group() const { return impl_->group; }
const NodeSettings& Database::node() const { return impl_->node; }

std::vector<NodeProbe> Database::ProbeNodes(std::chrono::nanoseconds timeout) {
  static const Statement kProbe{"SELECT 1", {}};
  std::vector<NodeProbe> out;
  for (std::size_t i = 0; i < impl_->nodes.size(); ++i) {
    const NodeSettings& n = impl_->nodes[i];
    NodeProbe p;
    p.name = "database " + NodeLabel(impl_->group, n);
    Ctx ctx;
    Error pool_error;
    const auto start = Clock::now();
    Outcome o = impl_->Send(ctx, impl_->PoolOf(i), kProbe, Kind::kRead, timeout.count(),
                            &pool_error, n, nullptr);
    p.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (pool_error) {
      p.error = pool_error.FullText();
    } else if (!o.error.empty()) {
      // The text a catalogue request would show for the same failure.
      p.error = Error::WrapCode(Error::New(o.error), codes::kDbOperationError, kProbe.text)
                    .FullText();
    }
    p.up = p.error.empty();
    out.push_back(std::move(p));
  }
  return out;
}

Result<bool> SectionPresent() {
  Registry& r = Handles();
  std::lock_guard lock(r.mu);
  auto input = r.loader ? r.loader() : ReadDefaultSection();
  if (!input) return input.error();
  return input->section != nullptr;
}

}  // namespace itemgate::db
