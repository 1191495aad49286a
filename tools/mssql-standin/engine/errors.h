// SQL Server's errors for the engine: building them, their severities, which
// ones end only their statement, and the reading of SQLite's messages.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "sql/translate.h"

namespace standin::errors {

ServerError MakeError(int number, const std::string& message,
                      int severity = 16);

// The severity SQL Server gives error `number`.
int SeverityOf(int number);

// Errors that end only their statement; the rest of the batch still runs.
bool StatementOnly(int number);

// What a duplicate key message needs of a table: its name as created and
// its keys.
struct TableKeys {
  std::string name;
  std::vector<sql::ConstraintDef> constraints;
};
using FindKeys =
    std::function<std::optional<TableKeys>(const std::string& table)>;

// The SQL Server error for SQLite's `message` while running `tr`:
// `assigned` holds the values written into columns (lower-case name →
// text), `statement_text` the statement as sent, `db_name` the database.
ServerError FromSqlite(const std::string& message, const sql::Translation& tr,
                       const std::map<std::string, std::string>& assigned,
                       const std::string& statement_text,
                       const std::string& db_name, const FindKeys& find_keys);

}  // namespace standin::errors
