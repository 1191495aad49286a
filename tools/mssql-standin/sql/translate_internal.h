// Helpers shared by the translator's files: the statements (translate.cpp),
// the expression translator (translator.h and its parts), CREATE TABLE
// (create_table.cpp) and batch splitting (split.cpp). Internal to the
// translator.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sql/translate.h"

namespace standin::sql::internal {

using Tokens = std::vector<Token>;

inline bool IsIdent(const Token& t) {
  return t.kind == TokenKind::kWord || t.kind == TokenKind::kQuotedIdent;
}
inline std::string IdentName(const Token& t) {
  return t.kind == TokenKind::kQuotedIdent ? t.value : t.text;
}

// A token made by the translator rather than read from the text.
Token Synthetic(TokenKind kind, const std::string& text);

// The ")" matching the "(" at `open`, or `end`.
std::size_t MatchingParen(const Tokens& v, std::size_t open, std::size_t end);

// The END that closes the CASE at `start`, or `end`.
std::size_t MatchingEnd(const Tokens& v, std::size_t start, std::size_t end);

// Reads a (possibly schema-qualified) table name at `i`; returns the index
// after it and the bare name, or false.
bool ReadName(const Tokens& v, std::size_t i, std::size_t* next,
              std::string* name);

// "Incorrect syntax near" the token at `i` (the last one past the end).
std::optional<SyntaxError> Near(const Tokens& v, std::size_t i);

// = != <> < > <= >= !< !>
bool IsComparison(const Token& t);
// + - * / % & | ^ ~
bool IsArithmetic(const Token& t);
// Words that separate expressions (a '+' never joins across them).
bool IsBoundaryWord(const Token& t);

// Copies [b, e) of `in` to `out` with every '+' between texts written as a
// call of tsql_add, which concatenates texts and adds numbers as SQL Server
// does.
void RewritePlus(const Tokens& in, std::size_t b, std::size_t e, Tokens* out);

// Translates the tokens `v` of one statement or expression.
Translation TranslateTokens(const Tokens& v, const Schema& schema,
                            const std::map<std::string, SqlType>& param_types);

// CREATE TABLE: the SQLite statement and the table's definition.
Translation CreateTable(const Tokens& v, const Schema& schema,
                        const std::map<std::string, SqlType>& param_types);

}  // namespace standin::sql::internal
