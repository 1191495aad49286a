// Translation of T-SQL statements into SQLite. One file of this size: the
// Translator class is one pass over a statement's tokens, and its parts
// (string concatenation, table scope, coercions, emission) share its state.
#include "sql/translate.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

#include "sql/translate_internal.h"
#include "sql/types.h"

namespace standin::sql {

namespace internal {

std::size_t MatchingParen(const Tokens& v, std::size_t open, std::size_t end) {
  int depth = 0;
  for (std::size_t i = open; i < end; ++i) {
    if (v[i].kind == TokenKind::kLParen) ++depth;
    if (v[i].kind == TokenKind::kRParen && --depth == 0) return i;
  }
  return end;
}

// Reads a (possibly schema-qualified) table name at `i`; returns the index
// after it and the bare name, or false.
bool ReadName(const Tokens& v, std::size_t i, std::size_t* next,
              std::string* name) {
  if (i >= v.size() || !IsIdent(v[i])) return false;
  *name = IdentName(v[i]);
  std::size_t j = i + 1;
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

}  // namespace internal

namespace {

using internal::IdentName;
using internal::IsIdent;
using internal::MatchingParen;
using internal::Near;
using internal::ReadName;
using internal::Tokens;

Token Synthetic(TokenKind kind, const std::string& text) {
  Token t;
  t.kind = kind;
  t.text = text;
  t.value = text;
  return t;
}

bool IsComparison(const Token& t) {
  if (t.kind != TokenKind::kOp) return false;
  static const std::set<std::string> kOps = {"=",  "!=", "<>", "<", ">",
                                             "<=", ">=", "!<", "!>"};
  return kOps.count(t.text) > 0;
}

bool IsArithmetic(const Token& t) {
  if (t.kind != TokenKind::kOp) return false;
  return t.text == "+" || t.text == "-" || t.text == "*" || t.text == "/" ||
         t.text == "%" || t.text == "&" || t.text == "|" || t.text == "^" ||
         t.text == "~";
}

// Words that separate expressions (a '+' never joins across them).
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

bool OperandEnd(const Token& t) {
  switch (t.kind) {
    case TokenKind::kQuotedIdent:
    case TokenKind::kString:
    case TokenKind::kNString:
    case TokenKind::kNumber:
    case TokenKind::kBinary:
    case TokenKind::kParam:
    case TokenKind::kSysVar:
    case TokenKind::kRParen:
      return true;
    case TokenKind::kWord:
      return !IsBoundaryWord(t) || t.Is("end");
    default:
      return false;
  }
}

// The END that closes the CASE at `start`, or `end`.
std::size_t MatchingEnd(const Tokens& v, std::size_t start, std::size_t end) {
  int depth = 0;
  for (std::size_t i = start; i < end; ++i) {
    if (v[i].Is("case")) ++depth;
    if (v[i].Is("end") && --depth == 0) return i;
  }
  return end;
}

// ---- '+' as string concatenation --------------------------------------

void RewritePlus(const Tokens& in, std::size_t b, std::size_t e, Tokens* out);

// Copies [b,e) rewriting inside every parenthesised group.
void CopyTerm(const Tokens& in, std::size_t b, std::size_t e, Tokens* out) {
  for (std::size_t i = b; i < e; ++i) {
    if (in[i].Is("case")) {
      std::size_t close = MatchingEnd(in, i, e);
      out->push_back(in[i]);
      RewritePlus(in, i + 1, close, out);
      if (close < e) out->push_back(in[close]);
      i = close;
      continue;
    }
    if (in[i].kind == TokenKind::kLParen) {
      std::size_t close = MatchingParen(in, i, e);
      out->push_back(in[i]);
      RewritePlus(in, i + 1, close, out);
      if (close < e) out->push_back(in[close]);
      i = close;
      continue;
    }
    out->push_back(in[i]);
  }
}

void RewriteSegment(const Tokens& in, std::size_t b, std::size_t e,
                    Tokens* out) {
  std::vector<std::pair<std::size_t, std::size_t>> terms;
  std::size_t start = b;
  int depth = 0;
  for (std::size_t i = b; i < e; ++i) {
    if (depth == 0 && in[i].Is("case")) {
      i = MatchingEnd(in, i, e);
      continue;
    }
    if (in[i].kind == TokenKind::kLParen) ++depth;
    if (in[i].kind == TokenKind::kRParen) --depth;
    if (depth == 0 && in[i].IsOp("+") && i > start && OperandEnd(in[i - 1])) {
      terms.push_back({start, i});
      start = i + 1;
    }
  }
  terms.push_back({start, e});
  if (terms.size() == 1) {
    CopyTerm(in, b, e, out);
    return;
  }
  Tokens acc;
  CopyTerm(in, terms[0].first, terms[0].second, &acc);
  for (std::size_t k = 1; k < terms.size(); ++k) {
    Tokens next;
    next.push_back(Synthetic(TokenKind::kWord, "tsql_add"));
    next.push_back(Synthetic(TokenKind::kLParen, "("));
    next.insert(next.end(), acc.begin(), acc.end());
    next.push_back(Synthetic(TokenKind::kComma, ","));
    CopyTerm(in, terms[k].first, terms[k].second, &next);
    next.push_back(Synthetic(TokenKind::kRParen, ")"));
    acc = std::move(next);
  }
  out->insert(out->end(), acc.begin(), acc.end());
}

void RewritePlus(const Tokens& in, std::size_t b, std::size_t e, Tokens* out) {
  std::size_t seg = b;
  int depth = 0;
  for (std::size_t i = b; i < e; ++i) {
    if (depth == 0 && in[i].Is("case")) {
      i = MatchingEnd(in, i, e);
      continue;
    }
    if (in[i].kind == TokenKind::kLParen) ++depth;
    if (in[i].kind == TokenKind::kRParen) --depth;
    if (depth != 0) continue;
    bool boundary = in[i].kind == TokenKind::kComma ||
                    in[i].kind == TokenKind::kSemicolon ||
                    IsComparison(in[i]) ||
                    (IsBoundaryWord(in[i]) &&
                     !((in[i].Is("left") || in[i].Is("right")) && i + 1 < e &&
                       in[i + 1].kind == TokenKind::kLParen));
    if (!boundary) continue;
    RewriteSegment(in, seg, i, out);
    out->push_back(in[i]);
    seg = i + 1;
  }
  RewriteSegment(in, seg, e, out);
}

// ---- scope: tables and aliases -----------------------------------------

struct TableRef {
  std::string table;
  std::string alias;
};

bool AliasStop(const Token& t) {
  if (t.kind != TokenKind::kWord) return true;
  static const std::set<std::string> kStops = {
      "where",  "join",   "inner", "left",   "right",   "full",   "cross",
      "on",     "set",    "order", "group",  "values",  "select", "union",
      "having", "with",   "outer", "output", "default", "except", "intersect",
      "option", "from",   "as",    "limit",  "when",    "then",   "else",
      "end",    "and",    "or",    "into",   "insert",  "update", "delete",
      "exec",   "execute"};
  return kStops.count(Lower(t.text)) > 0;
}

std::vector<TableRef> FindTables(const Tokens& v) {
  std::vector<TableRef> refs;
  for (std::size_t i = 0; i < v.size(); ++i) {
    bool intro = v[i].Is("from") || v[i].Is("join") || v[i].Is("into") ||
                 (i == 0 && (v[i].Is("update") || v[i].Is("delete"))) ||
                 (i == 1 && v[0].Is("insert"));
    if (!intro) continue;
    std::size_t j = i + 1;
    while (true) {
      std::string name;
      std::size_t next = 0;
      if (!ReadName(v, j, &next, &name)) break;
      TableRef ref{name, ""};
      j = next;
      if (j < v.size() && v[j].Is("as") && j + 1 < v.size() &&
          IsIdent(v[j + 1])) {
        ref.alias = IdentName(v[j + 1]);
        j += 2;
      } else if (j < v.size() && IsIdent(v[j]) && !AliasStop(v[j])) {
        ref.alias = IdentName(v[j]);
        j += 1;
      } else if (j < v.size() && v[j].kind == TokenKind::kQuotedIdent) {
        ref.alias = v[j].value;
        j += 1;
      }
      refs.push_back(ref);
      if (v[i].Is("from") && j < v.size() && v[j].kind == TokenKind::kComma) {
        ++j;
        continue;
      }
      break;
    }
  }
  return refs;
}

// ---- the translator ----------------------------------------------------

class Translator {
 public:
  Translator(const Schema& schema,
             const std::map<std::string, SqlType>& param_types)
      : schema_(schema), param_types_(param_types) {}

