// Result rows into cells.
#include "core/db/internal/reader.h"

#include <chrono>

namespace itemgate::db::internal {
namespace {

// The local offset now, read again once a second at most.
int LocalOffsetMinutes() {
  thread_local std::int64_t second = -1;
  thread_local int offset = 0;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  if (now != second) {
    offset = DateTime::NowLocal().offset_minutes;
    second = now;
  }
  return offset;
}

// Reads column `col` (1-based) of the current row into `cell`.
Error ReadCell(odbc::Statement& stmt, int col, odbc::SqlTypeClass type,
               int local_offset, Cell& cell) {
  Result<bool> got = false;
  switch (type) {
    case odbc::kTypeInt:
      got = stmt.GetInt(col, &cell.i);
      cell.kind = Cell::Kind::kInt;
      break;
    case odbc::kTypeExact:
      got = stmt.GetAscii(col, &cell.text);
      cell.kind = Cell::Kind::kDecimal;
      break;
    case odbc::kTypeFloat:
      got = stmt.GetDouble(col, &cell.d);
      cell.kind = Cell::Kind::kFloat;
      break;
    case odbc::kTypeDate:
    case odbc::kTypeTimestamp: {
      odbc::Statement::Timestamp ts{};
      got = stmt.GetTimestamp(col, &ts);
      cell.kind =
          type == odbc::kTypeDate ? Cell::Kind::kDate : Cell::Kind::kDateTime;
      cell.time = DateTime{ts.year,
                           ts.month,
                           ts.day,
                           ts.hour,
                           ts.minute,
                           ts.second,
                           static_cast<int>(ts.nanosecond),
                           local_offset};
      break;
    }
    case odbc::kTypeTime:
    case odbc::kTypeOffset: {
      std::string text;
      got = stmt.GetText(col, &text);
      cell.kind = type == odbc::kTypeOffset ? Cell::Kind::kDateTimeOffset
                                            : Cell::Kind::kTime;
      if (got.ok() && *got) {
        if (auto t = ParseSqlDateTime(text, local_offset)) {
          cell.time = *t;
        } else {
          got = false;  // unreadable: the empty value
        }
      }
      break;
    }
    case odbc::kTypeBinary:
      cell.kind = Cell::Kind::kBinary;
      got = true;
      break;
    case odbc::kTypeText:
      got = stmt.GetText(col, &cell.text);
      cell.kind = Cell::Kind::kText;
      break;
  }
  if (!got) return got.error();
  if (!*got) cell = Cell();
  return Error();
}

// The rows of the current result into rs->rows (when `keep`) or skipped.
Error ReadRows(odbc::Statement& stmt, const ResultColumns& columns, bool keep,
               ResultSet* rs) {
  // The classes of the columns, made once per result shape and kept with
  // it; one more entry at the end says whether a column needs the local
  // offset.
  static constexpr char kClassesKey = 0;
  const ResultShape& shape = *columns.shape();
  const std::vector<int>& classes = shape.IndexFor(&kClassesKey, [&] {
    std::vector<int> out;
    bool timed = false;
    for (int t : shape.sql_types()) {
      const odbc::SqlTypeClass c = odbc::ClassOf(t);
      out.push_back(c);
      timed = timed || c == odbc::kTypeDate || c == odbc::kTypeTimestamp ||
              c == odbc::kTypeTime || c == odbc::kTypeOffset;
    }
    out.push_back(timed);
    return out;
  });
  const std::size_t n = classes.size() - 1;
  const bool timed = classes.back() != 0;
  const int local_offset = keep && timed ? LocalOffsetMinutes() : 0;
  for (;;) {
    Result<bool> row = stmt.Fetch();
    if (!row) return row.error();
    if (!*row) return Error();
    if (!keep) continue;
    std::vector<Cell>& cells = rs->rows.emplace_back(n);
    for (std::size_t c = 0; c < n; ++c) {
      if (Error failed = ReadCell(stmt, static_cast<int>(c + 1),
                                  static_cast<odbc::SqlTypeClass>(classes[c]),
                                  local_offset, cells[c])) {
        rs->rows.pop_back();
        return failed;
      }
    }
  }
}

}  // namespace

Error ReadResults(odbc::Statement& stmt, ResultSet* rs) {
  bool have_rows = false;
  for (int round = 0; round < 10'000; ++round) {
    Result<ResultColumns> columns = stmt.Columns();
    if (!columns) return columns.error();
    if (!columns->empty()) {
      const bool keep = !have_rows;
      have_rows = true;
      if (keep) rs->columns = *columns;
      if (Error failed = ReadRows(stmt, *columns, keep, rs)) return failed;
    }
    Result<bool> more = stmt.MoreResults();
    if (!more) return more.error();
    if (!*more) break;
  }
  return Error();
}

}  // namespace itemgate::db::internal
