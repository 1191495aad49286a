// Splitting a batch into statements, and IF into its parts.
#include <set>

#include "sql/translate.h"
#include "sql/translate_internal.h"
#include "sql/types.h"

namespace standin::sql {

namespace {

using internal::IsIdent;
using internal::Tokens;

bool StartsStatement(const Tokens& v, std::size_t i, std::size_t start,
                     const std::string& first, bool seen_values,
                     bool seen_set) {
  const Token& t = v[i];
  if (t.kind != TokenKind::kWord) return false;
  const Token& prev = v[i - 1];
  if (t.Is("select")) {
    if (first == "insert" && !seen_values) return false;
    if (prev.Is("union") || prev.Is("all") || prev.Is("except") ||
        prev.Is("intersect"))
      return false;
    if (first == "with" || (first == "create" && prev.Is("as")) ||
        (first == "declare" && prev.Is("for")))
      return false;
    return true;
  }
  if (t.Is("set")) {
    if (first == "update" && !seen_set) return false;
    if (prev.Is("delete") || prev.Is("update") || first == "merge")
      return false;
    return true;
  }
  if (t.Is("insert") || t.Is("update") || t.Is("delete")) {
    if (prev.Is("on") || prev.Is("for") || prev.Is("of") ||
        prev.kind == TokenKind::kComma)
      return false;
    if (first == "merge" || first == "grant" || first == "revoke" ||
        first == "deny")
      return false;
    return true;
  }
  if (t.Is("with")) {
    return i + 2 < v.size() && IsIdent(v[i + 1]) &&
           (v[i + 2].Is("as") || v[i + 2].kind == TokenKind::kLParen) &&
           !v[i + 1].Is("ties");
  }
  if (t.Is("drop") && first == "alter") return false;
  if ((t.Is("exec") || t.Is("execute")) && first == "insert") return false;
  if (t.Is("if") && (prev.Is("table") || prev.Is("view") || prev.Is("index") ||
                     prev.Is("procedure")))
    return false;
  static const std::set<std::string> kStarts = {
      "create",  "drop",  "alter",     "truncate", "declare",   "exec",
      "execute", "use",   "print",     "begin",    "commit",    "rollback",
      "save",    "merge", "grant",     "revoke",   "raiserror", "throw",
      "waitfor", "dbcc",  "checkpoint"};
  (void)start;
  return kStarts.count(Lower(t.text)) > 0;
}

}  // namespace

std::vector<StatementRange> SplitBatch(const std::vector<Token>& tokens) {
  std::vector<StatementRange> ranges;
  std::size_t start = 0;
  int depth = 0;
  std::string first;
  bool seen_values = false, seen_set = false;
  // IF cond statement [ELSE statement] is one statement: 0 in the
  // condition, 1 in the statement, 2 after ELSE, 3 in the ELSE statement.
  int if_stage = -1;
  auto close = [&](std::size_t end) {
    if (end > start) ranges.push_back({start, end});
    first.clear();
    seen_values = seen_set = false;
    if_stage = -1;
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind == TokenKind::kLParen) ++depth;
    if (t.kind == TokenKind::kRParen && depth > 0) --depth;
    if (depth == 0 && t.kind == TokenKind::kSemicolon && if_stage != 0 &&
        if_stage != 2) {
      // "IF c SELECT 1; ELSE ..." keeps going; otherwise a semicolon ends it.
      if (!(if_stage == 1 && i + 1 < tokens.size() &&
            tokens[i + 1].Is("else"))) {
        close(i);
        start = i + 1;
        continue;
      }
    }
    if (depth == 0 && i > start && if_stage == 1 && t.Is("else")) {
      if_stage = 2;
      continue;
    }
    if (depth == 0 && i > start &&
        StartsStatement(tokens, i, start, first, seen_values, seen_set)) {
      if (if_stage == 0 || if_stage == 2) {
        ++if_stage;
        first = Lower(t.text);
        seen_values = seen_set = false;
        continue;
      }
      close(i);
      start = i;
    }
    if (i == start) {
      first = t.kind == TokenKind::kWord ? Lower(t.text) : "";
      if (first == "if") if_stage = 0;
    }
    if (depth == 0 && t.Is("values")) seen_values = true;
    if (depth == 0 && t.Is("set")) seen_set = true;
  }
  close(tokens.size());
  return ranges;
}

bool SplitIf(const std::vector<Token>& tokens, const StatementRange& range,
             IfParts* out) {
  if (range.end <= range.begin + 1 || !tokens[range.begin].Is("if"))
    return false;
  std::vector<Token> inner(
      tokens.begin() + static_cast<std::ptrdiff_t>(range.begin + 1),
      tokens.begin() + static_cast<std::ptrdiff_t>(range.end));
  std::vector<StatementRange> parts = SplitBatch(inner);
  if (parts.size() < 2) return false;
  std::size_t base = range.begin + 1;
  out->condition = {base + parts[0].begin, base + parts[0].end};
  out->body = {base + parts[1].begin, base + parts[1].end};
  out->has_else = false;
  if (out->body.end > out->body.begin && tokens[out->body.end - 1].Is("else")) {
    --out->body.end;
    if (parts.size() < 3) return false;
    out->has_else = true;
    out->otherwise = {base + parts[2].begin, base + parts[2].end};
    if (parts.size() > 3) return false;
  } else if (parts.size() > 2) {
    return false;
  }
  return out->body.end > out->body.begin;
}

}  // namespace standin::sql