  Translation Run(Tokens v);

 private:
  const ColumnInfo* Resolve(const std::string& qualifier,
                            const std::string& column,
                            std::string* table) const;
  void FindComparisons(Tokens& v, Translation& out);
  void FindAssignments(Tokens& v, Translation& out);
  void AddCoercion(Token& value, const ColumnInfo& col,
                   const std::string& table, bool assignment, Translation& out);
  void ExactNumber(Tokens& v, std::size_t b, std::size_t e,
                   const ColumnInfo& col, const std::string& table,
                   Translation& out);
  std::optional<SqlType> ValueType(const Token& t) const;

  void Emit(const Tokens& v, std::size_t b, std::size_t e);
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

const ColumnInfo* Translator::Resolve(const std::string& qualifier,
                                      const std::string& column,
                                      std::string* table) const {
  for (const TableRef& ref : tables_) {
    if (!qualifier.empty() && !EqualsNoCase(qualifier, ref.alias) &&
        !(ref.alias.empty() && EqualsNoCase(qualifier, ref.table)) &&
        !EqualsNoCase(qualifier, ref.table))
      continue;
    const std::vector<ColumnInfo>* cols = schema_.Columns(ref.table);
    if (!cols) continue;
    for (const ColumnInfo& c : *cols) {
      if (EqualsNoCase(c.name, column)) {
        *table = ref.table;
        return &c;
      }
    }
  }
  return nullptr;
}

std::optional<SqlType> Translator::ValueType(const Token& t) const {
  if (t.kind == TokenKind::kString) return MakeType("varchar", "8000", "");
  if (t.kind == TokenKind::kNString) return MakeType("nvarchar", "4000", "");
  if (t.kind == TokenKind::kParam) {
    auto it = param_types_.find(Lower(t.value));
    if (it != param_types_.end()) return it->second;
  }
  return std::nullopt;
}

void Translator::AddCoercion(Token& value, const ColumnInfo& col,
                             const std::string& table, bool assignment,
                             Translation& out) {
  Coercion c;
  std::string base =
      value.kind == TokenKind::kParam ? Lower(value.value) : "@lit";
  c.bind_name = base + "__c" + std::to_string(++next_coercion_);
  if (value.kind == TokenKind::kParam) {
    c.param = Lower(value.value);
  } else {
    c.literal = value.value;
    c.literal_unicode = value.kind == TokenKind::kNString;
  }
  c.target = col.type;
  c.column = col.name;
  c.table = table;
  c.assignment = assignment;
  value.kind = TokenKind::kParam;
  value.value = c.bind_name;
  out.coercions.push_back(std::move(c));
}

// A value token that stands alone as an operand: not part of a larger
// expression on either side.
bool LoneValue(const Tokens& v, std::size_t i) {
  if (i >= v.size()) return false;
  TokenKind k = v[i].kind;
  if (k != TokenKind::kParam && k != TokenKind::kString &&
      k != TokenKind::kNString)
    return false;
  if (i + 1 < v.size() &&
      (IsArithmetic(v[i + 1]) || v[i + 1].kind == TokenKind::kDot ||
       v[i + 1].kind == TokenKind::kLParen || v[i + 1].Is("collate")))
    return false;
  return true;
}

void Translator::FindComparisons(Tokens& v, Translation& out) {
  // Text columns compared with a number convert row by row (the number's
  // type wins): [first, last] of the column reference and the target type.
  struct Wrap {
    std::size_t first, last;
    std::string to, from;
  };
  std::vector<Wrap> wraps;
  auto numeric = [](const std::optional<SqlType>& t) {
    if (!t) return false;
    Family f = FamilyOf(t->name);
    return f == Family::kInteger || f == Family::kBit ||
           f == Family::kDecimal || f == Family::kMoney || f == Family::kFloat;
  };
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    if (!IsComparison(v[i])) continue;
    // column on the left, value on the right
    auto column_at = [&](std::size_t last, std::size_t first_allowed,
                         std::string* qual, std::string* name,
                         std::size_t* start) {
      if (!IsIdent(v[last]) || IsBoundaryWord(v[last])) return false;
      *name = IdentName(v[last]);
      *start = last;
      qual->clear();
      if (last >= first_allowed + 2 && v[last - 1].kind == TokenKind::kDot &&
          IsIdent(v[last - 2])) {
        *qual = IdentName(v[last - 2]);
        *start = last - 2;
      }
      return true;
    };
    std::string qual, name, table;
    std::size_t start = 0;
    // left column, right value
    if (column_at(i - 1, 0, &qual, &name, &start) &&
        (start == 0 || !(IsArithmetic(v[start - 1]) ||
                         v[start - 1].kind == TokenKind::kDot)) &&
        LoneValue(v, i + 1)) {
      if (const ColumnInfo* col = Resolve(qual, name, &table)) {
        std::optional<SqlType> vt = ValueType(v[i + 1]);
        if (vt && IsText(vt->name) && !IsText(col->type.name) &&
            FamilyOf(col->type.name) != Family::kBinary &&
            FamilyOf(col->type.name) != Family::kOther)
          AddCoercion(v[i + 1], *col, table, false, out);
        else if (IsText(col->type.name) && v[i + 1].kind == TokenKind::kParam &&
                 numeric(vt))
          wraps.push_back({start, i - 1, TypeText(*vt), col->type.name});
      }
      continue;
    }
    // value on the left, column on the right
    if (LoneValue(v, i - 1) && (i < 2 || !IsArithmetic(v[i - 2]))) {
      std::size_t last = i + 1;
      if (last + 2 < v.size() + 0 && v[last + 1].kind == TokenKind::kDot)
        last += 2;
      if (last < v.size() && column_at(last, i + 1, &qual, &name, &start) &&
          !(last + 1 < v.size() && (IsArithmetic(v[last + 1]) ||
                                    v[last + 1].kind == TokenKind::kLParen))) {
        if (const ColumnInfo* col = Resolve(qual, name, &table)) {
          std::optional<SqlType> vt = ValueType(v[i - 1]);
          if (vt && IsText(vt->name) && !IsText(col->type.name) &&
              FamilyOf(col->type.name) != Family::kBinary &&
              FamilyOf(col->type.name) != Family::kOther)
            AddCoercion(v[i - 1], *col, table, false, out);
          else if (IsText(col->type.name) &&
                   v[i - 1].kind == TokenKind::kParam && numeric(vt))
            wraps.push_back({start, last, TypeText(*vt), col->type.name});
        }
      }
    }
  }
  // column [NOT] IN (value, ...) and column [NOT] BETWEEN value AND value:
  // each lone text value converts to the column's type, as in a comparison.
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    bool between = v[i].Is("between");
    if (!between && !(v[i].Is("in") && v[i + 1].kind == TokenKind::kLParen))
      continue;
    std::size_t last = i - 1;
    if (v[last].Is("not")) {
      if (last == 0) continue;
      --last;
    }
    if (!IsIdent(v[last]) || IsBoundaryWord(v[last])) continue;
    std::string qual, table;
    if (last >= 2 && v[last - 1].kind == TokenKind::kDot &&
        IsIdent(v[last - 2]))
      qual = IdentName(v[last - 2]);
    const ColumnInfo* col = Resolve(qual, IdentName(v[last]), &table);
    if (!col || IsText(col->type.name) ||
        FamilyOf(col->type.name) == Family::kBinary ||
        FamilyOf(col->type.name) == Family::kOther)
      continue;
    if (between) {
      for (std::size_t at : {i + 1, i + 3}) {
        if (at >= v.size() || !LoneValue(v, at) ||
            (at == i + 3 && !v[i + 2].Is("and")))
          continue;
        std::optional<SqlType> vt = ValueType(v[at]);
        if (vt && IsText(vt->name)) AddCoercion(v[at], *col, table, false, out);
      }
      continue;
    }
    std::size_t close = MatchingParen(v, i + 1, v.size());
    std::size_t item = i + 2;
    int depth = 0;
    for (std::size_t j = i + 2; j < v.size() && j <= close; ++j) {
      if (j != close && v[j].kind == TokenKind::kLParen) ++depth;
      if (j != close && v[j].kind == TokenKind::kRParen) --depth;
      if (j != close && !(depth == 0 && v[j].kind == TokenKind::kComma))
        continue;
      if (j == item + 1) {
        std::optional<SqlType> vt = ValueType(v[item]);
        if (vt && IsText(vt->name))
          AddCoercion(v[item], *col, table, false, out);
      }
      item = j + 1;
    }
  }
  for (auto w = wraps.rbegin(); w != wraps.rend(); ++w) {
    Token to = Synthetic(TokenKind::kString, w->to);
    Token from = Synthetic(TokenKind::kString, w->from);
    std::vector<Token> head = {Synthetic(TokenKind::kWord, "tsql_conv"),
                               Synthetic(TokenKind::kLParen, "(")};
    std::vector<Token> tail = {Synthetic(TokenKind::kComma, ","), to,
                               Synthetic(TokenKind::kComma, ","), from,
                               Synthetic(TokenKind::kRParen, ")")};
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(w->last + 1), tail.begin(),
             tail.end());
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(w->first), head.begin(),
             head.end());
  }
}

