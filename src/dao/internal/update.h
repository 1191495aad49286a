// The SET list of an update: record fields matched to the table's columns.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/base/fields.h"
#include "core/base/result.h"
#include "core/db/columns.h"
#include "core/db/value.h"

namespace itemgate::dao::internal {

// One record field matched to its table column.
struct SetItem {
  std::string_view field_column;     // the record's column name
  const db::TableColumn* column;     // the table's column
  FieldValue value;
};

// The record's fields matched by name to `table_columns`
// (ColumnList::MatchAll: exact names first, then letters and digits ignoring
// case, each table column used once), in table column order. Fails with "The table \"<t>\" may not exist, or the table
// contains no fields" for an empty list and "input data match no fields in
// table \"<t>\"" when nothing matches.
template <class Record>
Result<std::vector<SetItem>> MatchRecord(const Record& r,
                                         const db::ColumnList& table_columns,
                                         std::string_view table);

// The value a field is written as: date-times into a column of type date go
// as text 2025-03-09, into type time as text 14:05:09.
db::SqlValue WriteValue(const SetItem& item);

// The "data cannot be empty" error (code 54).
Error EmptyDataError();

// Implementation.
Error NoTableError(std::string_view table);
Error NoMatchError(std::string_view table);
std::vector<SetItem> SortByPosition(std::vector<SetItem> items,
                                    const db::ColumnList& table_columns);

template <class Record>
Result<std::vector<SetItem>> MatchRecord(const Record& r,
                                         const db::ColumnList& table_columns,
                                         std::string_view table) {
  if (table_columns.columns.empty()) return NoTableError(table);
  std::vector<std::string_view> names;
  for (const auto& f : FieldsOf<Record>()) names.push_back(f.column);
  const std::vector<const db::TableColumn*> matched = table_columns.MatchAll(names);
  std::vector<SetItem> items;
  std::size_t i = 0;
  for (const auto& f : FieldsOf<Record>()) {
    if (const db::TableColumn* c = matched[i++]) items.push_back(SetItem{f.column, c, f.Get(r)});
  }
  if (items.empty()) return NoMatchError(table);
  return SortByPosition(std::move(items), table_columns);
}

}  // namespace itemgate::dao::internal
