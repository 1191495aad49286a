// Translation of T-SQL statements into SQLite: splitting a batch into
// statements, rewriting identifiers, literals, TOP, functions and string
// concatenation, and finding where a value meets a typed column so the
// engine can convert it the way SQL Server does.
//
//   std::vector<Token> tokens;  Tokenize(batch, &tokens);
//   for (const StatementRange& r : SplitBatch(tokens)) {
//     Translation t = Translate(batch, tokens, r, schema, param_types);
//     ...
//   }
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "sql/tokenizer.h"

namespace standin::sql {

struct ColumnInfo {
  std::string name;
  SqlType type;
  bool nullable = true;
  bool identity = false;
};

// What the translator needs to know of the tables. Names compare without
// regard to case.
class Schema {
 public:
  virtual ~Schema() = default;
  // The columns of a user table in position order, or nullptr when unknown.
  virtual const std::vector<ColumnInfo>* Columns(const std::string& table) const = 0;
};

// A range of tokens forming one statement: [begin, end).
struct StatementRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Splits a tokenized batch into statements: at semicolons and where a
// statement keyword starts a new statement (batches need no semicolons).
std::vector<StatementRange> SplitBatch(const std::vector<Token>& tokens);

// The parts of "IF condition statement [ELSE statement]". False when the
// range is not such a statement.
struct IfParts {
  StatementRange condition;
  StatementRange body;
  StatementRange otherwise;
  bool has_else = false;
};
bool SplitIf(const std::vector<Token>& tokens, const StatementRange& range, IfParts* out);

// A value the engine must convert before binding: a parameter or a literal
// that meets a column, either written into it or compared with it.
struct Coercion {
  std::string bind_name;  // parameter name in the translated text, "@p2__c1"
  std::string param;      // source parameter, lower case ("@p2"); empty for a literal
  std::string literal;    // literal content when `param` is empty
  bool literal_unicode = false;  // N'...' (nvarchar) or '...' (varchar)
  bool literal_number = false;   // a numeric literal, kept exact
  SqlType target;         // the column's type
  std::string column;
  std::string table;
  bool assignment = false;  // true: INSERT/UPDATE value; false: comparison
};

struct ConstraintDef {
  std::string name;
  bool primary = false;
  std::vector<std::string> columns;
};

struct TableDef {
  std::string name;
  std::vector<ColumnInfo> columns;
  std::vector<ConstraintDef> constraints;
};

enum class StatementKind {
  kQuery,         // returns rows
  kModify,        // INSERT / UPDATE / DELETE: a row count
  kIgnore,        // session statements: SET, USE, transactions
  kDatatypeInfo,  // sp_datatype_info*: an empty type list
  kCreateTable,
  kDropTable,
  kWaitfor,       // WAITFOR DELAY 'hh:mm:ss'
  kOther,         // any other statement run as it is translated
};

struct Translation {
  StatementKind kind = StatementKind::kOther;
  std::string sql;  // SQLite text
  std::vector<Coercion> coercions;
  std::optional<TableDef> create;        // kCreateTable
  std::vector<std::string> drop_tables;  // kDropTable
  bool drop_if_exists = false;
  int wait_ms = 0;  // kWaitfor
  std::string insert_table;  // INSERT target, for error messages
  // Literal values written into columns (lower-case name → value text),
  // for duplicate key messages.
  std::map<std::string, std::string> literal_values;
  std::optional<SyntaxError> error;
};

// Translates the statement `range` of `tokens` (from `text`). `param_types`
// maps lower-case parameter names ("@p1") to their declared types.
Translation Translate(const std::string& text, const std::vector<Token>& tokens,
                      const StatementRange& range, const Schema& schema,
                      const std::map<std::string, SqlType>& param_types);

// Quotes an identifier for SQLite.
std::string QuoteIdent(const std::string& name);

}  // namespace standin::sql
