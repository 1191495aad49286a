// Result-column matching for RecordReader.
#include "core/db/record.h"

namespace itemgate::db {

std::vector<int> MatchResultColumns(
    const std::vector<std::string>& result_columns,
    const std::vector<std::string_view>& field_columns,
    const std::vector<std::string_view>& field_names) {
  std::vector<int> index(field_columns.size(), -1);
  std::vector<bool> taken(result_columns.size(), false);
  for (std::size_t f = 0; f < field_columns.size(); ++f) {
    for (std::size_t c = 0; c < result_columns.size(); ++c) {
      if (!taken[c] && result_columns[c] == field_columns[f]) {
        index[f] = static_cast<int>(c);
        taken[c] = true;
        break;
      }
    }
  }
  std::vector<std::string> loose(result_columns.size());
  for (std::size_t c = 0; c < result_columns.size(); ++c) {
    loose[c] = LooseName(result_columns[c]);
  }
  for (std::size_t f = 0; f < field_names.size(); ++f) {
    if (index[f] >= 0) continue;
    const std::string want = LooseName(field_names[f]);
    for (std::size_t c = 0; c < result_columns.size(); ++c) {
      if (!taken[c] && loose[c] == want) {
        index[f] = static_cast<int>(c);
        taken[c] = true;
        break;
      }
    }
  }
  return index;
}

}  // namespace itemgate::db
