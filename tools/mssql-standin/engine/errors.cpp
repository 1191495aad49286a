// SQL Server's errors for what SQLite reports: its error messages read back
// into numbers and texts, with the severities SQL Server gives them.
#include "engine/errors.h"

#include <cstring>

#include "engine/functions.h"
#include "sql/tokenizer.h"

namespace standin::errors {
namespace {

std::string Unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
    s = s.substr(1, s.size() - 2);
  return s;
}

// Whether `message` starts with `prefix`; the rest in `rest`.
bool After(const std::string& message, const char* prefix, std::string* rest) {
  if (message.rfind(prefix, 0) != 0) return false;
  *rest = message.substr(std::strlen(prefix));
  return true;
}

// Unknown tables, columns and ambiguous names.
std::optional<ServerError> NameError(const std::string& message) {
  std::string rest;
  if (After(message, "no such table: ", &rest)) {
    std::size_t dot = rest.find('.');
    if (dot != std::string::npos && rest.substr(0, dot) == "main")
      rest = rest.substr(dot + 1);
    if (rest.rfind("standin_sys_", 0) == 0) rest = "sys." + rest.substr(12);
    return MakeError(208, "Invalid object name '" + rest + "'.");
  }
  if (After(message, "no such column: ", &rest)) {
    if (rest.find('.') != std::string::npos)
      return MakeError(4104, "The multi-part identifier \"" + rest +
                                 "\" could not be bound.");
    return MakeError(207, "Invalid column name '" + Unquote(rest) + "'.");
  }
  if (message.find(" has no column named ") != std::string::npos)
    return MakeError(
        207, "Invalid column name '" +
                 message.substr(message.find(" has no column named ") + 21) +
                 "'.");
  if (After(message, "ambiguous column name: ", &rest))
    return MakeError(209, "Ambiguous column name '" + rest + "'.");
  return std::nullopt;
}

// Syntax errors SQLite found in the translated text.
std::optional<ServerError> SyntaxErrorOf(const std::string& message,
                                         const std::string& statement_text) {
  if (message.rfind("near \"", 0) == 0) {
    std::size_t end = message.find("\": syntax error");
    std::string near = message.substr(
        6, end == std::string::npos ? std::string::npos : end - 6);
    return MakeError(102, "Incorrect syntax near '" + Unquote(near) + "'.", 15);
  }
  if (message == "incomplete input") {
    std::string last = statement_text;
    std::size_t sp = last.find_last_of(" \t\r\n");
    if (sp != std::string::npos) last = last.substr(sp + 1);
    return MakeError(102, "Incorrect syntax near '" + last + "'.", 15);
  }
  return std::nullopt;
}

// "UNIQUE constraint failed: t.c1, t.c2": SQL Server's duplicate key
// message, with the constraint's name and the values written when known.
ServerError DuplicateKey(const std::string& rest,
                         const std::map<std::string, std::string>& assigned,
                         const FindKeys& find_keys) {
  // "t.c1, t.c2"
  std::string table = rest.substr(0, rest.find('.'));
  std::vector<std::string> cols;
  std::size_t start = 0;
  while (start < rest.size()) {
    std::size_t comma = rest.find(", ", start);
    std::string part = rest.substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    std::size_t dot = part.find('.');
    cols.push_back(dot == std::string::npos ? part : part.substr(dot + 1));
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
  std::string name = "UQ_" + table;
  bool primary = false;
  if (std::optional<TableKeys> t = find_keys(table)) {
    table = t->name;
    for (const sql::ConstraintDef& c : t->constraints) {
      if (c.columns.size() != cols.size()) continue;
      bool same = true;
      for (std::size_t k = 0; k < cols.size(); ++k)
        same = same && sql::EqualsNoCase(c.columns[k], cols[k]);
      if (same) {
        name = c.name;
        primary = c.primary;
      }
    }
  }
  std::string msg = std::string("Violation of ") +
                    (primary ? "PRIMARY KEY" : "UNIQUE KEY") + " constraint '" +
                    name + "'. Cannot insert duplicate key in object 'dbo." +
                    table + "'.";
  std::string key;
  bool all = true;
  for (const std::string& c : cols) {
    auto it = assigned.find(sql::Lower(c));
    if (it == assigned.end())
      all = false;
    else
      key += (key.empty() ? "" : ", ") + it->second;
  }
  if (all) msg += " The duplicate key value is (" + key + ").";
  return MakeError(2627, msg, 14);
}

std::optional<ServerError> ConstraintError(
    const std::string& message, const sql::Translation& tr,
    const std::map<std::string, std::string>& assigned,
    const std::string& db_name, const FindKeys& find_keys) {
  std::string rest;
  if (After(message, "UNIQUE constraint failed: ", &rest) ||
      After(message, "PRIMARY KEY constraint failed: ", &rest))
    return DuplicateKey(rest, assigned, find_keys);
  if (After(message, "NOT NULL constraint failed: ", &rest)) {
    std::size_t dot = rest.find('.');
    std::string table = rest.substr(0, dot),
                col = dot == std::string::npos ? rest : rest.substr(dot + 1);
    std::string verb =
        tr.kind == sql::StatementKind::kModify && !tr.insert_table.empty()
            ? "INSERT"
            : "UPDATE";
    return MakeError(515, "Cannot insert the value NULL into column '" + col +
                              "', table '" + db_name + ".dbo." + table +
                              "'; column does not allow nulls. " + verb +
                              " fails.");
  }
  if (After(message, "CHECK constraint failed: ", &rest) ||
      message.find("FOREIGN KEY constraint failed") != std::string::npos)
    return MakeError(547, "The statement conflicted with a constraint" +
                              (rest.empty() ? "" : " \"" + rest + "\"") + ".");
  return std::nullopt;
}

// Objects that exist already, unknown functions, value counts that do not
// match the columns, locks and collations.
std::optional<ServerError> OtherError(const std::string& message) {
  std::string rest;
  if (After(message, "table ", &rest) &&
      rest.find(" already exists") != std::string::npos)
    return MakeError(2714,
                     "There is already an object named '" +
                         Unquote(rest.substr(0, rest.find(" already exists"))) +
                         "' in the database.");
  if (After(message, "no such function: ", &rest)) {
    if (rest.rfind("tsql_", 0) == 0) rest = rest.substr(5);
    return MakeError(
        195, "'" + rest + "' is not a recognized built-in function name.", 15);
  }
  if (After(message, "wrong number of arguments to function ", &rest)) {
    if (rest.rfind("tsql_", 0) == 0) rest = rest.substr(5);
    std::size_t paren = rest.find('(');
    return MakeError(174,
                     "The " + rest.substr(0, paren) +
                         " function was given the wrong number of arguments.",
                     15);
  }
  if (message.find(" values for ") != std::string::npos &&
      message.find(" columns") != std::string::npos) {
    return MakeError(110,
                     "There are fewer columns in the INSERT statement than "
                     "values specified in the VALUES "
                     "clause. The number of values in the VALUES clause must "
                     "match the number of columns "
                     "specified in the INSERT statement.",
                     15);
  }
  if (message.find("has ") != std::string::npos &&
      message.find(" values were supplied") != std::string::npos)
    return MakeError(213,
                     "Column name or number of supplied values does not match "
                     "table definition.");
  if (message.find("database is locked") != std::string::npos ||
      message.find("database table is locked") != std::string::npos)
    return MakeError(1222, "Lock request time out period exceeded.");
  if (After(message, "no such collation sequence: ", &rest))
    return MakeError(448, "Invalid collation '" + rest + "'.");
  return std::nullopt;
}

}  // namespace

ServerError MakeError(int number, const std::string& message, int severity) {
  ServerError e;
  e.number = number;
  e.message = message;
  e.severity = severity;
  return e;
}

int SeverityOf(int number) {
  switch (number) {
    case 102:
    case 105:
    case 113:
    case 137:
    case 156:
      return 15;
    case 2627:
    case 2601:
      return 14;
    default:
      return 16;
  }
}

// Errors that end only their statement; the rest of the batch still runs.
bool StatementOnly(int number) {
  return number == 2627 || number == 2601 || number == 515 || number == 547 ||
         number == 8152 || number == 2628 || number == 3701 || number == 2714;
}

ServerError FromSqlite(const std::string& message, const sql::Translation& tr,
                       const std::map<std::string, std::string>& assigned,
                       const std::string& statement_text,
                       const std::string& db_name, const FindKeys& find_keys) {
  if (auto e = functions::ErrorFromMessage(message)) {
    e->severity = SeverityOf(e->number);
    return *e;
  }
  if (auto e = NameError(message)) return *e;
  if (auto e = SyntaxErrorOf(message, statement_text)) return *e;
  if (auto e = ConstraintError(message, tr, assigned, db_name, find_keys))
    return *e;
  if (auto e = OtherError(message)) return *e;
  return MakeError(50000, message);
}

}  // namespace standin::errors
