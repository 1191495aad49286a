// Application locks of the stand-in: the lock table and the two procedures
// that use it.
#include "engine/applock.h"

#include <chrono>

#include "engine/errors.h"

namespace standin::applock {
namespace {

using Clock = std::chrono::steady_clock;

using errors::MakeError;
using Tokens = std::vector<sql::Token>;

bool NoCase(const std::string& a, const char* b) {
  return sql::EqualsNoCase(a, b);
}

// The procedure's name at v[i], possibly qualified:
// [master.]dbo.sp_getapplock; leaves `i` after it.
std::string ReadProcName(const Tokens& v, std::size_t& i, std::size_t end) {
  std::string name;
  while (i < end && (v[i].kind == sql::TokenKind::kWord ||
                     v[i].kind == sql::TokenKind::kQuotedIdent)) {
    name = v[i].kind == sql::TokenKind::kWord ? v[i].text : v[i].value;
    ++i;
    if (i < end && v[i].kind == sql::TokenKind::kDot) {
      ++i;
    } else {
      break;
    }
  }
  return name;
}

// An argument's value at v[i]: a string, or a number with an optional sign.
std::optional<ServerError> ReadValue(const Tokens& v, std::size_t& i,
                                     std::size_t end, const std::string& proc,
                                     std::string* text, bool* negative) {
  *negative = false;
  if (i < end && (v[i].IsOp("-") || v[i].IsOp("+"))) {
    *negative = v[i].IsOp("-");
    ++i;
  }
  if (i >= end || !(v[i].kind == sql::TokenKind::kString ||
                    v[i].kind == sql::TokenKind::kNString ||
                    v[i].kind == sql::TokenKind::kNumber))
    return MakeError(102,
                     "Incorrect syntax near '" + (i < end ? v[i].text : proc) +
                         "'; the stand-in takes literal arguments for " + proc +
                         ".",
                     15);
  *text = v[i].kind == sql::TokenKind::kNumber ? v[i].text : v[i].value;
  ++i;
  return std::nullopt;
}

// Stores the value of parameter `param` (lower case) in `call`.
std::optional<ServerError> SetArgument(const std::string& param,
                                       const std::string& text, bool negative,
                                       const std::string& proc, Call* call,
                                       bool* have_resource, bool* have_mode) {
  if (param == "@resource") {
    call->resource = text.substr(0, 255);
    *have_resource = true;
  } else if (param == "@lockmode" && call->get) {
    call->mode = text;
    *have_mode = true;
  } else if (param == "@lockowner") {
    call->owner = text;
  } else if (param == "@locktimeout" && call->get) {
    try {
      call->timeout_ms = std::stoll(text) * (negative ? -1 : 1);
    } catch (...) {
      return MakeError(8114, "Error converting data type varchar to int.");
    }
  } else if (param != "@dbprincipal") {
    return MakeError(8145,
                     param + " is not a parameter for procedure " + proc + ".");
  }
  return std::nullopt;
}

}  // namespace

int Table::Get(std::uint64_t session, const std::string& resource,
               bool exclusive, std::int64_t timeout_ms,
               const std::atomic<bool>& cancel) {
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  bool waited = false;
  std::unique_lock lock(mu_);
  for (;;) {
    Entry& e = locks_[resource];
    const auto mine = e.holders.find(session);
    const bool alone =
        e.holders.empty() || (mine != e.holders.end() && e.holders.size() == 1);
    if (alone || (!exclusive && !e.exclusive)) {
      e.exclusive = (e.holders.empty() ? false : e.exclusive) || exclusive;
      ++e.holders[session];
      return waited ? 1 : 0;
    }
    if (cancel.load()) return -2;
    const auto now = Clock::now();
    if (timeout_ms >= 0 && now >= deadline) return -1;
    waited = true;
    // Short slices, so that an attention is seen while waiting.
    auto until = now + std::chrono::milliseconds(10);
    if (timeout_ms >= 0 && deadline < until) until = deadline;
    released_.wait_until(lock, until);
  }
}

int Table::Release(std::uint64_t session, const std::string& resource) {
  std::lock_guard lock(mu_);
  auto it = locks_.find(resource);
  if (it == locks_.end()) return -999;
  auto mine = it->second.holders.find(session);
  if (mine == it->second.holders.end()) return -999;
  if (--mine->second == 0) it->second.holders.erase(mine);
  if (it->second.holders.empty()) locks_.erase(it);
  released_.notify_all();
  return 0;
}

void Table::Drop(std::uint64_t session) {
  std::lock_guard lock(mu_);
  for (auto it = locks_.begin(); it != locks_.end();) {
    it->second.holders.erase(session);
    it = it->second.holders.empty() ? locks_.erase(it) : std::next(it);
  }
  released_.notify_all();
}

std::size_t Table::Holders(const std::string& resource) {
  std::lock_guard lock(mu_);
  auto it = locks_.find(resource);
  return it == locks_.end() ? 0 : it->second.holders.size();
}

bool Parse(const std::vector<sql::Token>& v, std::size_t begin, std::size_t end,
           Call* call) {
  std::size_t i = begin;
  if (i >= end || !(v[i].Is("exec") || v[i].Is("execute"))) return false;
  ++i;
  std::string status_var;
  if (i + 1 < end && v[i].kind == sql::TokenKind::kParam &&
      v[i + 1].IsOp("=")) {
    status_var = sql::Lower(v[i].value);
    i += 2;
  }
  std::string name = ReadProcName(v, i, end);
  if (!NoCase(name, "sp_getapplock") && !NoCase(name, "sp_releaseapplock"))
    return false;
  *call = Call{};
  call->get = NoCase(name, "sp_getapplock");
  call->status_var = status_var;
  const std::vector<const char*> order =
      call->get
          ? std::vector<const char*>{"@resource", "@lockmode", "@lockowner",
                                     "@locktimeout", "@dbprincipal"}
          : std::vector<const char*>{"@resource", "@lockowner", "@dbprincipal"};
  const std::string proc = call->get ? "sp_getapplock" : "sp_releaseapplock";
  std::size_t position = 0;
  bool have_resource = false, have_mode = false;
  while (i < end) {
    std::string param;
    if (i + 1 < end && v[i].kind == sql::TokenKind::kParam &&
        v[i + 1].IsOp("=")) {
      param = sql::Lower(v[i].value);
      i += 2;
    } else if (position < order.size()) {
      param = order[position];
    } else {
      call->error = MakeError(8144, "Procedure or function " + proc +
                                        " has too many arguments specified.");
      return true;
    }
    ++position;
    std::string text;
    bool negative = false;
    if ((call->error = ReadValue(v, i, end, proc, &text, &negative)) ||
        (call->error = SetArgument(param, text, negative, proc, call,
                                   &have_resource, &have_mode)))
      return true;
    if (i < end && v[i].kind == sql::TokenKind::kComma) {
      ++i;
    } else if (i < end) {
      call->error =
          MakeError(102, "Incorrect syntax near '" + v[i].text + "'.", 15);
      return true;
    }
  }
  if (!have_resource || (call->get && !have_mode)) {
    call->error = MakeError(
        201, "Procedure or function '" + proc + "' expects parameter '" +
                 (have_resource ? "@LockMode" : "@Resource") +
                 "', which was not supplied.");
  }
  return true;
}

Answer Run(Table& table, std::uint64_t session, const Call& call,
           const std::atomic<bool>& cancel) {
  Answer a;
  if (call.error) {
    a.status = -999;
    a.error = call.error;
    return a;
  }
  if (!NoCase(call.owner, "Session")) {
    a.status = -999;
    a.error = MakeError(50000,
                        "The stand-in keeps session-owned application locks "
                        "only (@LockOwner = 'Session').");
    return a;
  }
  if (!call.get) {
    a.status = table.Release(session, call.resource);
    if (a.status < 0) {
      a.error =
          MakeError(1223,
                    "Cannot release the application lock (Database Principal: "
                    "'public', Resource: '" +
                        call.resource + "') because it is not currently held.");
    }
    return a;
  }
  bool exclusive = true;
  if (NoCase(call.mode, "Shared") || NoCase(call.mode, "IntentShared")) {
    exclusive = false;
  } else if (!NoCase(call.mode, "Exclusive") && !NoCase(call.mode, "Update") &&
             !NoCase(call.mode, "IntentExclusive")) {
    a.status = -999;
    a.error = MakeError(
        50000, "Invalid @LockMode '" + call.mode + "' for sp_getapplock.");
    return a;
  }
  a.status =
      table.Get(session, call.resource, exclusive, call.timeout_ms, cancel);
  if (a.status == -2) a.cancelled = true;
  if (a.status == -1)
    a.error = MakeError(1222, "Lock request time out period exceeded.");
  return a;
}

}  // namespace standin::applock
