// SET-list helpers of the two updates.
#include "dao/internal/update.h"

#include <algorithm>

#include "core/base/ascii.h"

namespace itemgate::dao::internal {

Error NoTableError(std::string_view table) {
  return Error::New("The table \"" + std::string(table) +
                    "\" may not exist, or the table contains no fields");
}

Error NoMatchError(std::string_view table) {
  return Error::New("input data match no fields in table \"" +
                    std::string(table) + "\"");
}

Error EmptyDataError() {
  return Error::WithCode(codes::kMissingParameter, "data cannot be empty");
}

std::vector<SetItem> SortByPosition(std::vector<SetItem> items,
                                    const db::ColumnList& table_columns) {
  std::stable_sort(items.begin(), items.end(),
                   [&](const SetItem& a, const SetItem& b) {
                     return table_columns.PositionOf(a.column) <
                            table_columns.PositionOf(b.column);
                   });
  return items;
}

db::SqlValue WriteValue(const SetItem& item) {
  if (const auto* t = std::get_if<OptDateTime>(&item.value); t && *t) {
    const std::string base = ascii::Lowered(db::BaseType(item.column->type));
    if (base == "date") return db::SqlValue::Text((*t)->DateText());
    if (base == "time") return db::SqlValue::Text((*t)->TimeText());
  }
  return db::SqlValue::FromField(item.value);
}

}  // namespace itemgate::dao::internal
