// Client transactions: BEGIN, COMMIT, ROLLBACK and SAVE, the handle pinned
// to a connection, and deadlock victims.
#include "engine/sqlite_engine.h"

namespace standin::engine_internal {

std::optional<ServerError> SqliteEngine::BeginTx(std::uint64_t connection,
                                                 sqlite3* current) {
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
    if (!db)
      return MakeError(4060, "Cannot open database \"" + db_name_ +
                                 "\" requested by the login. " + error);
  }
  t->db = db;
  t->depth = 1;
  t->started = false;
  t->journal.clear();
  t->fault_uses.clear();
  return std::nullopt;
}

std::optional<ServerError> SqliteEngine::StartIfNeeded(std::uint64_t connection,
                                                       sqlite3* db) {
  TxState* t = StateOf(connection);
  if (!t || t->depth == 0 || t->started || t->db != db) return std::nullopt;
  std::string error;
  // Waits (busy timeout) while another connection's transaction writes.
  if (!Exec(db, "BEGIN IMMEDIATE", &error))
    return MakeError(1222, "Lock request time out period exceeded.");
  t->started = true;
  ++open_transactions_;
  return std::nullopt;
}

std::optional<ServerError> SqliteEngine::EndTx(std::uint64_t connection,
                                               bool commit, bool release) {
  TxState* t = StateOf(connection);
  if (!t || t->depth == 0) return std::nullopt;
  std::optional<ServerError> failure;
  sqlite3* db = t->db;
  if (t->started) {
    std::string error;
    if (commit && !Exec(db, "COMMIT", &error)) {
      failure = MakeError(
          3902,
          "The transaction could not be committed and has been rolled back: " +
              error);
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

std::optional<ServerError> SqliteEngine::OnTransaction(std::uint64_t connection,
                                                       TransactionEvent event) {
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

bool SqliteEngine::TransactionStatement(BatchRun& run, std::size_t begin,
                                        std::size_t end) {
  const std::vector<sql::Token>& v = run.tokens;
  auto is_tran = [&](std::size_t i) {
    return i < end && (v[i].Is("tran") || v[i].Is("transaction"));
  };
  const sql::Token& first = v[begin];
  enum { kNone, kBegin, kCommit, kRollback, kSave } what = kNone;
  if (first.Is("begin") && is_tran(begin + 1))
    what = kBegin;
  else if (first.Is("commit") &&
           (end == begin + 1 || is_tran(begin + 1) || v[begin + 1].Is("work")))
    what = kCommit;
  else if (first.Is("rollback") &&
           (end == begin + 1 || is_tran(begin + 1) || v[begin + 1].Is("work")))
    what = kRollback;
  else if (first.Is("save") && is_tran(begin + 1))
    what = kSave;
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
        s.error = MakeError(3902,
                            "The COMMIT TRANSACTION request has no "
                            "corresponding BEGIN TRANSACTION.");
      } else if (depth > 1) {
        --t->depth;
      } else {
        s.error = EndTx(run.connection, true, false);
        run.out->transaction_changes.push_back(s.error ? 10 : 9);
      }
      break;
    case kRollback:
      if (depth == 0) {
        s.error = MakeError(3903,
                            "The ROLLBACK TRANSACTION request has no "
                            "corresponding BEGIN TRANSACTION.");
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

}  // namespace standin::engine_internal
