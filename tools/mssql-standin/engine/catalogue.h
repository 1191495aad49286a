// The catalogue schema of a small shop's POS database (the four tables the
// service reads, with SQL Server types a real installation would use) and a
// deterministic demo data set for it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"

namespace standin::catalogue {

// T-SQL CREATE TABLE statements of t_item_info, t_item_storage, t_item_lb and
// t_sys_sup_info.
const std::vector<std::pair<std::string, std::string>>& Tables();  // (name, statement)

// One demo row: the table, its key column and value (seeding skips rows
// whose key exists), and the column values (converted to the column types
// by the engine).
struct Row {
  std::string table;
  std::string key_column;
  std::vector<std::pair<std::string, Cell>> values;
};

// The demo rows, the same on every call: categories, suppliers, a few
// hundred items and their stock rows.
std::vector<Row> DemoRows();

}  // namespace standin::catalogue
