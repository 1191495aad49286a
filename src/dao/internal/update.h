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

// The record's fields matched by name to `table_columns` (exact, else
// letters and digits ignoring case), each table column used once, in table
// column order. Fails with "The table \"<t>\" may not exist, or the table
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
  std::vector<SetItem> items;
  std::vector<bool> used(table_columns.columns.size(), false);
  for (const auto& f : FieldsOf<Record>()) {
    const db::TableColumn* c = table_columns.Match(f.column);
    if (!c) continue;
    const std::size_t pos = table_columns.PositionOf(c);
    if (used[pos]) continue;
    used[pos] = true;
    items.push_back(SetItem{f.column, c, f.Get(r)});
  }
  if (items.empty()) return NoMatchError(table);
  return SortByPosition(std::move(items), table_columns);
}

}  // namespace itemgate::dao::internal