// A numeric literal (with its sign) written into a decimal, money or
// integer column travels as an exact parameter: SQLite would read it as a
// double, and SQL Server checks it against the column's range.
void Translator::ExactNumber(Tokens& v, std::size_t b, std::size_t e,
                             const ColumnInfo& col, const std::string& table,
                             Translation& out) {
  Family f = FamilyOf(col.type.name);
  if (f != Family::kDecimal && f != Family::kMoney && f != Family::kInteger)
    return;
  std::string sign;
  std::size_t k = b;
  if (e - b == 2 && (v[b].IsOp("-") || v[b].IsOp("+"))) {
    sign = v[b].text == "-" ? "-" : "";
    ++k;
  }
  if (k + 1 != e || v[k].kind != TokenKind::kNumber) return;
  Coercion c;
  c.bind_name = "@lit__c" + std::to_string(++next_coercion_);
  c.literal = sign + v[k].text;
  c.literal_number = true;
  c.target = col.type;
  c.column = col.name;
  c.table = table;
  c.assignment = true;
  if (k != b) {
    v[b].kind = TokenKind::kWord;
    v[b].text = "";
  }
  v[k].kind = TokenKind::kParam;
  v[k].value = c.bind_name;
  out.coercions.push_back(std::move(c));
}

void Translator::FindAssignments(Tokens& v, Translation& out) {
  if (v.empty()) return;
  if (v[0].Is("insert")) {
    std::size_t i = 1;
    if (i < v.size() && v[i].Is("into")) ++i;
    std::string table;
    std::size_t next = 0;
    if (!ReadName(v, i, &next, &table)) return;
    out.insert_table = table;
    const std::vector<ColumnInfo>* cols = schema_.Columns(table);
    if (!cols) return;
    std::vector<const ColumnInfo*> targets;
    i = next;
    if (i < v.size() && v[i].kind == TokenKind::kLParen) {
      std::size_t close = MatchingParen(v, i, v.size());
      for (std::size_t j = i + 1; j < close; ++j) {
        if (!IsIdent(v[j])) continue;
        const ColumnInfo* found = nullptr;
        for (const ColumnInfo& c : *cols)
          if (EqualsNoCase(c.name, IdentName(v[j]))) found = &c;
        targets.push_back(found);
      }
      i = close + 1;
    } else {
      for (const ColumnInfo& c : *cols)
        if (!c.identity) targets.push_back(&c);
    }
    if (i >= v.size() || !v[i].Is("values")) return;
    ++i;
    while (i < v.size() && v[i].kind == TokenKind::kLParen) {
      std::size_t close = MatchingParen(v, i, v.size());
      std::size_t item = 0, item_start = i + 1;
      int depth = 0;
      for (std::size_t j = i + 1; j <= close && j < v.size(); ++j) {
        if (v[j].kind == TokenKind::kLParen) ++depth;
        if (v[j].kind == TokenKind::kRParen && j != close) --depth;
        if ((depth == 0 && v[j].kind == TokenKind::kComma) || j == close) {
          if (item < targets.size() && targets[item] && j == item_start + 1 &&
              (v[item_start].kind == TokenKind::kNumber ||
               v[item_start].kind == TokenKind::kString ||
               v[item_start].kind == TokenKind::kNString))
            out.literal_values[Lower(targets[item]->name)] =
                v[item_start].kind == TokenKind::kNumber ? v[item_start].text
                                                         : v[item_start].value;
          if (j == item_start + 1 && item < targets.size() && targets[item] &&
              (v[item_start].kind == TokenKind::kParam ||
               v[item_start].kind == TokenKind::kString ||
               v[item_start].kind == TokenKind::kNString))
            AddCoercion(v[item_start], *targets[item], table, true, out);
          else if (item < targets.size() && targets[item])
            ExactNumber(v, item_start, j, *targets[item], table, out);
          ++item;
          item_start = j + 1;
        }
      }
      i = close + 1;
      if (i < v.size() && v[i].kind == TokenKind::kComma) ++i;
    }
    return;
  }
  if (v[0].Is("update")) {
    std::size_t i = 0;
    while (i < v.size() && !v[i].Is("set")) ++i;
    ++i;
    int depth = 0;
    std::size_t item_start = i;
    for (std::size_t j = i; j <= v.size(); ++j) {
      bool at_end = j == v.size();
      if (!at_end && v[j].kind == TokenKind::kLParen) ++depth;
      if (!at_end && v[j].kind == TokenKind::kRParen) --depth;
      if (!at_end && depth != 0) continue;
      bool stop = at_end || v[j].Is("where") || v[j].Is("from") ||
                  v[j].Is("output") || v[j].Is("option");
      if (stop || v[j].kind == TokenKind::kComma) {
        // item_start .. j : col [ . col ] = value
        std::size_t k = item_start;
        std::string qual, name, table;
        if (k < j && IsIdent(v[k])) {
          name = IdentName(v[k]);
          if (k + 2 < j && v[k + 1].kind == TokenKind::kDot) {
            qual = name;
            name = IdentName(v[k + 2]);
            k += 2;
          }
          bool signed_value =
              k + 4 == j && (v[k + 2].IsOp("-") || v[k + 2].IsOp("+"));
          if (k + 2 < j + 1 && (k + 3 == j || signed_value) &&
              v[k + 1].IsOp("=")) {
            const ColumnInfo* col = Resolve(qual, name, &table);
            Token& val = v[k + 2];
            if (col && (val.kind == TokenKind::kParam ||
                        val.kind == TokenKind::kString ||
                        val.kind == TokenKind::kNString))
              AddCoercion(val, *col, table, true, out);
            else if (col)
              ExactNumber(v, k + 2, j, *col, table, out);
          }
        }
        item_start = j + 1;
        if (stop) break;
      }
    }
  }
}

