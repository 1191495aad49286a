// The translator of one statement's tokens into SQLite text: it finds the
// tables in scope, marks the values that meet typed columns (coercions.cpp),
// rewrites '+' (concatenation.cpp) and writes the SQLite text (emit.cpp).
// Internal to the translator; one Translator per statement, on one thread.
//
//   Translator tr(schema, param_types);
//   Translation t = tr.Run(tokens);
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sql/translate_internal.h"

namespace standin::sql::internal {

// A table named in the statement and its alias ("" when none).
struct TableRef {
  std::string table;
  std::string alias;
};

// The tables a statement names after FROM, JOIN, INTO, UPDATE and DELETE.
std::vector<TableRef> FindTables(const Tokens& v);

class Translator {
 public:
  Translator(const Schema& schema,
             const std::map<std::string, SqlType>& param_types)
      : schema_(schema), param_types_(param_types) {}

  Translation Run(Tokens v);

 private:
  // A text column compared with a numeric parameter: the column reference
  // [first, last] converts row by row to the parameter's type `to`.
  struct Wrap {
    std::size_t first, last;
    std::string to, from;
  };

  // ---- scope and coercions (translator.cpp, coercions.cpp)
  const ColumnInfo* Resolve(const std::string& qualifier,
                            const std::string& column,
                            std::string* table) const;
  std::optional<SqlType> ValueType(const Token& t) const;
  void AddCoercion(Token& value, const ColumnInfo& col,
                   const std::string& table, bool assignment, Translation& out);
  void ExactNumber(Tokens& v, std::size_t b, std::size_t e,
                   const ColumnInfo& col, const std::string& table,
                   Translation& out);
  void FindComparisons(Tokens& v, Translation& out);
  void CompareWithColumn(Token& value, const ColumnInfo& col,
                         const std::string& table, std::size_t first,
                         std::size_t last, std::vector<Wrap>* wraps,
                         Translation& out);
  void ComparisonAt(Tokens& v, std::size_t i, std::vector<Wrap>* wraps,
                    Translation& out);
  void ListAt(Tokens& v, std::size_t i, Translation& out);
  void FindAssignments(Tokens& v, Translation& out);
  void InsertAssignments(Tokens& v, Translation& out);
  void InsertRow(Tokens& v, std::size_t open,
                 const std::vector<const ColumnInfo*>& targets,
                 const std::string& table, Translation& out);
  void UpdateAssignments(Tokens& v, Translation& out);
  void SetItem(Tokens& v, std::size_t b, std::size_t e, Translation& out);

  // ---- the SQLite text (emit.cpp). Each Emit* for a construct at `i`
  // returns false when the token does not start it, else writes it and
  // leaves `i` on its last token.
  void Emit(const Tokens& v, std::size_t b, std::size_t e);
  bool EmitBracketOrHint(const Tokens& v, std::size_t e, std::size_t& i);
  bool EmitStatementWord(const Tokens& v, std::size_t b, std::size_t e,
                         std::size_t& i);
  bool EmitSelect(const Tokens& v, std::size_t e, std::size_t& i);
  bool EmitOffset(const Tokens& v, std::size_t e, std::size_t& i);
  bool EmitObjectName(const Tokens& v, std::size_t b, std::size_t e,
                      std::size_t& i);
  bool EmitCall(const Tokens& v, std::size_t e, std::size_t& i);
  void EmitCast(const Tokens& v, std::size_t i, std::size_t close,
                bool is_convert);
  void EmitToken(const Token& t);
  void Put(const std::string& s, bool space = true);
  void FlushLimits(int depth);

  const Schema& schema_;
  const std::map<std::string, SqlType>& param_types_;
  std::vector<TableRef> tables_;
  std::string out_;
  int depth_ = 0;
  struct Limit {
    int depth;
    std::string text;
  };
  std::vector<Limit> limits_;
  int next_coercion_ = 0;
  bool glue_ = false;  // the next piece follows without a blank (a call's "(")
};

}  // namespace standin::sql::internal
