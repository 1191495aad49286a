// The database handle: creation from the configuration, node choice, pools,
// statement execution over ODBC as sp_executesql calls, time limits and
// cancellation, the column-list cache, the statement log and code-52 errors.
#include "core/db/database.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include "core/base/ascii.h"
#include "core/config/value.h"
#include "core/db/internal/call.h"
#include "core/db/internal/conn_string.h"
#include "core/db/internal/db_metrics.h"
#include "core/db/internal/odbc.h"
#include "core/db/internal/pool.h"
#include "core/db/internal/reader.h"
#include "core/db/internal/runner.h"
#include "core/log/escape.h"
#include "core/log/logger.h"
#include "core/metrics/metrics.h"

namespace itemgate::db {
namespace {

using Clock = std::chrono::steady_clock;
using ColumnsResult = Result<std::shared_ptr<const ColumnList>>;
using internal::StatementOutcome;

enum class Kind { kRead, kChange, kInsert };

// "default master 127.0.0.1:1433": the node as the /metrics page and the
// readiness checks name it.
std::string NodeLabel(std::string_view group, const NodeSettings& n) {
  std::string out =
      fmt::format("{} {} {}", group, n.IsMaster() ? "master" : "slave", n.host);
  if (!n.port.empty()) out += ":" + n.port;
  return out;
}

std::string MillisText(std::int64_t ns) {
  return std::to_string((ns + 999'999) / 1'000'000) + "ms";
}

// What a statement gave: the rows of a read, the changed rows of a change.
struct Outcome {
  ResultSet rs;
  std::int64_t rows = 0;
};

// Why a statement failed: the client's error text and what kind of failure
// it is; or, for a failure that is not the statement's (the driver manager
// refused the pool), the error to answer as it is.
struct Failure {
  StatementOutcome outcome = StatementOutcome::kError;
  std::string text;
  std::int64_t rows =
      0;  // for the statement log: rows read or changed before it
  Error whole;
};

using SendResult = internal::Expected<Outcome, Failure>;

internal::Unexpected<Failure> Fail(StatementOutcome outcome, std::string text,
                                   std::int64_t rows = 0) {
  return internal::Unexpected(Failure{outcome, std::move(text), rows, Error()});
}

// How long a statement's driver call may go on after it was cancelled at its
// time limit before the request stops waiting for it.
constexpr auto kCancelGrace = std::chrono::milliseconds(300);

constexpr std::string_view kCancelledText =
    "statement cancelled: the request was cancelled";

std::string DeadlineText(std::int64_t limit_ns) {
  return limit_ns > 0
             ? "statement cancelled: time limit of " + MillisText(limit_ns) +
                   " exceeded"
             : std::string(
                   "statement cancelled: the request's deadline passed");
}

std::string LimitText(std::int64_t limit_ns) {
  return limit_ns > 0 ? " (time limit of " + MillisText(limit_ns) + ")"
                      : std::string();
}

// The client's text of a failed driver call.
std::string DriverText(const odbc::Diag& d) {
  return d.FromServer() ? "mssql: " + d.Message() : d.Message();
}

bool OffsetSupported(const odbc::Connection& conn) {
  return conn.ServerMajorVersion() == 0 || conn.ServerMajorVersion() >= 10;
}

// The driver work of one statement: making the connection when the lease
// has none yet, executing and reading. Shared by the request and, with a
// time limit, the runner thread that runs it, which outlives the request
// when the driver does not come back from a cancel in time; it then closes
// the connection itself.
struct DriverCall : internal::Runner::Job {
  std::shared_ptr<internal::Pool> pool;
  internal::Pool::Lease lease;
  // The call, made by the request; or, when the connection is still to be
  // made, the statement it is made from once connected.
  internal::Call call;
  std::optional<Statement> pending;
  Kind kind = Kind::kRead;
  std::optional<Clock::time_point> deadline;
  std::int64_t limit_ns = 0;
  // A transaction's statement: the first one turns autocommit off, and a
  // connection still usable afterwards stays with the transaction instead of
  // going back to the pool.
  bool begin_tx = false;
  bool keep_lease = false;
  bool kept = false;  // the lease is still here, for the transaction

  // Set at the time limit and by the request's cancellation.
  std::atomic<bool> timed_out{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> connecting{false};

  // The outcome; read by the request once `done`. `error` is the client's
  // error text, empty on success, and `outcome` says what kind it is.
  Outcome out;
  std::string error;
  StatementOutcome outcome = StatementOutcome::kOk;
  std::optional<internal::AcquireError> connect_error;  // from Pool::Connect

  std::mutex mu;
  std::condition_variable cv;
  odbc::Statement* running = nullptr;  // guarded by mu
  bool done = false;                   // guarded by mu
  bool abandoned = false;              // guarded by mu

  void CancelStatement() {
    std::lock_guard lock(mu);
    if (running) running->Cancel();
  }

  void Failed(StatementOutcome o, std::string text) {
    outcome = o;
    error = std::move(text);
  }

  void Run() override {
    if (!lease.conn) {
      connecting = true;
      connect_error = pool->Connect(lease, deadline);
      connecting = false;
      if (connect_error) {
        Finish();
        return;
      }
      call = internal::MakeCall(*pending, OffsetSupported(*lease.conn));
    }
    bool reusable = true;
    bool lost = false;
    if (begin_tx && !timed_out && !cancelled) {
      if (auto diag = lease.conn->SetAutocommit(false)) {
        Failed(StatementOutcome::kError, DriverText(*diag));
        pool->Release(std::move(lease), false);
        if (diag->ConnectionLevel()) pool->CloseIdle();
        Finish();
        return;
      }
    }
    odbc::DiagOr<odbc::Statement*> stmt = lease.conn->statement();
    if (!stmt) {
      Failed(StatementOutcome::kError, "cannot allocate a statement");
      reusable = false;
    } else if (timed_out || cancelled) {
      // The time ran out while connecting: nothing was sent, the connection
      // is fine.
      if (cancelled) {
        Failed(StatementOutcome::kCancelled, std::string(kCancelledText));
      } else {
        Failed(StatementOutcome::kTimeout, DeadlineText(limit_ns));
      }
    } else {
      odbc::Statement& s = **stmt;
      // The driver's own whole-second limit backs up the exact one.
      s.SetQueryTimeout(
          limit_ns > 0 ? static_cast<int>(limit_ns / 1'000'000'000 + 2) : 0);
      {
        std::lock_guard lock(mu);
        running = &s;
      }
      odbc::Failed e;
      if (!cancelled && !timed_out) {
        e = s.Execute(*call.text, call.params);
        if (!e && kind == Kind::kChange) out.rows = s.RowCount();
        if (!e) e = internal::ReadResults(s, &out.rs);
      }
      {
        std::lock_guard lock(mu);
        running = nullptr;
      }
      if (e) {
        if (timed_out) {
          Failed(StatementOutcome::kTimeout, DeadlineText(limit_ns));
          reusable = false;
        } else if (cancelled) {
          Failed(StatementOutcome::kCancelled, std::string(kCancelledText));
          reusable = false;
        } else if (e->ConnectionLevel() || lease.conn->Dead()) {
          // The link is gone: this connection is discarded, and the idle
          // ones of the pool, most likely cut off by the same event, are
          // closed too, so the next statement connects afresh.
          Failed(StatementOutcome::kConnection,
                 "connection to the server lost: " + e->Message());
          reusable = false;
          lost = true;
        } else {
          Failed(StatementOutcome::kError, DriverText(*e));
        }
      }
      if (reusable) s.Close();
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
  StatementOutcome broken_outcome = StatementOutcome::kError;
};

struct Database::Impl {
  std::string group;
  std::vector<NodeSettings> nodes;
  NodeSettings node;  // chosen at creation
  std::unique_ptr<log::Logger> logger;
  std::atomic<bool> debug{false};
  std::atomic<bool> dry_run{false};

  std::mutex mu;  // guards pools
  std::vector<std::shared_ptr<internal::Pool>>
      pools;  // by node, made on first use
  std::unique_ptr<std::atomic<internal::Pool*>[]> made;  // pools[i] once made

  std::mutex cols_mu;  // guards cols
  std::map<std::string, std::shared_future<ColumnsResult>, std::less<>> cols;

  std::size_t ChooseNode(Kind kind) const {
    if (nodes.size() == 1) return 0;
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
    if (internal::Pool* p = made[i].load(std::memory_order_acquire)) return *p;
    std::lock_guard lock(mu);
    auto& p = pools[i];
    if (!p) {
      const NodeSettings& n = nodes[i];
      internal::PoolLimits limits;
      limits.max_idle = static_cast<int>(
          std::min<std::int64_t>(n.max_idle <= 0 ? 10 : n.max_idle, 1 << 20));
      limits.max_open = static_cast<int>(
          std::min<std::int64_t>(n.max_open <= 0 ? 0 : n.max_open, 1 << 20));
      limits.max_life = std::chrono::nanoseconds(
          n.max_life_ns <= 0 ? 30'000'000'000LL : n.max_life_ns);
      p = std::make_shared<internal::Pool>(
          internal::OdbcConnectionString(ConnectionItems(n)), limits,
          NodeLabel(group, n));
      made[i].store(p.get(), std::memory_order_release);
    }
    return *p;
  }

  // Runs one statement; with `tx` on the transaction's connection.
  Result<Outcome> Run(Ctx& ctx, const Statement& st, Kind kind,
                      Tx::State* tx = nullptr);
  // Sends one statement on a connection of `pool`.
  SendResult Send(Ctx& ctx, internal::Pool& pool, const Statement& st,
                  Kind kind, std::int64_t limit_ns, const NodeSettings& used,
                  Tx::State* tx);
  // With `not_sent` (dry run) the line is written even without debug, and
  // marked so.
  void Log(Ctx& ctx, const Statement& st, Clock::time_point start,
           std::int64_t rows, const std::string& error, bool not_sent = false);
};

namespace {

// The rows the statement log shows for a statement of `kind`.
std::int64_t LoggedRows(Kind kind, const Outcome& out) {
  return kind == Kind::kRead
             ? static_cast<std::int64_t>(out.rs.rows.size())
             : (kind == Kind::kInsert ? 0
                                      : std::max<std::int64_t>(out.rows, 0));
}

}  // namespace

SendResult Database::Impl::Send(Ctx& ctx, internal::Pool& pool,
                                const Statement& st, Kind kind,
                                std::int64_t limit_ns, const NodeSettings& used,
                                Tx::State* tx) {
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
  if (ctx.Cancelled())
    return Fail(StatementOutcome::kCancelled, std::string(kCancelledText));
  if (deadline && *deadline <= now) {
    return Fail(StatementOutcome::kTimeout, DeadlineText(limit_ns));
  }
  if (tx && !tx->broken.empty()) return Fail(tx->broken_outcome, tx->broken);

  auto connect_failed = [&](const internal::AcquireError& a) -> SendResult {
    switch (a.kind) {
      case internal::AcquireError::Kind::kCancelled:
        return Fail(StatementOutcome::kCancelled, std::string(kCancelledText));
      case internal::AcquireError::Kind::kTimeout:
        return Fail(
            StatementOutcome::kTimeout,
            "timed out waiting for a free connection" + LimitText(limit_ns));
      case internal::AcquireError::Kind::kDriverManager:
        return internal::Unexpected(
            Failure{StatementOutcome::kConnection, "", 0,
                    Error::WithCode(
                        codes::kDbOperationError,
                        "cannot open the connection pool of data source " +
                            internal::DataSourceName(ConnectionItems(used)) +
                            ": " + a.diag.Message())});
      case internal::AcquireError::Kind::kConnect:
        break;
    }
    return Fail(StatementOutcome::kConnection, DriverText(a.diag));
  };

  // With a time limit the driver work runs on a runner thread, so that the
  // request can be answered even when the driver does not come back.
  // A transaction keeps the connection its first statement took.
  auto call = std::make_shared<DriverCall>();
  const bool begin_tx = tx && !tx->begun && !tx->outside;
  if (tx && tx->lease) {
    call->lease = std::move(*tx->lease);
    tx->lease.reset();
  } else {
    auto lease =
        deadline ? pool.Reserve(ctx, deadline) : pool.Acquire(ctx, deadline);
    if (!lease) return connect_failed(lease.reason());
    call->lease = std::move(*lease);
  }
  call->pool = pool.shared_from_this();
  if (call->lease.conn) {
    call->call = internal::MakeCall(st, OffsetSupported(*call->lease.conn));
  } else {
    call->pending = st;
  }
  call->kind = kind;
  call->deadline = deadline;
  call->limit_ns = limit_ns;
  call->begin_tx = begin_tx;
  call->keep_lease = tx != nullptr;
  DriverCall* c = call.get();  // lives past the removal of the callback
  const std::uint64_t cancel_id = ctx.OnCancel([c] {
    c->cancelled = true;
    c->CancelStatement();
  });
  bool finished = true;
  if (deadline && internal::Runner::Get().Post(call)) {
    // The request waits for the runner thread until the time limit, then
    // cancels the statement and gives the driver a little longer.
    std::unique_lock lock(c->mu);
    if (!c->cv.wait_until(lock, *deadline, [c] { return c->done; })) {
      c->timed_out = true;
      if (c->running) c->running->Cancel();
      if (!c->cv.wait_until(lock, *deadline + kCancelGrace,
                            [c] { return c->done; })) {
        // Cancelled at the deadline and still not back: the connection is
        // left to the runner thread, which closes it once the driver returns.
        c->abandoned = true;
        finished = false;
      }
    }
  } else {
    c->Run();
  }
  ctx.RemoveOnCancel(cancel_id);
  if (!finished) {
    const bool connecting = c->connecting;
    std::string text =
        connecting ? "timed out connecting to the server" + LimitText(limit_ns)
                   : DeadlineText(limit_ns);
    const StatementOutcome outcome =
        connecting ? StatementOutcome::kConnection : StatementOutcome::kTimeout;
    // The connection was left to the runner thread: the transaction cannot
    // go on, and the server rolls back what it wrote once it is closed.
    if (tx) {
      tx->broken = text;
      tx->broken_outcome = outcome;
    }
    return Fail(outcome, std::move(text));
  }
  if (c->connect_error) return connect_failed(*c->connect_error);
  if (tx) {
    if (c->kept) {
      tx->lease = std::move(c->lease);
      if (begin_tx) tx->begun = true;
    } else {
      // The transaction cannot go on on a link in an unknown state: the
      // connection was closed, and the server rolls back what it wrote.
      tx->broken = c->error.empty() ? "connection closed" : c->error;
      tx->broken_outcome =
          c->error.empty() ? StatementOutcome::kError : c->outcome;
    }
  }
  if (!c->error.empty())
    return Fail(c->outcome, std::move(c->error), LoggedRows(kind, c->out));
  return std::move(c->out);
}

void Database::Impl::Log(Ctx& ctx, const Statement& st, Clock::time_point start,
                         std::int64_t rows, const std::string& error,
                         bool not_sent) {
  if ((!debug && !not_sent) || !logger) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      Clock::now() - start)
                      .count();
  std::string line = fmt::format(
      "[{:3d} ms] [{}] [{}] [rows:{:<3d}] {}{}", ms, group, node.name, rows,
      not_sent ? "[dry run] " : "", StatementForLog(st.text, st.args));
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
      : kind == Kind::kChange ? node.exec_timeout_ns
                              : node.query_timeout_ns;
  SendResult out = Send(ctx, pool, st, kind, limit_ns, used, tx);
  if (metrics::Enabled()) {
    internal::CountStatement(
        kind == Kind::kRead ? internal::StatementKind::kRead
                            : internal::StatementKind::kChange,
        out ? StatementOutcome::kOk : out.reason().outcome,
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() -
                                                             start)
            .count());
  }
  if (!out) {
    const Failure& failure = out.reason();
    if (failure.whole) {
      Log(ctx, st, start, 0, failure.whole.FullText());
      return failure.whole;
    }
    Log(ctx, st, start, failure.rows, failure.text);
    return Error::WrapCode(Error::New(failure.text), codes::kDbOperationError,
                           StatementWithValues(st.text, st.args));
  }
  if (debug) Log(ctx, st, start, LoggedRows(kind, *out), "");
  return std::move(*out);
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
    return Error::WithCode(
        codes::kInvalidConfiguration,
        "at least one master node configuration's need to make sense");
  }
  const NodeSettings& chosen = *masters[PickByWeight(masters)];
  if (ascii::Lowered(chosen.type) != "mssql") {
    return Error::WithCode(
        codes::kInvalidConfiguration,
        "cannot find database driver for configured type \"" + chosen.type +
            "\": no database driver exists for it");
  }
  auto impl = std::make_unique<Impl>();
  impl->group = std::string(group);
  impl->node = chosen;
  impl->nodes = std::move(*nodes);
  impl->pools.resize(impl->nodes.size());
  impl->made =
      std::make_unique<std::atomic<internal::Pool*>[]>(impl->nodes.size());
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
  std::shared_future<ColumnsResult> known;
  {
    std::lock_guard lock(impl_->cols_mu);
    auto it = impl_->cols.find(table);
    if (it != impl_->cols.end()) known = it->second;
  }
  // Wait, outside the lock, for the list or for the one catalogue query in
  // flight.
  if (known.valid()) return known.get();
  const std::string key(table);
  std::promise<ColumnsResult> promise;
  {
    std::unique_lock lock(impl_->cols_mu);
    auto it = impl_->cols.find(key);
    if (it != impl_->cols.end()) {
      known = it->second;
      lock.unlock();
      return known.get();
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
    auto num = [](const Cell& c) {
      return static_cast<int>(
          std::get<std::int64_t>(ConvertCell(c, FieldType::kInt64)));
    };
    list->columns.push_back(TableColumn{
        row[0].text,
        TypeName(row[1].text, num(row[2]), num(row[3]), num(row[4]))});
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
  odbc::Failed failed;
  bool reusable = true;
  if (s.begun) {
    failed = s.lease->conn->EndTransaction(true);
    reusable = !failed && !s.lease->conn->SetAutocommit(true);
    s.begun = false;
  }
  GiveBack(reusable);
  if (!failed) return Error();
  // The server rolls back what it cannot commit (the connection, in an
  // unknown state, was closed above).
  const odbc::Diag& diag = *failed;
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
  odbc::Failed failed;
  bool reusable = true;
  if (s.begun) {
    failed = s.lease->conn->EndTransaction(false);
    if (!failed) failed = s.lease->conn->SetAutocommit(true);
    reusable = !failed;
    s.begun = false;
  }
  // A connection that could not roll back is closed: the server then rolls
  // back itself.
  GiveBack(reusable);
  if (failed && failed->ConnectionLevel()) pool.CloseIdle();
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
    const auto start = Clock::now();
    SendResult o = impl_->Send(ctx, impl_->PoolOf(i), kProbe, Kind::kRead,
                               timeout.count(), n, nullptr);
    p.ms =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!o) {
      const Failure& failure = o.reason();
      // The text a catalogue request would show for the same failure.
      p.error = failure.whole
                    ? failure.whole.FullText()
                    : Error::WrapCode(Error::New(failure.text),
                                      codes::kDbOperationError, kProbe.text)
                          .FullText();
    }
    p.up = p.error.empty();
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace itemgate::db