void Translator::Put(const std::string& s, bool space) {
  if (glue_) {
    space = false;
    glue_ = false;
  }
  if (space && !out_.empty() && out_.back() != '(' && out_.back() != '.' &&
      s != ")" && s != "," && s != ".")
    out_ += ' ';
  out_ += s;
}

void Translator::FlushLimits(int depth) {
  while (!limits_.empty() && limits_.back().depth >= depth) {
    Put("LIMIT " + limits_.back().text);
    limits_.pop_back();
  }
}

std::string QuoteString(const std::string& s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\'') r += '\'';
    r += c;
  }
  return r + "'";
}

bool NeedsQuoting(const std::string& word) {
  for (unsigned char c : word)
    if (!(std::isalnum(c) || c == '_')) return true;
  return !word.empty() && std::isdigit(static_cast<unsigned char>(word[0]));
}

std::string TypeTextOf(const Tokens& v, std::size_t b, std::size_t e) {
  std::string s;
  for (std::size_t i = b; i < e; ++i) s += IdentName(v[i]);
  return s;
}

// Words passed to SQLite as they stand; every other bare word is a name and
// is quoted (SQLite reserves words that T-SQL does not).
bool IsKeyword(const std::string& word) {
  static const std::set<std::string> kKeywords = {
      "select",     "from",      "where",     "and",       "or",
      "not",        "null",      "is",        "in",        "like",
      "between",    "case",      "when",      "then",      "else",
      "end",        "as",        "on",        "join",      "inner",
      "left",       "right",     "full",      "outer",     "cross",
      "group",      "by",        "order",     "having",    "distinct",
      "all",        "union",     "except",    "intersect", "insert",
      "into",       "values",    "update",    "set",       "delete",
      "exists",     "asc",       "desc",      "collate",   "escape",
      "default",    "over",      "partition", "rows",      "range",
      "unbounded",  "preceding", "following", "current",   "row",
      "with",       "any",       "some",      "create",    "table",
      "index",      "unique",    "view",      "drop",      "alter",
      "add",        "column",    "primary",   "key",       "constraint",
      "references", "foreign",   "check",     "if",        "trigger",
      "rename",     "to",        "recursive"};
  return kKeywords.count(Lower(word)) > 0;
}

