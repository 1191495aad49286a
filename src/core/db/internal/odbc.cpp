// ODBC RAII layer: the environment, connections and diagnostics (statements
// in odbc_statement.cpp, UTF-16 conversion in utf16.cpp).
#include "core/db/internal/odbc.h"

#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "core/base/descriptors.h"
#include "core/base/utf8.h"
#include "core/db/internal/charsets.h"
#include "core/db/internal/odbc_calls.h"

namespace itemgate::db::odbc {
namespace {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t),
              "ODBC wide characters are UTF-16");

SQLWCHAR* W(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

// The environment all connections are made in. A failed allocation is not
// kept (the next connection tries again), nor is an environment in which
// loading the driver failed: Reset() retires it, and it is freed once its
// last connection has closed.
class Environment {
 public:
  // The current environment, allocated now when there is none; null when
  // that fails.
  SQLHENV Acquire() {
    std::lock_guard lock(mu_);
    if (current_ == SQL_NULL_HENV) {
      SQLHENV h = SQL_NULL_HENV;
      if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h))) {
        return SQL_NULL_HENV;
      }
      SQLSetEnvAttr(h, SQL_ATTR_ODBC_VERSION,
                    reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
      current_ = h;
    }
    ++users_[current_];
    return current_;
  }
  // A connection made in `env` is gone (or was never made).
  void Release(SQLHENV env) {
    std::lock_guard lock(mu_);
    auto it = users_.find(env);
    if (it == users_.end() || --it->second > 0) return;
    users_.erase(it);
    if (env != current_) SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
  // The next connection is made in a fresh environment.
  void Reset(SQLHENV env) {
    std::lock_guard lock(mu_);
    if (env != current_) return;
    current_ = SQL_NULL_HENV;
    if (users_.find(env) == users_.end()) SQLFreeHandle(SQL_HANDLE_ENV, env);
  }

 private:
  std::mutex mu_;
  SQLHENV current_ = SQL_NULL_HENV;  // guarded by mu_
  std::map<SQLHENV, int> users_;     // guarded by mu_
};

// Before main, while descriptors are plentiful (see charsets.h).
const bool kCharacterSetsLoaded = [] {
  internal::LoadCharacterSets();
  return true;
}();

Environment& Env() {
  static Environment* env = new Environment();  // lives to the end
  return *env;
}

void Collect(SQLSMALLINT type, SQLHANDLE h, Diag* diag) {
  if (!diag) return;
  diag->records.clear();
  for (SQLSMALLINT i = 1; i <= 20; ++i) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR msg[4096] = {};
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRecW(
        type, h, i, state, &native, msg,
        static_cast<SQLSMALLINT>(sizeof(msg) / sizeof(msg[0])), &len);
    if (!SQL_SUCCEEDED(rc)) break;
    DiagRecord r;
    r.state = ToUtf8(
        std::u16string_view(reinterpret_cast<const char16_t*>(state), 5));
    r.native = native;
    const std::size_t n =
        std::min<std::size_t>(len < 0 ? 0 : static_cast<std::size_t>(len),
                              sizeof(msg) / sizeof(msg[0]) - 1);
    r.message =
        ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(msg), n));
    diag->records.push_back(std::move(r));
  }
  if (diag->records.empty()) {
    diag->records.push_back(DiagRecord{"HY000", 0, "unknown ODBC failure"});
  }
}

bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// Whether one of the leading "[...]" groups is "[SQL Server]", the component
// by which the drivers for SQL Server mark what the server reported.
bool HasServerComponent(std::string_view m) {
  while (!m.empty() && m.front() == '[') {
    const std::size_t close = m.find(']');
    if (close == std::string_view::npos) break;
    if (m.substr(0, close + 1) == "[SQL Server]") return true;
    m.remove_prefix(close + 1);
  }
  return false;
}

}  // namespace

Diag DiagOfCall(SQLSMALLINT type, SQLHANDLE h) {
  Diag d;
  Collect(type, h, &d);
  return d;
}

std::string StripPrefixes(std::string_view m) {
  while (!m.empty() && m.front() == '[') {
    const std::size_t close = m.find(']');
    if (close == std::string_view::npos) break;
    m.remove_prefix(close + 1);
  }
  return std::string(m);
}

Error DiagError(Diag d) {
  std::string text = d.Message();
  return Error::New(std::move(text)).WithPayload(std::move(d));
}

Diag DiagOf(const Error& e) {
  if (const Diag* d = e.Payload<Diag>()) return *d;
  Diag d;
  d.records.push_back(DiagRecord{"HY000", 0, e.Text()});
  return d;
}

std::string Diag::Message() const {
  if (records.empty()) return "unknown ODBC failure";
  return StripPrefixes(records.front().message);
}

bool Diag::FromServer() const {
  if (records.empty()) return false;
  const DiagRecord& r = records.front();
  // The client's own failures: the link (08), time limits and cancellation
  // (HYT00, HYT01, HY008), the driver manager (IM) and warnings (01). Any
  // other state says nothing about the origin: drivers map the server's
  // error numbers to states of every class (FreeTDS reports an arithmetic
  // overflow, 8115, as HY019). A server's message carries its error number
  // and the driver's "[SQL Server]" component; the driver's own messages
  // carry no number.
  if (StartsWith(r.state, "08") || StartsWith(r.state, "HYT") ||
      r.state == "HY008" || StartsWith(r.state, "IM") ||
      StartsWith(r.state, "01")) {
    return false;
  }
  return r.native > 0 && HasServerComponent(r.message);
}

