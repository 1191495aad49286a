// Helpers shared by the translator's files: the translation of statements
// (translate.cpp), CREATE TABLE (create_table.cpp) and batch splitting
// (split.cpp). Internal to the translator.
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

// The ")" matching the "(" at `open`, or `end`.
std::size_t MatchingParen(const Tokens& v, std::size_t open, std::size_t end);

// Reads a (possibly schema-qualified) table name at `i`; returns the index
// after it and the bare name, or false.
bool ReadName(const Tokens& v, std::size_t i, std::size_t* next,
              std::string* name);

// "Incorrect syntax near" the token at `i` (the last one past the end).
std::optional<SyntaxError> Near(const Tokens& v, std::size_t i);

// Translates the tokens `v` of one statement or expression.
Translation TranslateTokens(const Tokens& v, const Schema& schema,
                            const std::map<std::string, SqlType>& param_types);

// CREATE TABLE: the SQLite statement and the table's definition.
Translation CreateTable(const Tokens& v, const Schema& schema,
                        const std::map<std::string, SqlType>& param_types);

}  // namespace standin::sql::internal