void Translator::EmitToken(const Token& t) {
  switch (t.kind) {
    case TokenKind::kWord:
      if (t.text.empty()) break;
      if (t.Is("current_timestamp")) {
        Put("tsql_getdate()");
      } else if (IsKeyword(t.text)) {
        Put(t.text);
      } else {
        Put(QuoteIdent(t.text));
      }
      break;
    case TokenKind::kQuotedIdent:
      Put(QuoteIdent(t.value));
      break;
    case TokenKind::kString:
    case TokenKind::kNString:
      Put(QuoteString(t.value));
      break;
    case TokenKind::kNumber:
      Put(t.text);
      break;
    case TokenKind::kBinary:
      Put("X'" + std::string(t.value.size() % 2 ? "0" : "") + t.value + "'");
      break;
    case TokenKind::kParam:
      Put(Lower(t.value));
      break;
    case TokenKind::kSysVar: {
      std::string v = Lower(t.value);
      if (v == "@@rowcount")
        Put("changes()");
      else if (v == "@@identity")
        Put("last_insert_rowid()");
      else if (v == "@@version")
        Put("tsql_version()");
      else if (v == "@@spid")
        Put("tsql_spid()");
      else if (v == "@@servername")
        Put("'standin'");
      else if (v == "@@language")
        Put("'us_english'");
      else if (v == "@@trancount")
        Put("tsql_trancount()");
      else if (v == "@@error")
        Put("0");
      else
        Put("NULL");
      break;
    }
    case TokenKind::kOp:
      if (t.text == "!<")
        Put(">=");
      else if (t.text == "!>")
        Put("<=");
      else
        Put(t.text);
      break;
    case TokenKind::kLParen:
      Put("(");
      break;
    case TokenKind::kRParen:
      Put(")", false);
      break;
    case TokenKind::kComma:
      Put(",", false);
      break;
    case TokenKind::kDot:
      Put(".", false);
      break;
    case TokenKind::kSemicolon:
      break;
  }
}

