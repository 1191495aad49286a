// ODBC statements: binding, execution, column descriptions and cell reads.
#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/db/internal/odbc.h"
#include "core/db/internal/odbc_calls.h"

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

Error Statement::Failure() {
  return DiagError(DiagOfCall(SQL_HANDLE_STMT, static_cast<SQLHSTMT>(stmt_)));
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

Error Statement::Execute(std::u16string_view call_text,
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
    if (!SQL_SUCCEEDED(rc)) return Failure();
  }
  SQLRETURN rc = SQLExecDirectW(
      h, reinterpret_cast<SQLWCHAR*>(const_cast<char16_t*>(call_text.data())),
      static_cast<SQLINTEGER>(call_text.size()));
  if (rc == SQL_NO_DATA || SQL_SUCCEEDED(rc)) return Error();
  return Failure();
}

Result<ResultColumns> Statement::Columns() {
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

Result<bool> Statement::Fetch() {
  SQLRETURN rc = SQLFetch(static_cast<SQLHSTMT>(stmt_));
  if (rc == SQL_NO_DATA) return false;
  if (SQL_SUCCEEDED(rc)) return true;
  return Failure();
}

namespace {

// One fixed-size value of column `col` read as the C type `c_type`: false
// for NULL.
template <class T>
Result<bool> GetFixed(void* stmt, int col, SQLSMALLINT c_type, T* v) {
  SQLHSTMT h = static_cast<SQLHSTMT>(stmt);
  T x = 0;
  SQLLEN ind = 0;
  SQLRETURN rc = SQLGetData(h, static_cast<SQLUSMALLINT>(col), c_type, &x,
                            sizeof(x), &ind);
  if (!SQL_SUCCEEDED(rc)) return DiagError(DiagOfCall(SQL_HANDLE_STMT, h));
  *v = x;
  return ind != SQL_NULL_DATA;
}

}  // namespace

Result<bool> Statement::GetInt(int col, std::int64_t* v) {
  SQLBIGINT x = 0;
  auto got = GetFixed(stmt_, col, SQL_C_SBIGINT, &x);
  *v = x;
  return got;
}

Result<bool> Statement::GetDouble(int col, double* v) {
  SQLDOUBLE x = 0;
  auto got = GetFixed(stmt_, col, SQL_C_DOUBLE, &x);
  *v = x;
  return got;
}

Result<bool> Statement::GetText(int col, std::string* v) {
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

Result<bool> Statement::GetAscii(int col, std::string* v) {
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

Result<bool> Statement::GetTimestamp(int col, Timestamp* v) {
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

Result<bool> Statement::MoreResults() {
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
