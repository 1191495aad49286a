// ODBC RAII layer: environment, connections, statements, diagnostics.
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

// Driver-specific SQL types of SQL Server's drivers.
#ifndef SQL_SS_TIME2
#define SQL_SS_TIME2 (-154)
#endif
#ifndef SQL_SS_TIMESTAMPOFFSET
#define SQL_SS_TIMESTAMPOFFSET (-155)
#endif
#ifndef SQL_SS_VARIANT
#define SQL_SS_VARIANT (-150)
#endif
#ifndef SQL_SS_XML
#define SQL_SS_XML (-152)
#endif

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

// The diagnostics of the failed call on `h`.
Diag DiagOfCall(SQLSMALLINT type, SQLHANDLE h) {
  Diag d;
  Collect(type, h, &d);
  return d;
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

std::string StripPrefixes(std::string_view m) {
  while (!m.empty() && m.front() == '[') {
    const std::size_t close = m.find(']');
    if (close == std::string_view::npos) break;
    m.remove_prefix(close + 1);
  }
  return std::string(m);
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

std::u16string ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6) {
      len = 2;
    } else if ((c >> 4) == 0xE) {
      len = 3;
    } else if ((c >> 3) == 0x1E) {
      len = 4;
    }
    if (len > 1) {
      if (i + len > s.size()) {
        len = 1;
      } else {
        cp = c & (0xFF >> (len + 1));
        bool good = true;
        for (std::size_t k = 1; k < len; ++k) {
          const unsigned char cc = static_cast<unsigned char>(s[i + k]);
          if ((cc >> 6) != 0x2) {
            good = false;
            break;
          }
          cp = (cp << 6) | (cc & 0x3F);
        }
        const char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (!good || cp < min[len] || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
          cp = 0xFFFD;
          len = 1;
        }
      }
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

void AppendUtf8(std::string& out, std::u16string_view s) {
  out.reserve(out.size() + s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp < 0x80) {
      out += static_cast<char>(cp);
      continue;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() &&
        s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    itemgate::AppendUtf8(out, cp);
  }
}

std::string ToUtf8(std::u16string_view s) {
  std::string out;
  AppendUtf8(out, s);
  return out;
}

std::size_t Utf16Length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return ToUtf16(s).size();
    ++n;
  }
  return n;
}

