// A thin RAII layer over ODBC handles, using only the wide (W) and
// unsuffixed entry points so it works with any driver manager. A failed
// call gives an Error whose text is the driver's message and which carries
// the whole Diag (DiagOf reads it back).
//
//   auto conn = odbc::Connection::Open(conn_string, login_timeout_s);
//   if (!conn) ...;                          // DiagOf(conn.error())
//   auto stmt = (*conn)->statement();        // the connection's own handle
//   if (Error e = (*stmt)->Execute(call, params)) ...;
//   (*stmt)->Cancel();                       // from any thread while it runs
//   (*stmt)->Close();                        // ready for the next statement
//
// Thread rule: a Connection and its Statement are used by one thread at a
// time, except Statement::Cancel, which may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/db/value.h"

namespace itemgate::db::odbc {

// One diagnostic record of a failed call.
struct DiagRecord {
  std::string state;  // SQLSTATE, five characters
  std::int64_t native = 0;
  std::string message;  // with the driver's "[vendor][component]" prefixes
};

struct Diag {
  std::vector<DiagRecord> records;
  // The first record's message without its bracketed prefixes.
  std::string Message() const;
  // Whether the server reported it (as opposed to the driver, the driver
  // manager, the link, a time limit or a cancellation): the first record
  // carries the server's error number and the "[SQL Server]" component.
  bool FromServer() const;
  // Whether the connection can no longer be trusted (link failures,
  // timeouts, cancellation).
  bool ConnectionLevel() const;
  // Whether the driver manager rejected the connection text or driver.
  bool DriverManager() const;
};

// The Error of a failed call: the text is d.Message(), the payload d.
Error DiagError(Diag d);
// The diagnostics an error of this layer carries; for any other error one
// record with its text.
Diag DiagOf(const Error& e);

// Removes leading "[...]" groups: "[FreeTDS][SQL Server]Invalid …" →
// "Invalid …".
std::string StripPrefixes(std::string_view message);

// UTF-8 ↔ UTF-16 (invalid sequences become U+FFFD).
std::u16string ToUtf16(std::string_view s);
std::string ToUtf8(std::u16string_view s);
void AppendUtf8(std::string& out, std::u16string_view s);
// The length ToUtf16(s) has, counted without making it.
std::size_t Utf16Length(std::string_view s);

class Statement;

class Connection {
 public:
  // Connects with `conn_string`. login_timeout_s 0 keeps the driver's.
  static Result<std::unique_ptr<Connection>> Open(
      const std::string& conn_string, int login_timeout_s);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Asks the driver whether the link is known to be dead (sends nothing).
  bool Dead();
  // Turns autocommit off (a transaction is open from then on) or back on.
  Error SetAutocommit(bool on);
  // Commits or rolls back the open transaction (autocommit off).
  Error EndTransaction(bool commit);
  // The server's major version (16 for SQL Server 2022), 0 when unknown.
  int ServerMajorVersion() const { return server_major_; }
  void* handle() const { return dbc_; }

  // The statement handle of this connection, allocated on first use and
  // reused by every statement after it (each ends with Statement::Close);
  // freed with the connection.
  Result<Statement*> statement();

 private:
  Connection() = default;
  void* env_ = nullptr;  // the environment it was made in
  void* dbc_ = nullptr;
  int server_major_ = 0;
  std::unique_ptr<Statement> stmt_;
};

// A typed parameter for Statement::Execute. A text is `shared` when set
// (a text kept elsewhere, unchanged while the statement runs), else `own`.
struct Param {
  enum class Type { kBigint, kFloat, kNText, kNull };
  Type type = Type::kNull;
  Type null_type = Type::kNText;  // C/SQL type used for a NULL
  std::int64_t i = 0;
  double d = 0;
  const std::u16string* shared = nullptr;
  std::u16string own;
  std::int64_t indicator = 0;  // the driver reads it at execution

  const std::u16string& text() const { return shared ? *shared : own; }
};

class Statement {
 public:
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Whole seconds after which the driver itself gives up (0: never).
  void SetQueryTimeout(int seconds);
  // Binds `params` and executes `call_text`. The params stay where they are
  // until the results have been read.
  Error Execute(std::u16string_view call_text, std::vector<Param>& params);
  // Cancels the running Execute/Fetch from another thread.
  void Cancel();
  // The columns of the current result (empty for a statement without rows).
  // While a result has the columns of the one before on this handle, the
  // same shape is given back; equal shapes of different handles are one.
  Result<ResultColumns> Columns();
  // Next row: true a row was read, false no more rows.
  Result<bool> Fetch();
  // Cell readers for the current row (columns in increasing order): true
  // when a value was read into *v, false for NULL.
  Result<bool> GetInt(int col, std::int64_t* v);
  Result<bool> GetDouble(int col, double* v);
  Result<bool> GetText(int col, std::string* v);
  Result<bool> GetAscii(int col, std::string* v);
  struct Timestamp {
    int year, month, day, hour, minute, second;
    long nanosecond;
  };
  Result<bool> GetTimestamp(int col, Timestamp* v);
  // Moves to the next result: true another result, false none.
  Result<bool> MoreResults();
  // Rows changed by the last statement, -1 when unknown.
  std::int64_t RowCount();
  // Ends the statement: discards what is left of its results and unbinds
  // its parameters; the handle is then ready for the next one.
  void Close();

 private:
  friend class Connection;
  explicit Statement(void* handle) : stmt_(handle) {}
  Error Failure();
  void* stmt_ = nullptr;
  std::size_t bound_ = 0;  // parameters bound by the last Execute
  int timeout_ = 0;        // as last set
  // The last described columns, in the driver's wide form.
  std::vector<std::u16string> described_names_;
  std::vector<int> described_types_;
  ResultColumns described_;
};

// SQL type codes the reader distinguishes.
enum SqlTypeClass {
  kTypeInt,
  kTypeExact,
  kTypeFloat,
  kTypeText,
  kTypeDate,
  kTypeTime,
  kTypeTimestamp,
  kTypeOffset,
  kTypeBinary
};
SqlTypeClass ClassOf(int sql_type);

}  // namespace itemgate::db::odbc
