// Translation of T-SQL statements into SQLite: the statements the stand-in
// answers itself (session settings, EXEC, DROP/TRUNCATE TABLE, WAITFOR) and
// the token helpers the translator's files share. The expressions of every
// other statement go through the Translator (translator.h).
#include "sql/translate.h"

#include <cstdio>
#include <set>
#include <utility>

#include "sql/translate_internal.h"
#include "sql/translator.h"
#include "sql/types.h"

namespace standin::sql {

namespace internal {

// Sets text and value alike, so that Is, IsOp and IdentName all work on the result. Its begin and
// end stay 0 and do not point into the batch.
Token Synthetic(TokenKind kind, const std::string& text) {
  Token t;
  t.kind = kind;
  t.text = text;
  t.value = text;
  return t;
}

// `open` must be the index of a "(", since the count starts at zero and the loop counts that token
// itself. For ( a ( b ) c ) starting at 0 the depth goes 1, 2, 1, 0 and the result is 6. A result
// equal to `end` means that no match was found.
std::size_t MatchingParen(const Tokens& v, std::size_t open, std::size_t end) {
  int depth = 0;
  for (std::size_t i = open; i < end; ++i) {
    if (v[i].kind == TokenKind::kLParen) ++depth;
    if (v[i].kind == TokenKind::kRParen && --depth == 0) return i;
  }
  return end;
}

// Works like MatchingParen with CASE and END as the pair, so a CASE nested inside another is
// passed over. `start` must be on the CASE.
std::size_t MatchingEnd(const Tokens& v, std::size_t start, std::size_t end) {
  int depth = 0;
  for (std::size_t i = start; i < end; ++i) {
    if (v[i].Is("case")) ++depth;
    if (v[i].Is("end") && --depth == 0) return i;
  }
  return end;
}

// Each further part overwrites the name, so dbo.t_item gives t_item with `next` three tokens on.
// Keywords pass as names too, because IsIdent accepts any bare word; callers must rule them out
// where that matters. On false neither output is touched.
bool ReadName(const Tokens& v, std::size_t i, std::size_t* next,
              std::string* name) {
  if (i >= v.size() || !IsIdent(v[i])) return false;
  *name = IdentName(v[i]);
  std::size_t j = i + 1;
  // A dot is consumed only together with an identifier after it; otherwise `next` is left on the
  // dot.
  while (j + 1 < v.size() && v[j].kind == TokenKind::kDot &&
         IsIdent(v[j + 1])) {
    *name = IdentName(v[j + 1]);
    j += 2;
  }
  *next = j;
  return true;
}

std::optional<SyntaxError> Near(const Tokens& v, std::size_t i) {
  std::string near =
      i < v.size() ? v[i].text : (v.empty() ? "" : v.back().text);
  return SyntaxError{102, "Incorrect syntax near '" + near + "'."};
}

// Judges the operator's text alone, so the '=' of an assignment counts as well and the caller has
// to know the context.
bool IsComparison(const Token& t) {
  if (t.kind != TokenKind::kOp) return false;
  static const std::set<std::string> kOps = {"=",  "!=", "<>", "<", ">",
                                             "<=", ">=", "!<", "!>"};
  return kOps.count(t.text) > 0;
}

// Also true for the '*' of a select list and for a sign before a number, as the neighbouring
// tokens are not looked at.
bool IsArithmetic(const Token& t) {
  if (t.kind != TokenKind::kOp) return false;
  return t.text == "+" || t.text == "-" || t.text == "*" || t.text == "/" ||
         t.text == "%" || t.text == "&" || t.text == "|" || t.text == "^" ||
         t.text == "~";
}

// Quoted identifiers are never boundaries, so a column named [left] still counts as an operand.
bool IsBoundaryWord(const Token& t) {
  if (t.kind != TokenKind::kWord) return false;
  static const std::set<std::string> kWords = {
      "select",    "from",     "where",  "and",     "or",        "not",
      "on",        "as",       "join",   "when",    "then",      "else",
      "case",      "is",       "in",     "like",    "between",   "order",
      "group",     "by",       "having", "set",     "values",    "union",
      "all",       "distinct", "top",    "into",    "asc",       "desc",
      "escape",    "exists",   "inner",  "outer",   "full",      "cross",
      "update",    "delete",   "insert", "collate", "end",       "over",
      "partition", "option",   "with",   "except",  "intersect", "output",
      "left",      "right",    "offset", "fetch",   "rows",      "row",
      "only",      "next",     "first"};
  return kWords.count(Lower(t.text)) > 0;
}

}  // namespace internal

namespace {

using internal::Near;
using internal::ReadName;
using internal::Tokens;

// The kind stays at its default, kOther, and the SQL stays empty, so callers must test `error`
// before using either.
Translation WithError(std::optional<SyntaxError> error) {
  Translation out;
  out.error = std::move(error);
  return out;
}

// EXEC [@r =] name: sp_datatype_info* answers an empty type list; the
// stand-in has no other procedure.
Translation Exec(const Tokens& v) {
  Translation out;
  std::size_t i = 1;
  // Steps over a return variable: in EXEC @rc = sp_x the name is at 3 rather than 1.
  if (i + 1 < v.size() && v[i].kind == TokenKind::kParam && v[i + 1].IsOp("="))
    i += 2;
  std::string proc;
  std::size_t next = 0;
  if (!ReadName(v, i, &next, &proc)) return WithError(Near(v, i));
  // A prefix test, so names with a suffix such as sp_datatype_info_100 match too. Arguments after
  // the name are not examined.
  if (Lower(proc).rfind("sp_datatype_info", 0) == 0) {
    out.kind = StatementKind::kDatatypeInfo;
    return out;
  }
  out.error =
      SyntaxError{2812, "Could not find stored procedure '" + proc + "'."};
  return out;
}

// DROP TABLE [IF EXISTS] name [, name ...]
Translation DropTable(const Tokens& v) {
  Translation out;
  out.kind = StatementKind::kDropTable;
  // Translate has already checked the first two words, DROP and TABLE.
  std::size_t i = 2;
  if (i + 1 < v.size() && v[i].Is("if") && v[i + 1].Is("exists")) {
    out.drop_if_exists = true;
    i += 2;
  }
  while (i < v.size()) {
    std::string name;
    std::size_t next = 0;
    if (!ReadName(v, i, &next, &name)) {
      out.error = Near(v, i);
      return out;
    }
    out.drop_tables.push_back(name);
    i = next;
    if (i < v.size() && v[i].kind == TokenKind::kComma)
      ++i;
    else
      break;
  }
  // Tokens left over after the list are an error, as in DROP TABLE a b, which is reported near b.
  // The second test catches a statement that names no table at all.
  if (i < v.size() || out.drop_tables.empty()) out.error = Near(v, i);
  return out;
}

// TRUNCATE TABLE name → DELETE FROM name.
Translation TruncateTable(const Tokens& v) {
  std::string name;
  std::size_t next = 0;
  // Index 2 exists because Translate comes here only with more than two tokens.
  if (!ReadName(v, 2, &next, &name)) return WithError(Near(v, 2));
  Translation out;
  out.kind = StatementKind::kOther;
  out.sql = "DELETE FROM " + QuoteIdent(name);
  return out;
}

// WAITFOR DELAY 'hh:mm:ss[.mmm]'
Translation Waitfor(const Tokens& v) {
  // Exactly three tokens are accepted, so neither an N'...' literal nor a variable can give the
  // delay.
  if (v.size() != 3 || !v[1].Is("delay") || v[2].kind != TokenKind::kString)
    return WithError(Near(v, 1));
  int h = 0, m = 0, sec = 0, ms = 0;
  // Fields that sscanf does not reach keep their zero. '00:01:30' gives (0 * 60 + 1) * 60 + 30 =
  // 90 seconds, so 90000 ms, and a fraction of .500 adds 500.
  std::sscanf(v[2].value.c_str(), "%d:%d:%d.%d", &h, &m, &sec, &ms);
  Translation out;
  out.kind = StatementKind::kWaitfor;
  out.wait_ms = ((h * 60 + m) * 60 + sec) * 1000 + ms;
  return out;
}

// A statement the Translator writes: a query, a change, or anything else.
Translation Translated(Tokens v, const std::string& first, const Schema& schema,
                       const std::map<std::string, SqlType>& param_types) {
  // SELECT ... INTO creates a table instead of returning rows, so it must not be reported as a
  // query. INTO counts only outside parentheses.
  bool select_into = false;
  if (first == "select") {
    int depth = 0;
    for (const Token& tok : v) {
      if (tok.kind == TokenKind::kLParen) ++depth;
      if (tok.kind == TokenKind::kRParen) --depth;
      if (depth == 0 && tok.Is("into")) select_into = true;
    }
  }
  // A fresh Translator for each statement, because it gathers its output text and coercion numbers
  // in members.
  internal::Translator tr(schema, param_types);
  Translation t = tr.Run(std::move(v));
  // The kind is set after Run, which leaves it at the default.
  if ((first == "select" && !select_into) || first == "with") {
    t.kind = StatementKind::kQuery;
  } else if (first == "insert" || first == "update" || first == "delete" ||
             first == "merge") {
    t.kind = StatementKind::kModify;
  } else {
    t.kind = StatementKind::kOther;
  }
  return t;
}

}  // namespace

std::string QuoteIdent(const std::string& name) {
  std::string r = "\"";
  for (char c : name) {
    // A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier
    // early.
    if (c == '"') r += '"';
    r += c;
  }
  return r + "\"";
}

Translation Translate(const std::string& text, const std::vector<Token>& tokens,
                      const StatementRange& range, const Schema& schema,
                      const std::map<std::string, SqlType>& param_types) {
  (void)text;
  // A copy, because the translator replaces tokens in place while the batch's own tokens stay as
  // they were for the other statements. `range` must lie within `tokens`.
  Tokens v(tokens.begin() + static_cast<std::ptrdiff_t>(range.begin),
           tokens.begin() + static_cast<std::ptrdiff_t>(range.end));
  Translation out;
  if (v.empty()) {
    out.kind = StatementKind::kIgnore;
    return out;
  }
  // Empty when the statement starts with something other than a bare word. None of the cases below
  // match it then, and it falls through to Translated.
  std::string first = v[0].kind == TokenKind::kWord ? Lower(v[0].text) : "";
  static const std::set<std::string> kSession = {
      "set",     "use",  "begin",      "commit", "rollback", "save", "print",
      "declare", "dbcc", "checkpoint", "grant",  "revoke",   "deny"};
  // These statements succeed without producing any SQL, and what follows the first word is not
  // checked.
  if (kSession.count(first)) {
    out.kind = StatementKind::kIgnore;
    return out;
  }
  if (first == "exec" || first == "execute") return Exec(v);
  // Other objects, as in CREATE INDEX or DROP INDEX, fail this test and go through Translated as
  // kOther.
  bool on_table = v.size() > 1 && v[1].Is("table");
  if (first == "create" && on_table)
    return internal::CreateTable(v, schema, param_types);
  if (first == "drop" && on_table) return DropTable(v);
  if (first == "truncate" && on_table && v.size() > 2) return TruncateTable(v);
  if (first == "waitfor") return Waitfor(v);
  // `v` is moved from here, so it must not be used afterwards; `first` is a separate string and
  // stays valid.
  return Translated(std::move(v), first, schema, param_types);
}

}  // namespace standin::sql
