// Application locks: sp_getapplock and sp_releaseapplock with session-owned
// locks, shared or exclusive, waited for up to a time-out and dropped when
// the connection that holds them ends.
//
//   applock::Call call;
//   if (applock::Parse(tokens, range.begin, range.end, &call)) {
//     applock::Answer a = applock::Run(table, connection, call, cancel);
//     // a.status is the procedure's return status; a.error its message
//   }
//
// Thread rule: a Table is safe for concurrent use; Parse and Run keep no
// state of their own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "sql/tokenizer.h"

namespace standin::applock {

// The locks of one server. Return values follow the procedures' statuses:
// 0 granted at once, 1 granted after waiting, -1 timed out, -2 cancelled,
// -999 a call error.
class Table {
 public:
  // Grants `resource` to `session`, waiting up to `timeout_ms` (negative:
  // without limit, 0: not at all) while another session holds an
  // incompatible lock. A session may take a lock it holds again; each grant
  // needs its own release.
  int Get(std::uint64_t session, const std::string& resource, bool exclusive,
          std::int64_t timeout_ms, const std::atomic<bool>& cancel);
  // Gives back one grant; -999 when `session` holds no lock on `resource`.
  int Release(std::uint64_t session, const std::string& resource);
  // Gives back every lock of `session` (its connection ended).
  void Drop(std::uint64_t session);
  // Sessions holding `resource` (for tests).
  std::size_t Holders(const std::string& resource);

 private:
  struct Entry {
    std::map<std::uint64_t, int> holders;  // session -> grants
    bool exclusive = false;
  };
  std::mutex mu_;
  std::condition_variable released_;
  std::map<std::string, Entry> locks_;  // guarded by mu_
};

// One call of either procedure as written in a batch:
// EXEC[UTE] [@status =] sp_getapplock|sp_releaseapplock arguments, the
// arguments named (@Resource = N'x', ...) or in the procedure's order, as
// literals.
struct Call {
  bool get = true;  // sp_getapplock; false: sp_releaseapplock
  std::string
      status_var;  // lower-case "@r" that takes the status; may be empty
  std::string resource;
  std::string mode;  // as written
  std::string owner = "Transaction";
  std::int64_t timeout_ms = -1;
  std::optional<ServerError> error;  // a malformed call
};

// Whether tokens [begin, end) call one of the two procedures; fills `call`
// (with `error` set when the call is malformed).
bool Parse(const std::vector<sql::Token>& tokens, std::size_t begin,
           std::size_t end, Call* call);

struct Answer {
  int status = 0;
  std::optional<ServerError> error;  // also sent when a lock timed out
  bool cancelled = false;            // the client sent an attention
};
Answer Run(Table& table, std::uint64_t session, const Call& call,
           const std::atomic<bool>& cancel);

}  // namespace standin::applock