bool Diag::ConnectionLevel() const {
  for (const DiagRecord& r : records) {
    if (StartsWith(r.state, "08") || StartsWith(r.state, "HYT") ||
        r.state == "HY008") {
      return true;
    }
  }
  return false;
}

bool Diag::DriverManager() const {
  return !records.empty() && StartsWith(records.front().state, "IM");
}

Result<std::unique_ptr<Connection>> Connection::Open(
    const std::string& conn_string, int login_timeout_s) {
  Environment& envs = Env();
  SQLHENV env = envs.Acquire();
  if (env == SQL_NULL_HENV) {
    Diag d;
    d.records = {
        DiagRecord{"IM004", 0, "cannot allocate the ODBC environment"}};
    if (OutOfDescriptors())
      d.records.front().message += ": too many open files";
    return DiagError(std::move(d));
  }
  // A failure to load the driver or to get descriptors leaves nothing
  // behind: the next connection starts from a fresh environment. The
  // driver manager words a descriptor shortage as a missing file; say what
  // it was.
  Diag d;
  // Collects the failure's records; true when the environment is to go.
  auto diagnose = [&](SQLSMALLINT type, SQLHANDLE h) {
    Collect(type, h, &d);
    const bool starved = OutOfDescriptors();
    if (starved) d.records.front().message += ": too many open files";
    bool driver = false;
    for (const DiagRecord& r : d.records) {
      driver = driver || StartsWith(r.state, "IM") ||
               r.message.find("Can't open lib") != std::string::npos;
    }
    return driver || starved;
  };
  auto give_up = [&](bool reset) -> Result<std::unique_ptr<Connection>> {
    if (reset) envs.Reset(env);
    envs.Release(env);
    return DiagError(std::move(d));
  };
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
    return give_up(diagnose(SQL_HANDLE_ENV, env));
  }
  if (login_timeout_s > 0) {
    SQLSetConnectAttrW(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(
                           static_cast<std::intptr_t>(login_timeout_s)),
                       0);
  }
  std::u16string text = ToUtf16(conn_string);
  SQLSMALLINT out_len = 0;
  SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, W(text),
                                   static_cast<SQLSMALLINT>(text.size()),
                                   nullptr, 0, &out_len, SQL_DRIVER_NOPROMPT);
  // Wipe the copy that held the password.
  std::fill(text.begin(), text.end(), u'\0');
  if (!SQL_SUCCEEDED(rc)) {
    const bool reset = diagnose(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    return give_up(reset);
  }
  std::unique_ptr<Connection> c(new Connection());
  c->env_ = env;
  c->dbc_ = dbc;
  SQLWCHAR ver[64] = {};
  SQLSMALLINT ver_len = 0;
  if (SQL_SUCCEEDED(
          SQLGetInfoW(dbc, SQL_DBMS_VER, ver, sizeof(ver), &ver_len))) {
    int major = 0;
    for (int i = 0; i < 64 && ver[i] >= '0' && ver[i] <= '9'; ++i) {
      major = major * 10 + (ver[i] - '0');
    }
    c->server_major_ = major;
  }
  return c;
}

Connection::~Connection() {
  stmt_.reset();  // the statement handle goes before its connection
  if (dbc_) {
    SQLDisconnect(static_cast<SQLHDBC>(dbc_));
    SQLFreeHandle(SQL_HANDLE_DBC, static_cast<SQLHDBC>(dbc_));
  }
  if (env_) Env().Release(static_cast<SQLHENV>(env_));
}

bool Connection::Dead() {
  SQLUINTEGER dead = SQL_CD_FALSE;
  SQLRETURN rc = SQLGetConnectAttrW(
      static_cast<SQLHDBC>(dbc_), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
  return SQL_SUCCEEDED(rc) && dead == SQL_CD_TRUE;
}

Error Connection::SetAutocommit(bool on) {
  SQLHDBC h = static_cast<SQLHDBC>(dbc_);
  const SQLULEN value = on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
  if (SQL_SUCCEEDED(SQLSetConnectAttrW(
          h, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(value), 0))) {
    return Error();
  }
  return DiagError(DiagOfCall(SQL_HANDLE_DBC, h));
}

Error Connection::EndTransaction(bool commit) {
  SQLHDBC h = static_cast<SQLHDBC>(dbc_);
  if (SQL_SUCCEEDED(
          SQLEndTran(SQL_HANDLE_DBC, h, commit ? SQL_COMMIT : SQL_ROLLBACK))) {
    return Error();
  }
  return DiagError(DiagOfCall(SQL_HANDLE_DBC, h));
}

Result<Statement*> Connection::statement() {
  if (!stmt_) {
    SQLHSTMT h = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(
            SQLAllocHandle(SQL_HANDLE_STMT, static_cast<SQLHDBC>(dbc_), &h))) {
      return DiagError(DiagOfCall(SQL_HANDLE_DBC, static_cast<SQLHDBC>(dbc_)));
    }
    stmt_.reset(new Statement(h));
  }
  return stmt_.get();
}

}  // namespace itemgate::db::odbc
