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
  // The match is made once per result shape and record type, and kept with
  // the shape.
  explicit RecordReader(const ResultColumns& result_columns) {
    const ResultShape* shape = result_columns.shape();
    if (!shape) {
      own_.assign(FieldsOf<Record>().size(), -1);
      index_ = &own_;
      return;
    }
    index_ = &shape->IndexFor(&kTag, [&] { return Match(shape->names()); });
  }
  explicit RecordReader(const std::vector<std::string>& result_columns)
      : own_(Match(result_columns)), index_(&own_) {}
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // A new record from `row`; unmatched fields, NULLs and values that do
  // not convert stay empty.
  Record Read(const std::vector<Cell>& row) const {
    Record r;
    auto fields = FieldsOf<Record>();
    const std::vector<int>& index = *index_;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const int col = index[i];
      if (col < 0 || static_cast<std::size_t>(col) >= row.size()) continue;
      fields[i].Set(
          r, ConvertCell(row[static_cast<std::size_t>(col)], fields[i].type()));
    }
    return r;
  }

 private:
  static constexpr char kTag = 0;  // identifies Record in a shape's indexes

  static std::vector<int> Match(
      const std::vector<std::string>& result_columns) {
    std::vector<std::string_view> columns;
    std::vector<std::string_view> names;
    for (const auto& f : FieldsOf<Record>()) {
      columns.push_back(f.column);
      names.push_back(f.name);
    }
    return MatchResultColumns(result_columns, columns, names);
  }

  std::vector<int> own_;  // when not kept with a shape
  const std::vector<int>* index_;
};

// The column names of a record, in field order.
template <class Record>
const std::vector<std::string_view>& RecordColumns() {
  static const std::vector<std::string_view> columns = [] {
    std::vector<std::string_view> out;
    for (const auto& f : FieldsOf<Record>()) out.push_back(f.column);
    return out;
  }();
  return columns;
}

}  // namespace itemgate::db