DiagOr<std::unique_ptr<Connection>> Connection::Open(
    const std::string& conn_string, int login_timeout_s) {
  Environment& envs = Env();
  SQLHENV env = envs.Acquire();
  if (env == SQL_NULL_HENV) {
    Diag d;
    d.records = {
        DiagRecord{"IM004", 0, "cannot allocate the ODBC environment"}};
    if (OutOfDescriptors())
      d.records.front().message += ": too many open files";
    return internal::Unexpected(std::move(d));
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
  auto give_up = [&](bool reset) -> DiagOr<std::unique_ptr<Connection>> {
    if (reset) envs.Reset(env);
    envs.Release(env);
    return internal::Unexpected(std::move(d));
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

Failed Connection::SetAutocommit(bool on) {
  SQLHDBC h = static_cast<SQLHDBC>(dbc_);
  const SQLULEN value = on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
  if (SQL_SUCCEEDED(SQLSetConnectAttrW(
          h, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(value), 0))) {
    return std::nullopt;
  }
  return DiagOfCall(SQL_HANDLE_DBC, h);
}

Failed Connection::EndTransaction(bool commit) {
  SQLHDBC h = static_cast<SQLHDBC>(dbc_);
  if (SQL_SUCCEEDED(
          SQLEndTran(SQL_HANDLE_DBC, h, commit ? SQL_COMMIT : SQL_ROLLBACK))) {
    return std::nullopt;
  }
  return DiagOfCall(SQL_HANDLE_DBC, h);
}

DiagOr<Statement*> Connection::statement() {
  if (!stmt_) {
    SQLHSTMT h = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(
            SQLAllocHandle(SQL_HANDLE_STMT, static_cast<SQLHDBC>(dbc_), &h))) {
      return internal::Unexpected(
          DiagOfCall(SQL_HANDLE_DBC, static_cast<SQLHDBC>(dbc_)));
    }
    stmt_.reset(new Statement(h));
  }
  return stmt_.get();
}

namespace {

static_assert(sizeof(SQLLEN) == sizeof(std::int64_t),
              "ODBC lengths are 64 bits wide");

SQLLEN* Indicator(Param& p) { return reinterpret_cast<SQLLEN*>(&p.indicator); }

// Equal column descriptions of different handles share one shape: the
// record readers' matches are then made once per shape in the process.
// Bounded: past the limit new shapes are simply not shared.
class Shapes {
 public:
  std::shared_ptr<const ResultShape> Intern(std::vector<std::string> names,
                                            std::vector<int> types) {
    std::string key;
    for (std::size_t i = 0; i < names.size(); ++i) {
      key += std::to_string(types[i]);
      key += ':';
      key += names[i];
      key += '\0';
    }
    std::lock_guard lock(mu_);
    auto it = shapes_.find(key);
    if (it != shapes_.end()) return it->second;
    auto shape =
        std::make_shared<const ResultShape>(std::move(names), std::move(types));
    if (shapes_.size() < kLimit) shapes_.emplace(std::move(key), shape);
    return shape;
  }

 private:
  static constexpr std::size_t kLimit = 4096;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const ResultShape>> shapes_;
};

Shapes& SharedShapes() {
  static Shapes* shapes = new Shapes();  // lives to the end of the process
  return *shapes;
}

}  // namespace

Statement::~Statement() {
  if (stmt_) SQLFreeHandle(SQL_HANDLE_STMT, static_cast<SQLHSTMT>(stmt_));
}

internal::Unexpected<Diag> Statement::Failure() {
  return internal::Unexpected(
      DiagOfCall(SQL_HANDLE_STMT, static_cast<SQLHSTMT>(stmt_)));
}

void Statement::SetQueryTimeout(int seconds) {
  if (seconds == timeout_) return;
  timeout_ = seconds;
  SQLSetStmtAttrW(
      static_cast<SQLHSTMT>(stmt_), SQL_ATTR_QUERY_TIMEOUT,
      reinterpret_cast<SQLPOINTER>(static_cast<std::intptr_t>(seconds)), 0);
}

void Statement::Cancel() {
  if (stmt_) SQLCancel(static_cast<SQLHSTMT>(stmt_));
}

void Statement::Close() {
  SQLHSTMT h = static_cast<SQLHSTMT>(stmt_);
  SQLFreeStmt(h, SQL_CLOSE);
  if (bound_) SQLFreeStmt(h, SQL_RESET_PARAMS);
  bound_ = 0;
}

Failed Statement::Execute(std::u16string_view call_text,
                          std::vector<Param>& params) {
  SQLHSTMT h = static_cast<SQLHSTMT>(stmt_);
  bound_ = params.size();
  for (std::size_t k = 0; k < params.size(); ++k) {
    Param& p = params[k];
    const SQLUSMALLINT n = static_cast<SQLUSMALLINT>(k + 1);
    Param::Type t = p.type == Param::Type::kNull ? p.null_type : p.type;
    SQLLEN* ind = Indicator(p);
    *ind = p.type == Param::Type::kNull ? SQL_NULL_DATA : 0;
    SQLRETURN rc = SQL_ERROR;
    switch (t) {
      case Param::Type::kBigint:
        rc = SQLBindParameter(h, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT,
                              0, 0, &p.i, 0, ind);
        break;
      case Param::Type::kFloat:
        rc = SQLBindParameter(h, n, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE,
                              15, 0, &p.d, 0, ind);
        break;
      default: {
        const std::u16string& text = p.text();
        const SQLULEN chars = text.size();
        const bool is_long = chars > 4000;
        if (p.type != Param::Type::kNull)
          *ind = static_cast<SQLLEN>(chars * sizeof(char16_t));
        // The driver only reads input parameters.
        auto* data =
            reinterpret_cast<SQLWCHAR*>(const_cast<char16_t*>(text.data()));
        rc = SQLBindParameter(
            h, n, SQL_PARAM_INPUT, SQL_C_WCHAR,
            is_long ? SQL_WLONGVARCHAR : SQL_WVARCHAR, is_long ? chars : 4000,
            0, data, static_cast<SQLLEN>(chars * sizeof(char16_t)), ind);
        break;
      }
    }
    if (!SQL_SUCCEEDED(rc)) return Failure().reason;
  }
  SQLRETURN rc = SQLExecDirectW(
      h, reinterpret_cast<SQLWCHAR*>(const_cast<char16_t*>(call_text.data())),
      static_cast<SQLINTEGER>(call_text.size()));
  if (rc == SQL_NO_DATA || SQL_SUCCEEDED(rc)) return std::nullopt;
  return Failure().reason;
}

DiagOr<ResultColumns> Statement::Columns() {
  SQLHSTMT h = static_cast<SQLHSTMT>(stmt_);
  SQLSMALLINT count = 0;
  if (!SQL_SUCCEEDED(SQLNumResultCols(h, &count))) return Failure();
  if (count <= 0) return ResultColumns();
  const std::size_t n = static_cast<std::size_t>(count);
  // Described into the kept wide names; only when something differs from
  // the last result are the UTF-8 names made and the shape looked up.
  bool same = described_names_.size() == n;
  described_names_.resize(n);
  described_types_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    SQLWCHAR name[512];
    SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    if (!SQL_SUCCEEDED(SQLDescribeColW(h, static_cast<SQLUSMALLINT>(i + 1),
                                       name, 512, &name_len, &type, &size,
                                       &digits, &nullable))) {
      described_names_.clear();
      return Failure();
    }
    const std::u16string_view got(
        reinterpret_cast<const char16_t*>(name),
        std::min<std::size_t>(name_len < 0 ? 0 : name_len, 511));
    if (same && (described_types_[i] != type || described_names_[i] != got))
      same = false;
    if (!same) {
      described_names_[i].assign(got);
      described_types_[i] = type;
    }
  }
  if (!same || !described_.shape()) {
    std::vector<std::string> names;
    names.reserve(n);
    for (const auto& w : described_names_) names.push_back(ToUtf8(w));
    described_ = ResultColumns(
        SharedShapes().Intern(std::move(names), described_types_));
  }
  return described_;
}

DiagOr<bool> Statement::Fetch() {
  SQLRETURN rc = SQLFetch(static_cast<SQLHSTMT>(stmt_));
  if (rc == SQL_NO_DATA) return false;
  if (SQL_SUCCEEDED(rc)) return true;
  return Failure();
}

namespace {

// One fixed-size value of column `col` read as the C type `c_type`: false
// for NULL.
template <class T>
DiagOr<bool> GetFixed(void* stmt, int col, SQLSMALLINT c_type, T* v) {
  SQLHSTMT h = static_cast<SQLHSTMT>(stmt);
  T x = 0;
  SQLLEN ind = 0;
  SQLRETURN rc = SQLGetData(h, static_cast<SQLUSMALLINT>(col), c_type, &x,
                            sizeof(x), &ind);
  if (!SQL_SUCCEEDED(rc))
    return internal::Unexpected(DiagOfCall(SQL_HANDLE_STMT, h));
  *v = x;
  return ind != SQL_NULL_DATA;
}

}  // namespace

DiagOr<bool> Statement::GetInt(int col, std::int64_t* v) {
  SQLBIGINT x = 0;
  auto got = GetFixed(stmt_, col, SQL_C_SBIGINT, &x);
  *v = x;
  return got;
}

DiagOr<bool> Statement::GetDouble(int col, double* v) {
  SQLDOUBLE x = 0;
  auto got = GetFixed(stmt_, col, SQL_C_DOUBLE, &x);
  *v = x;
  return got;
}

DiagOr<bool> Statement::GetText(int col, std::string* v) {
  SQLHSTMT h = static_cast<SQLHSTMT>(stmt_);
  char16_t buf[2048];
  constexpr std::size_t kRoom = sizeof(buf) / sizeof(buf[0]) - 1;
  v->clear();
  // Most values fit the buffer and go straight into *v; longer ones are
  // gathered first, so that no character is split between two reads.
  std::u16string long_value;
  for (int round = 0; round < 1 << 20; ++round) {
    SQLLEN ind = 0;
    SQLRETURN rc = SQLGetData(h, static_cast<SQLUSMALLINT>(col), SQL_C_WCHAR,
                              buf, sizeof(buf), &ind);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) return Failure();
    if (ind == SQL_NULL_DATA) return false;
    std::size_t got =
        (ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) / 2 > kRoom)
            ? kRoom
            : static_cast<std::size_t>(ind) / 2;
    if (rc == SQL_SUCCESS && round == 0) {
      AppendUtf8(*v, std::u16string_view(buf, got));
      return true;
    }
    long_value.append(buf, got);
    if (rc == SQL_SUCCESS) break;
  }
  AppendUtf8(*v, long_value);
  return true;
}

