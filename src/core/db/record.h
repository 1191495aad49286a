// Rows into records: result columns are matched to a record's fields once
// per result set, then each row fills a new record.
//
//   RecordReader<TItemLb> reader(rs.columns);
//   for (const auto& row : rs.rows) list.push_back(reader.Read(row));
//
// A reader is a plain value used by one thread.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/base/fields.h"
#include "core/db/columns.h"
#include "core/db/value.h"

namespace itemgate::db {

// For each field (by column name and field name), the index of its result
// column or -1: first every field takes the column named exactly as its
// column; then each field still without one takes, in field order, the first
// column not yet taken whose letters and digits equal its field name's,
// ignoring case.
std::vector<int> MatchResultColumns(
    const std::vector<std::string>& result_columns,
    const std::vector<std::string_view>& field_columns,
    const std::vector<std::string_view>& field_names);

template <class Record>
class RecordReader {
 public:
  explicit RecordReader(const std::vector<std::string>& result_columns) {
    std::vector<std::string_view> columns;
    std::vector<std::string_view> names;
    for (const auto& f : FieldsOf<Record>()) {
      columns.push_back(f.column);
      names.push_back(f.name);
    }
    index_ = MatchResultColumns(result_columns, columns, names);
  }

  // A new record from `row`; unmatched fields, NULLs and values that do
  // not convert stay empty.
  Record Read(const std::vector<Cell>& row) const {
    Record r;
    auto fields = FieldsOf<Record>();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const int col = index_[i];
      if (col < 0 || static_cast<std::size_t>(col) >= row.size()) continue;
      fields[i].Set(r, ConvertCell(row[static_cast<std::size_t>(col)], fields[i].type()));
    }
    return r;
  }

 private:
  std::vector<int> index_;
};

// The column names of a record, in field order.
template <class Record>
std::vector<std::string_view> RecordColumns() {
  std::vector<std::string_view> out;
  for (const auto& f : FieldsOf<Record>()) out.push_back(f.column);
  return out;
}

}  // namespace itemgate::db
