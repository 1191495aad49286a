// Where a value meets a typed column: comparisons, IN and BETWEEN lists,
// INSERT values and UPDATE assignments. Each such parameter or literal is
// recorded as a coercion so that the engine converts it the way SQL Server
// does before binding it.
#include <utility>

#include "sql/translator.h"
#include "sql/types.h"

namespace standin::sql::internal {

namespace {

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

bool IsNumeric(const std::optional<SqlType>& t) {
  if (!t) return false;
  Family f = FamilyOf(t->name);
  return f == Family::kInteger || f == Family::kBit || f == Family::kDecimal ||
         f == Family::kMoney || f == Family::kFloat;
}

// A column whose type a text value converts to before comparing.
bool ConvertsText(const SqlType& t) {
  return !IsText(t.name) && FamilyOf(t.name) != Family::kBinary &&
         FamilyOf(t.name) != Family::kOther;
}

// A column reference ending at `last` ("c" or "q.c", the qualifier no
// earlier than `first_allowed`): its qualifier, name and first token.
bool ColumnAt(const Tokens& v, std::size_t last, std::size_t first_allowed,
              std::string* qual, std::string* name, std::size_t* start) {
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
}

// Wraps each recorded column reference in tsql_conv(column, to, from), last
// first so that the recorded positions stay right.
template <typename Wrap>
void WrapColumns(Tokens& v, const std::vector<Wrap>& wraps) {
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

// The columns an INSERT writes, from its column list at `i` or, without
// one, every column but the identity; the index after the list.
std::size_t InsertTargets(const Tokens& v, std::size_t i,
                          const std::vector<ColumnInfo>& cols,
                          std::vector<const ColumnInfo*>* targets) {
  if (i < v.size() && v[i].kind == TokenKind::kLParen) {
    std::size_t close = MatchingParen(v, i, v.size());
    for (std::size_t j = i + 1; j < close; ++j) {
      if (!IsIdent(v[j])) continue;
      const ColumnInfo* found = nullptr;
      for (const ColumnInfo& c : cols)
        if (EqualsNoCase(c.name, IdentName(v[j]))) found = &c;
      targets->push_back(found);
    }
    return close + 1;
  }
  for (const ColumnInfo& c : cols)
    if (!c.identity) targets->push_back(&c);
  return i;
}

}  // namespace

// Text columns compared with a number convert row by row (the number's type
// wins); other typed columns compared with a text convert the text.
void Translator::CompareWithColumn(Token& value, const ColumnInfo& col,
                                   const std::string& table, std::size_t first,
                                   std::size_t last, std::vector<Wrap>* wraps,
                                   Translation& out) {
  std::optional<SqlType> vt = ValueType(value);
  if (vt && IsText(vt->name) && ConvertsText(col.type))
    AddCoercion(value, col, table, false, out);
  else if (IsText(col.type.name) && value.kind == TokenKind::kParam &&
           IsNumeric(vt))
    wraps->push_back({first, last, TypeText(*vt), col.type.name});
}

// The comparison operator at `i`: "column op value" or "value op column".
void Translator::ComparisonAt(Tokens& v, std::size_t i,
                              std::vector<Wrap>* wraps, Translation& out) {
  std::string qual, name, table;
  std::size_t start = 0;
  if (ColumnAt(v, i - 1, 0, &qual, &name, &start) &&
      (start == 0 ||
       !(IsArithmetic(v[start - 1]) || v[start - 1].kind == TokenKind::kDot)) &&
      LoneValue(v, i + 1)) {
    if (const ColumnInfo* col = Resolve(qual, name, &table))
      CompareWithColumn(v[i + 1], *col, table, start, i - 1, wraps, out);
    return;
  }
  if (!LoneValue(v, i - 1) || (i >= 2 && IsArithmetic(v[i - 2]))) return;
  std::size_t last = i + 1;
  if (last + 2 < v.size() && v[last + 1].kind == TokenKind::kDot) last += 2;
  if (last < v.size() && ColumnAt(v, last, i + 1, &qual, &name, &start) &&
      !(last + 1 < v.size() && (IsArithmetic(v[last + 1]) ||
                                v[last + 1].kind == TokenKind::kLParen))) {
    if (const ColumnInfo* col = Resolve(qual, name, &table))
      CompareWithColumn(v[i - 1], *col, table, start, last, wraps, out);
  }
}

// column [NOT] IN (value, ...) and column [NOT] BETWEEN value AND value at
// `i`: each lone text value converts to the column's type, as in a
// comparison.
void Translator::ListAt(Tokens& v, std::size_t i, Translation& out) {
  bool between = v[i].Is("between");
  if (!between && !(v[i].Is("in") && v[i + 1].kind == TokenKind::kLParen))
    return;
  std::size_t last = i - 1;
  if (v[last].Is("not")) {
    if (last == 0) return;
    --last;
  }
  if (!IsIdent(v[last]) || IsBoundaryWord(v[last])) return;
  std::string qual, table;
  if (last >= 2 && v[last - 1].kind == TokenKind::kDot && IsIdent(v[last - 2]))
    qual = IdentName(v[last - 2]);
  const ColumnInfo* col = Resolve(qual, IdentName(v[last]), &table);
  if (!col || !ConvertsText(col->type)) return;
  auto convert_text = [&](Token& value) {
    std::optional<SqlType> vt = ValueType(value);
    if (vt && IsText(vt->name)) AddCoercion(value, *col, table, false, out);
  };
  if (between) {
    for (std::size_t at : {i + 1, i + 3}) {
      if (at >= v.size() || !LoneValue(v, at) ||
          (at == i + 3 && !v[i + 2].Is("and")))
        continue;
      convert_text(v[at]);
    }
    return;
  }
  std::size_t close = MatchingParen(v, i + 1, v.size());
  std::size_t item = i + 2;
  int depth = 0;
  for (std::size_t j = i + 2; j < v.size() && j <= close; ++j) {
    if (j != close && v[j].kind == TokenKind::kLParen) ++depth;
    if (j != close && v[j].kind == TokenKind::kRParen) --depth;
    if (j != close && !(depth == 0 && v[j].kind == TokenKind::kComma)) continue;
    if (j == item + 1) convert_text(v[item]);
    item = j + 1;
  }
}

void Translator::FindComparisons(Tokens& v, Translation& out) {
  std::vector<Wrap> wraps;
  for (std::size_t i = 1; i + 1 < v.size(); ++i)
    if (IsComparison(v[i])) ComparisonAt(v, i, &wraps, out);
  for (std::size_t i = 1; i + 1 < v.size(); ++i) ListAt(v, i, out);
  WrapColumns(v, wraps);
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
  if (v[0].Is("insert"))
    InsertAssignments(v, out);
  else if (v[0].Is("update"))
    UpdateAssignments(v, out);
}

void Translator::InsertAssignments(Tokens& v, Translation& out) {
  std::size_t i = 1;
  if (i < v.size() && v[i].Is("into")) ++i;
  std::string table;
  std::size_t next = 0;
  if (!ReadName(v, i, &next, &table)) return;
  out.insert_table = table;
  const std::vector<ColumnInfo>* cols = schema_.Columns(table);
  if (!cols) return;
  std::vector<const ColumnInfo*> targets;
  i = InsertTargets(v, next, *cols, &targets);
  if (i >= v.size() || !v[i].Is("values")) return;
  ++i;
  while (i < v.size() && v[i].kind == TokenKind::kLParen) {
    InsertRow(v, i, targets, table, out);
    i = MatchingParen(v, i, v.size()) + 1;
    if (i < v.size() && v[i].kind == TokenKind::kComma) ++i;
  }
}

// One parenthesised row of VALUES at `open`: its items in column order.
void Translator::InsertRow(Tokens& v, std::size_t open,
                           const std::vector<const ColumnInfo*>& targets,
                           const std::string& table, Translation& out) {
  std::size_t close = MatchingParen(v, open, v.size());
  std::size_t item = 0, item_start = open + 1;
  int depth = 0;
  for (std::size_t j = open + 1; j <= close && j < v.size(); ++j) {
    if (v[j].kind == TokenKind::kLParen) ++depth;
    if (v[j].kind == TokenKind::kRParen && j != close) --depth;
    if (!((depth == 0 && v[j].kind == TokenKind::kComma) || j == close))
      continue;
    const ColumnInfo* target = item < targets.size() ? targets[item] : nullptr;
    if (target) {
      Token& value = v[item_start];
      bool single = j == item_start + 1;
      bool text =
          value.kind == TokenKind::kString || value.kind == TokenKind::kNString;
      if (single && (text || value.kind == TokenKind::kNumber))
        out.literal_values[Lower(target->name)] =
            value.kind == TokenKind::kNumber ? value.text : value.value;
      if (single && (text || value.kind == TokenKind::kParam))
        AddCoercion(value, *target, table, true, out);
      else
        ExactNumber(v, item_start, j, *target, table, out);
    }
    ++item;
    item_start = j + 1;
  }
}

void Translator::UpdateAssignments(Tokens& v, Translation& out) {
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
      SetItem(v, item_start, j, out);
      item_start = j + 1;
      if (stop) break;
    }
  }
}

// One item [b, e) of an UPDATE's SET list: col [ . col ] = value.
void Translator::SetItem(Tokens& v, std::size_t b, std::size_t e,
                         Translation& out) {
  std::size_t k = b;
  if (!(k < e && IsIdent(v[k]))) return;
  std::string qual, table;
  std::string name = IdentName(v[k]);
  if (k + 2 < e && v[k + 1].kind == TokenKind::kDot) {
    qual = name;
    name = IdentName(v[k + 2]);
    k += 2;
  }
  bool signed_value = k + 4 == e && (v[k + 2].IsOp("-") || v[k + 2].IsOp("+"));
  if (!(k + 2 < e + 1 && (k + 3 == e || signed_value) && v[k + 1].IsOp("=")))
    return;
  const ColumnInfo* col = Resolve(qual, name, &table);
  if (!col) return;
  Token& val = v[k + 2];
  if (val.kind == TokenKind::kParam || val.kind == TokenKind::kString ||
      val.kind == TokenKind::kNString)
    AddCoercion(val, *col, table, true, out);
  else
    ExactNumber(v, k + 2, e, *col, table, out);
}

}  // namespace standin::sql::internal