void Translator::Emit(const Tokens& v, std::size_t b, std::size_t e) {
  static const std::map<std::string, std::string> kFunctions = {
      {"isnull", "ifnull"},
      {"len", "tsql_len"},
      {"datalength", "tsql_datalength"},
      {"substring", "substr"},
      {"charindex", "tsql_charindex"},
      {"getdate", "tsql_getdate"},
      {"sysdatetime", "tsql_getdate"},
      {"getutcdate", "tsql_getutcdate"},
      {"sysutcdatetime", "tsql_getutcdate"},
      {"sysdatetimeoffset", "tsql_sysdatetimeoffset"},
      {"newid", "tsql_newid"},
      {"left", "tsql_left"},
      {"right", "tsql_right"},
      {"count_big", "count"},
      {"concat", "tsql_concat"},
      {"ceiling", "tsql_ceiling"},
      {"floor", "tsql_floor"},
      {"object_id", "tsql_object_id"},
      {"object_name", "tsql_object_name"},
      {"type_name", "tsql_type_name"},
      {"schema_name", "tsql_schema_name"},
      {"db_name", "tsql_db_name"},
      {"suser_sname", "tsql_user_name"},
      {"user_name", "tsql_user_name"},
      {"scope_identity", "last_insert_rowid"},
      {"serverproperty", "tsql_serverproperty"},
      {"year", "tsql_year"},
      {"month", "tsql_month"},
      {"day", "tsql_day"},
      {"dateadd", "tsql_dateadd"},
      {"datediff", "tsql_datediff"},
      {"datepart", "tsql_datepart"},
      {"str", "tsql_str"},
      {"space", "tsql_space"},
      {"replicate", "tsql_replicate"},
      {"reverse", "tsql_reverse"},
      {"host_name", "tsql_host_name"},
      {"app_name", "tsql_app_name"},
      {"square", "tsql_square"},
      {"power", "tsql_power"},
      {"sqrt", "tsql_sqrt"},
      {"sign", "tsql_sign"},
  };
  for (std::size_t i = b; i < e; ++i) {
    const Token& t = v[i];
    // Table hints: WITH (NOLOCK) and the like.
    if (t.Is("with") && i + 2 < e && v[i + 1].kind == TokenKind::kLParen &&
        (v[i + 2].Is("nolock") || v[i + 2].Is("readuncommitted") ||
         v[i + 2].Is("rowlock") || v[i + 2].Is("updlock") ||
         v[i + 2].Is("holdlock") || v[i + 2].Is("readpast") ||
         v[i + 2].Is("tablock") || v[i + 2].Is("index") ||
         v[i + 2].Is("nowait"))) {
      i = MatchingParen(v, i + 1, e);
      continue;
    }
    if (t.kind == TokenKind::kLParen && i + 2 < e && v[i + 1].Is("nolock") &&
        v[i + 2].kind == TokenKind::kRParen) {
      i += 2;
      continue;
    }
    if (t.kind == TokenKind::kLParen) {
      ++depth_;
      Put("(");
      continue;
    }
    if (t.Is("collate") && i + 1 < e && IsIdent(v[i + 1])) {
      Put("COLLATE");
      Put(CaseInsensitive(IdentName(v[i + 1])) ? "NOCASE" : "RTRIM");
      ++i;
      continue;
    }
    if (t.Is("clustered") || t.Is("nonclustered")) continue;
    if (t.Is("option") && i + 1 < e && v[i + 1].kind == TokenKind::kLParen) {
      i = MatchingParen(v, i + 1, e);
      continue;
    }
    if (t.kind == TokenKind::kRParen) {
      FlushLimits(depth_);
      --depth_;
      Put(")", false);
      continue;
    }
    if (t.Is("select")) {
      Put("SELECT");
      std::size_t j = i + 1;
      if (j < e && (v[j].Is("distinct") || v[j].Is("all"))) {
        Put(v[j].text);
        ++j;
      }
      if (j < e && v[j].Is("top")) {
        ++j;
        std::string limit;
        if (j < e && v[j].kind == TokenKind::kLParen) {
          std::size_t close = MatchingParen(v, j, e);
          std::string saved;
          saved.swap(out_);
          int saved_depth = depth_;
          Emit(v, j + 1, close);
          depth_ = saved_depth;
          limit.swap(out_);
          out_.swap(saved);
          j = close + 1;
        } else if (j < e) {
          limit =
              v[j].kind == TokenKind::kParam ? Lower(v[j].value) : v[j].text;
          ++j;
        }
        if (j < e && v[j].Is("percent")) ++j;
        if (j + 1 < e && v[j].Is("with") && v[j + 1].Is("ties")) j += 2;
        limits_.push_back({depth_, limit});
      }
      i = j - 1;
      continue;
    }
    // UPDATE TOP (n) / DELETE TOP (n): the row limit is not kept.
    if ((t.Is("update") || t.Is("delete")) && i + 1 < e && v[i + 1].Is("top")) {
      Put(t.text);
      std::size_t j = i + 2;
      if (j < e && v[j].kind == TokenKind::kLParen) j = MatchingParen(v, j, e);
      i = j;
      if (t.Is("delete") && !(i + 1 < e && v[i + 1].Is("from"))) Put("FROM");
      continue;
    }
    if (t.Is("delete") && i == b && i + 1 < e && !v[i + 1].Is("from")) {
      Put("DELETE FROM");
      continue;
    }
    if (t.Is("insert") && i == b && i + 1 < e && !v[i + 1].Is("into")) {
      Put("INSERT INTO");
      continue;
    }
    if (t.Is("offset") && i + 2 < e &&
        (v[i + 2].Is("rows") || v[i + 2].Is("row"))) {
      std::string offset = v[i + 1].kind == TokenKind::kParam
                               ? Lower(v[i + 1].value)
                               : v[i + 1].text;
      std::size_t j = i + 3;
      std::string fetch = "-1";
      if (j + 4 < e + 1 && j < e && v[j].Is("fetch")) {
        fetch = v[j + 2].kind == TokenKind::kParam ? Lower(v[j + 2].value)
                                                   : v[j + 2].text;
        j += 5;  // FETCH NEXT n ROWS ONLY
      }
      Put("LIMIT " + fetch + " OFFSET " + offset);
      i = j - 1;
      continue;
    }
    // Two- and three-part names: dbo.x → x, sys.x → the stand-in's views.
    if (IsIdent(t) && i + 2 < e && v[i + 1].kind == TokenKind::kDot &&
        IsIdent(v[i + 2]) && (i == b || v[i - 1].kind != TokenKind::kDot)) {
      std::size_t j = i;
      std::vector<std::string> parts;
      parts.push_back(IdentName(v[j]));
      while (j + 2 < e && v[j + 1].kind == TokenKind::kDot &&
             IsIdent(v[j + 2])) {
        parts.push_back(IdentName(v[j + 2]));
        j += 2;
      }
      // a.b where a is an alias or table: column reference, keep.
      std::string schema_part =
          parts.size() >= 2 ? Lower(parts[parts.size() - 2]) : "";
      bool is_object = parts.size() >= 3 || schema_part == "dbo" ||
                       schema_part == "sys" ||
                       schema_part == "information_schema";
      if (is_object) {
        std::string name = parts.back();
        if (schema_part == "sys") name = "standin_sys_" + Lower(name);
        if (schema_part == "information_schema")
          name = "standin_is_" + Lower(name);
        Put(QuoteIdent(name));
        i = j;
        continue;
      }
    }
    if (t.kind == TokenKind::kWord && i + 1 < e &&
        v[i + 1].kind == TokenKind::kLParen) {
      std::string name = Lower(t.text);
      if (name == "cast" || name == "try_cast" || name == "convert" ||
          name == "try_convert") {
        std::size_t close = MatchingParen(v, i + 1, e);
        bool is_try = name.rfind("try_", 0) == 0;
        Put(is_try ? "tsql_try_cast(" : "tsql_cast(");
        ++depth_;
        int depth = 0;
        if (name == "cast" || name == "try_cast") {
          std::size_t as = close;
          for (std::size_t k = i + 2; k < close; ++k) {
            if (v[k].kind == TokenKind::kLParen) ++depth;
            if (v[k].kind == TokenKind::kRParen) --depth;
            if (depth == 0 && v[k].Is("as")) as = k;
          }
          Emit(v, i + 2, as);
          Put(",", false);
          Put(QuoteString(TypeTextOf(v, as + 1, close)));
        } else {
          std::vector<std::size_t> commas;
          for (std::size_t k = i + 2; k < close; ++k) {
            if (v[k].kind == TokenKind::kLParen) ++depth;
            if (v[k].kind == TokenKind::kRParen) --depth;
            if (depth == 0 && v[k].kind == TokenKind::kComma)
              commas.push_back(k);
          }
          std::size_t c1 = commas.empty() ? close : commas[0];
          std::size_t c2 = commas.size() > 1 ? commas[1] : close;
          Emit(v, c1 + 1, c2);
          Put(",", false);
          Put(QuoteString(TypeTextOf(v, i + 2, c1)));
          if (c2 < close) {
            Put(",", false);
            Emit(v, c2 + 1, close);
          }
        }
        --depth_;
        Put(")", false);
        i = close;
        continue;
      }
      auto it = kFunctions.find(name);
      if (it == kFunctions.end() && IsKeyword(t.text)) {
        EmitToken(t);
        continue;
      }
      if (it == kFunctions.end()) {
        // Any other call: SQLite's function of that name, if there is one.
        Put(NeedsQuoting(t.text) ? QuoteIdent(t.text) : t.text);
        glue_ = true;
        continue;
      }
      {
        Put(it->second);
        glue_ = true;
        if ((name == "dateadd" || name == "datediff" || name == "datepart") &&
            i + 2 < e && v[i + 2].kind == TokenKind::kWord) {
          Put("(", false);
          ++depth_;
          Put(QuoteString(Lower(v[i + 2].text)), false);
          i += 2;
        }
        continue;
      }
    }
    EmitToken(t);
  }
}