DiagOr<bool> Statement::GetAscii(int col, std::string* v) {
  SQLHSTMT h = static_cast<SQLHSTMT>(stmt_);
  char buf[128];
  SQLLEN ind = 0;
  v->clear();
  for (int round = 0; round < 1024; ++round) {
    SQLRETURN rc = SQLGetData(h, static_cast<SQLUSMALLINT>(col), SQL_C_CHAR,
                              buf, sizeof(buf), &ind);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) return Failure();
    if (ind == SQL_NULL_DATA) return false;
    const std::size_t room = sizeof(buf) - 1;
    std::size_t got =
        (ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) > room)
            ? room
            : static_cast<std::size_t>(ind);
    v->append(buf, got);
    if (rc == SQL_SUCCESS) break;
  }
  return true;
}

DiagOr<bool> Statement::GetTimestamp(int col, Timestamp* v) {
  SQLHSTMT h = static_cast<SQLHSTMT>(stmt_);
  SQL_TIMESTAMP_STRUCT ts{};
  SQLLEN ind = 0;
  SQLRETURN rc = SQLGetData(h, static_cast<SQLUSMALLINT>(col),
                            SQL_C_TYPE_TIMESTAMP, &ts, sizeof(ts), &ind);
  if (!SQL_SUCCEEDED(rc)) return Failure();
  *v = Timestamp{ts.year,
                 ts.month,
                 ts.day,
                 ts.hour,
                 ts.minute,
                 ts.second,
                 static_cast<long>(ts.fraction)};
  return ind != SQL_NULL_DATA;
}

