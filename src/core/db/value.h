// Values that cross the database boundary: SqlValue (a bound parameter),
// Cell (one column of one result row) and ResultSet (the rows of a read).
//
//   std::vector<SqlValue> args{SqlValue::Text("6901"), SqlValue::Int(7)};
//   std::string shown = StatementWithValues("... tm=@p1 AND dl=@p2", args);
//
// Plain values; safe to copy between threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/datetime.h"
#include "core/base/fields.h"

namespace itemgate::db {

// A value bound to one @pN parameter. Its kind decides the declared SQL
// type: bigint, float, nvarchar, datetimeoffset(7) (plain datetime on a
// server without it); kNull binds NULL declared as `null_kind`.
struct SqlValue {
  enum class Kind { kNull, kInt64, kDouble, kText, kDateTime };
  Kind kind = Kind::kNull;
  Kind null_kind = Kind::kText;  // declared type of a NULL
  std::int64_t i = 0;
  double d = 0;
  std::string s;
  DateTime t;

  static SqlValue Null(Kind declared = Kind::kText) {
    SqlValue v;
    v.null_kind = declared;
    return v;
  }
  static SqlValue Int(std::int64_t x) {
    SqlValue v;
    v.kind = Kind::kInt64;
    v.i = x;
    return v;
  }
  static SqlValue Double(double x) {
    SqlValue v;
    v.kind = Kind::kDouble;
    v.d = x;
    return v;
  }
  static SqlValue Text(std::string_view x) {
    SqlValue v;
    v.kind = Kind::kText;
    v.s = std::string(x);
    return v;
  }
  static SqlValue Time(const DateTime& x) {
    SqlValue v;
    v.kind = Kind::kDateTime;
    v.t = x;
    return v;
  }
  // A record field's value: int64, double (float widened), text, date-time
  // (absent: NULL declared as a date-time).
  static SqlValue FromField(const FieldValue& f);

  friend bool operator==(const SqlValue&, const SqlValue&) = default;
};

// One column of one result row, as the server typed it.
struct Cell {
  enum class Kind {
    kNull,
    kInt,             // int family and bit
    kDecimal,         // decimal, numeric, money: exact decimal text in `text`
    kFloat,           // float, real
    kText,            // char family, UTF-8
    kDate,            // date: `time` holds the date, clock 00:00:00
    kTime,            // time: `time` holds the clock on 0001-01-01
    kDateTime,        // datetime family: clock time as stored, local offset
    kDateTimeOffset,  // datetimeoffset: clock time and its own offset
    kBinary,          // binary family; never converted
  };
  Kind kind = Kind::kNull;
  std::int64_t i = 0;
  double d = 0;
  std::string text;
  DateTime time;
};

// The columns of one result as the server described them: names as the
// server wrote them and their ODBC SQL types. A described shape is made once
// and shared by every later result with the same columns, and keeps what
// record readers derive from it (which result column each field takes).
class ResultShape {
 public:
  ResultShape(std::vector<std::string> names, std::vector<int> sql_types);
  ~ResultShape();
  ResultShape(const ResultShape&) = delete;
  ResultShape& operator=(const ResultShape&) = delete;

  const std::vector<std::string>& names() const { return names_; }
  const std::vector<int>& sql_types() const { return sql_types_; }

  // The index made by `make` for `key` (one per record type), made on the
  // first call and kept with the shape; later calls return the same one.
  // Safe from any thread.
  template <class Make>
  const std::vector<int>& IndexFor(const void* key, Make&& make) const {
    if (const std::vector<int>* found = FindIndex(key)) return *found;
    return AddIndex(key, make());
  }

 private:
  struct IndexNode;
  const std::vector<int>* FindIndex(const void* key) const;
  const std::vector<int>& AddIndex(const void* key,
                                   std::vector<int> index) const;

  const std::vector<std::string> names_;
  const std::vector<int> sql_types_;
  mutable std::atomic<IndexNode*> indexes_{nullptr};
};

// The column names of a result, read like a vector of strings.
class ResultColumns {
 public:
  ResultColumns() = default;
  explicit ResultColumns(std::shared_ptr<const ResultShape> shape)
      : shape_(std::move(shape)) {}

  std::size_t size() const { return shape_ ? shape_->names().size() : 0; }
  bool empty() const { return size() == 0; }
  const std::string& operator[](std::size_t i) const {
    return shape_->names()[i];
  }
  const std::vector<std::string>& names() const;
  std::vector<std::string>::const_iterator begin() const {
    return names().begin();
  }
  std::vector<std::string>::const_iterator end() const { return names().end(); }
  // Null for a result without columns.
  const ResultShape* shape() const { return shape_.get(); }

 private:
  std::shared_ptr<const ResultShape> shape_;
};

// The rows of one read, with the result columns' names as the server wrote
// them.
struct ResultSet {
  ResultColumns columns;
  std::vector<std::vector<Cell>> rows;
};

// The cell converted to a field of `type`: numbers to int64 (fraction cut
// off), double or float; text unchanged; date-times as stored. NULL and
// values that do not convert give the type's empty value.
FieldValue ConvertCell(const Cell& cell, FieldType type);

// `text` with every @pN replaced by the N-th value of `args` (1-based):
// NULL as null, texts and date-times between single quotes (a backslash
// before each quote inside), date-times as 2025-03-09 14:05:09 in their own
// clock time, numbers in plain decimal (doubles in the shortest form that
// reads back exactly, never with an exponent).
std::string StatementWithValues(std::string_view text,
                                const std::vector<SqlValue>& args);

// As StatementWithValues, for a log line: each text value with its control
// characters escaped and cut as log::SafeValue does.
std::string StatementForLog(std::string_view text,
                            const std::vector<SqlValue>& args);

// A date-time written by the server as text: "2025-03-09", "14:05:09.1234567",
// "2025-03-09 14:05:09[.fffffff]", each optionally followed by " +08:00".
// Without an offset the result carries `default_offset_minutes`. nullopt when
// the text is none of these.
std::optional<DateTime> ParseSqlDateTime(std::string_view text,
                                         int default_offset_minutes);

// One value as StatementWithValues shows it.
std::string ShowValue(const SqlValue& v);

}  // namespace itemgate::db