Translation Translator::Run(Tokens v) {
  Translation out;
  tables_ = FindTables(v);
  FindAssignments(v, out);
  FindComparisons(v, out);
  Tokens rewritten;
  RewritePlus(v, 0, v.size(), &rewritten);
  Emit(rewritten, 0, rewritten.size());
  FlushLimits(0);
  out.sql = out_;
  return out;
}

}  // namespace

Translation internal::TranslateTokens(
    const Tokens& v, const Schema& schema,
    const std::map<std::string, SqlType>& param_types) {
  Translator tr(schema, param_types);
  return tr.Run(v);
}

std::string QuoteIdent(const std::string& name) {
  std::string r = "\"";
  for (char c : name) {
    if (c == '"') r += '"';
    r += c;
  }
  return r + "\"";
}

Translation Translate(const std::string& text, const std::vector<Token>& tokens,
                      const StatementRange& range, const Schema& schema,
                      const std::map<std::string, SqlType>& param_types) {
  (void)text;
  Tokens v(tokens.begin() + static_cast<std::ptrdiff_t>(range.begin),
           tokens.begin() + static_cast<std::ptrdiff_t>(range.end));
  Translation out;
  if (v.empty()) {
    out.kind = StatementKind::kIgnore;
    return out;
  }
  std::string first = v[0].kind == TokenKind::kWord ? Lower(v[0].text) : "";
  static const std::set<std::string> kSession = {
      "set",     "use",  "begin",      "commit", "rollback", "save", "print",
      "declare", "dbcc", "checkpoint", "grant",  "revoke",   "deny"};
  if (kSession.count(first)) {
    out.kind = StatementKind::kIgnore;
    return out;
  }
  if (first == "exec" || first == "execute") {
    std::size_t i = 1;
    if (i + 1 < v.size() && v[i].kind == TokenKind::kParam &&
        v[i + 1].IsOp("="))
      i += 2;
    std::string proc;
    std::size_t next = 0;
    if (!ReadName(v, i, &next, &proc)) {
      out.error = Near(v, i);
      return out;
    }
    if (Lower(proc).rfind("sp_datatype_info", 0) == 0) {
      out.kind = StatementKind::kDatatypeInfo;
      return out;
    }
    out.error =
        SyntaxError{2812, "Could not find stored procedure '" + proc + "'."};
    return out;
  }
  if (first == "create" && v.size() > 1 && v[1].Is("table"))
    return internal::CreateTable(v, schema, param_types);
  if (first == "drop" && v.size() > 1 && v[1].Is("table")) {
    out.kind = StatementKind::kDropTable;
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
    if (i < v.size() || out.drop_tables.empty()) out.error = Near(v, i);
    return out;
  }
  if (first == "truncate" && v.size() > 2 && v[1].Is("table")) {
    std::string name;
    std::size_t next = 0;
    if (!ReadName(v, 2, &next, &name)) {
      out.error = Near(v, 2);
      return out;
    }
    out.kind = StatementKind::kOther;
    out.sql = "DELETE FROM " + QuoteIdent(name);
    return out;
  }
  if (first == "waitfor") {
    // WAITFOR DELAY 'hh:mm:ss[.mmm]'
    if (v.size() != 3 || !v[1].Is("delay") || v[2].kind != TokenKind::kString) {
      out.error = Near(v, 1);
      return out;
    }
    int h = 0, m = 0, sec = 0, ms = 0;
    std::sscanf(v[2].value.c_str(), "%d:%d:%d.%d", &h, &m, &sec, &ms);
    out.kind = StatementKind::kWaitfor;
    out.wait_ms = ((h * 60 + m) * 60 + sec) * 1000 + ms;
    return out;
  }
  bool select_into = false;
  if (first == "select") {
    int depth = 0;
    for (const Token& tok : v) {
      if (tok.kind == TokenKind::kLParen) ++depth;
      if (tok.kind == TokenKind::kRParen) --depth;
      if (depth == 0 && tok.Is("into")) select_into = true;
    }
  }
  Translator tr(schema, param_types);
  Translation t = tr.Run(std::move(v));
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

}  // namespace standin::sql
