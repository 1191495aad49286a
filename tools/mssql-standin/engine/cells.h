// Cells between SQL Server types and SQLite storage: binding a value the
// way the stand-in stores it, reading a stored value back by its declared
// type, and typing an expression column by the values it produced.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <vector>

#include "engine/engine.h"
#include "sql/types.h"

namespace standin::cells {

// Binds a cell of SQL Server type `t` the way the stand-in stores it.
void BindCell(sqlite3_stmt* st, int index, const Cell& c, const SqlType& t);

// Reads column `i` of the current row as a cell of declared type `t`
// (of family `family`, when the caller knows it already).
Cell ReadCell(sqlite3_stmt* st, int i, const SqlType& t);
Cell ReadCell(sqlite3_stmt* st, int i, const SqlType& t, sql::Family family);

// The type of expression column `col`, decided by its values; the values
// are converted to that type in place.
SqlType TypeByValues(std::vector<std::vector<Cell>>& rows, std::size_t col);

}  // namespace standin::cells