DiagOr<bool> Statement::MoreResults() {
  SQLRETURN rc = SQLMoreResults(static_cast<SQLHSTMT>(stmt_));
  if (rc == SQL_NO_DATA) return false;
  if (SQL_SUCCEEDED(rc)) return true;
  return Failure();
}

std::int64_t Statement::RowCount() {
  SQLLEN n = -1;
  if (!SQL_SUCCEEDED(SQLRowCount(static_cast<SQLHSTMT>(stmt_), &n))) return -1;
  return n;
}

SqlTypeClass ClassOf(int t) {
  switch (t) {
    case SQL_BIT:
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT:
      return kTypeInt;
    case SQL_DECIMAL:
    case SQL_NUMERIC:
      return kTypeExact;
    case SQL_FLOAT:
    case SQL_REAL:
    case SQL_DOUBLE:
      return kTypeFloat;
    case SQL_TYPE_DATE:
    case SQL_DATE:
      return kTypeDate;
    case SQL_TYPE_TIME:
    case SQL_TIME:
    case SQL_SS_TIME2:
      return kTypeTime;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
      return kTypeTimestamp;
    case SQL_SS_TIMESTAMPOFFSET:
      return kTypeOffset;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      return kTypeBinary;
    default:
      return kTypeText;
  }
}

}  // namespace itemgate::db::odbc
