// Translation of CREATE TABLE: column types, defaults, identity and keys,
// and the definition the engine registers for the sys views.
#include "sql/translate_internal.h"
#include "sql/types.h"

namespace standin::sql::internal {

Translation CreateTable(const Tokens& v, const Schema& schema,
                        const std::map<std::string, SqlType>& param_types) {
  Translation out;
  out.kind = StatementKind::kCreateTable;
  std::size_t i = 2;
  std::string table;
  std::size_t next = 0;
  if (!ReadName(v, i, &next, &table)) {
    out.error = Near(v, i);
    return out;
  }
  i = next;
  if (i >= v.size() || v[i].kind != TokenKind::kLParen) {
    out.error = Near(v, i);
    return out;
  }
  std::size_t close = MatchingParen(v, i, v.size());
  if (close >= v.size()) {
    out.error = Near(v, v.size());
    return out;
  }
  if (close + 1 < v.size()) {
    out.error = Near(v, close + 1);
    return out;
  }
  TableDef def;
  def.name = table;
  std::vector<std::string> pieces;
  std::size_t j = i + 1;
  int unnamed = 0;
  auto constraint_name = [&](const std::string& kind,
                             const std::string& column) {
    ++unnamed;
    std::string base = kind + "__" + table.substr(0, 8) + "__" + column;
    return base;
  };
  while (j < close) {
    std::size_t item_end = j;
    int depth = 0;
    while (item_end < close) {
      if (v[item_end].kind == TokenKind::kLParen) ++depth;
      if (v[item_end].kind == TokenKind::kRParen) --depth;
      if (depth == 0 && v[item_end].kind == TokenKind::kComma) break;
      ++item_end;
    }
    std::size_t k = j;
    std::string cname;
    if (k < item_end && v[k].Is("constraint")) {
      if (k + 1 >= item_end) {
        out.error = Near(v, k);
        return out;
      }
      cname = IdentName(v[k + 1]);
      k += 2;
    }
    if (k < item_end && (v[k].Is("primary") || v[k].Is("unique"))) {
      // table constraint
      ConstraintDef c;
      c.primary = v[k].Is("primary");
      std::size_t p = k;
      while (p < item_end && v[p].kind != TokenKind::kLParen) ++p;
      std::size_t pc = MatchingParen(v, p, item_end);
      for (std::size_t q = p + 1; q < pc; ++q)
        if (IsIdent(v[q]) && !v[q].Is("asc") && !v[q].Is("desc"))
          c.columns.push_back(IdentName(v[q]));
      c.name = cname.empty()
                   ? constraint_name(c.primary ? "PK" : "UQ",
                                     c.columns.empty() ? "" : c.columns[0])
                   : cname;
      std::string cols;
      for (const std::string& col : c.columns)
        cols += (cols.empty() ? "" : ",") + QuoteIdent(col);
      pieces.push_back("CONSTRAINT " + QuoteIdent(c.name) +
                       (c.primary ? " PRIMARY KEY (" : " UNIQUE (") + cols +
                       ")");
      def.constraints.push_back(c);
    } else if (k < item_end && (v[k].Is("check") || v[k].Is("foreign"))) {
      // not enforced
    } else {
      ColumnInfo col;
      if (k >= item_end || !IsIdent(v[k])) {
        out.error = Near(v, k);
        return out;
      }
      col.name = IdentName(v[k++]);
      if (k >= item_end) {
        out.error = Near(v, k);
        return out;
      }
      std::string type_name = IdentName(v[k++]);
      std::string a1, a2;
      if (k < item_end && v[k].kind == TokenKind::kLParen) {
        std::size_t tc = MatchingParen(v, k, item_end);
        std::vector<std::string> args(1);
        for (std::size_t q = k + 1; q < tc; ++q) {
          if (v[q].kind == TokenKind::kComma)
            args.emplace_back();
          else
            args.back() += v[q].text;
        }
        a1 = args[0];
        if (args.size() > 1) a2 = args[1];
        k = tc + 1;
      }
      std::optional<SqlType> type = MakeType(type_name, a1, a2);
      if (!type) {
        out.error =
            SyntaxError{2715, "Column, parameter, or variable #" +
                                  std::to_string(def.columns.size() + 1) +
                                  ": Cannot find data type " + type_name + "."};
        return out;
      }
      col.type = *type;
      std::string sqlite =
          QuoteIdent(col.name) + " " + SqliteDeclaration(col.type);
      std::string collation;
      std::string pending_name;
      bool primary = false, unique = false;
      std::string default_sql;
      while (k < item_end) {
        if (v[k].Is("not") && k + 1 < item_end && v[k + 1].Is("null")) {
          col.nullable = false;
          k += 2;
        } else if (v[k].Is("null")) {
          ++k;
        } else if (v[k].Is("identity")) {
          col.identity = true;
          col.nullable = false;
          ++k;
          if (k < item_end && v[k].kind == TokenKind::kLParen)
            k = MatchingParen(v, k, item_end) + 1;
        } else if (v[k].Is("constraint") && k + 1 < item_end) {
          pending_name = IdentName(v[k + 1]);
          k += 2;
        } else if (v[k].Is("primary") && k + 1 < item_end &&
                   v[k + 1].Is("key")) {
          primary = true;
          k += 2;
        } else if (v[k].Is("unique")) {
          unique = true;
          ++k;
        } else if (v[k].Is("clustered") || v[k].Is("nonclustered")) {
          ++k;
        } else if (v[k].Is("collate") && k + 1 < item_end) {
          collation = IdentName(v[k + 1]);
          k += 2;
        } else if (v[k].Is("default")) {
          std::size_t d = k + 1;
          std::size_t d_end = d;
          if (d < item_end && v[d].kind == TokenKind::kLParen) {
            d_end = MatchingParen(v, d, item_end) + 1;
          } else {
            while (d_end < item_end &&
                   !(v[d_end].Is("not") || v[d_end].Is("null") ||
                     v[d_end].Is("constraint") || v[d_end].Is("primary") ||
                     v[d_end].Is("unique") || v[d_end].Is("collate")))
              ++d_end;
            if (d_end == d + 2 && v[d].kind == TokenKind::kWord &&
                v[d + 1].kind == TokenKind::kLParen)
              d_end = MatchingParen(v, d + 1, item_end) + 1;
          }
          Tokens expr(v.begin() + static_cast<std::ptrdiff_t>(d),
                      v.begin() + static_cast<std::ptrdiff_t>(d_end));
          Translation t = TranslateTokens(expr, schema, param_types);
          default_sql = t.sql;
          pending_name.clear();
          k = d_end;
        } else if (v[k].Is("check") || v[k].Is("references")) {
          ++k;
          if (k < item_end && IsIdent(v[k]) && v[k - 1].Is("references")) ++k;
          if (k < item_end && v[k].kind == TokenKind::kLParen)
            k = MatchingParen(v, k, item_end) + 1;
        } else {
          out.error = Near(v, k);
          return out;
        }
      }
      if (IsText(col.type.name)) {
        if (collation.empty()) collation = kDefaultCollation;
        col.type.collation = collation;
        col.type.code_page = CodePageOf(collation);
      }
      if (!col.nullable) sqlite += " NOT NULL";
      if (col.identity && primary &&
          FamilyOf(col.type.name) == Family::kInteger) {
        sqlite = QuoteIdent(col.name) + " INTEGER PRIMARY KEY AUTOINCREMENT";
        primary = false;
      }
      if (!default_sql.empty()) sqlite += " DEFAULT (" + default_sql + ")";
      if (IsText(col.type.name))
        sqlite +=
            CaseInsensitive(collation) ? " COLLATE NOCASE" : " COLLATE RTRIM";
      pieces.push_back(sqlite);
      if (primary || unique) {
        ConstraintDef c;
        c.primary = primary;
        c.columns.push_back(col.name);
        c.name = pending_name.empty()
                     ? constraint_name(primary ? "PK" : "UQ", col.name)
                     : pending_name;
        def.constraints.push_back(c);
        pieces.push_back("CONSTRAINT " + QuoteIdent(c.name) +
                         (primary ? " PRIMARY KEY (" : " UNIQUE (") +
                         QuoteIdent(col.name) + ")");
      }
      def.columns.push_back(col);
    }
    j = item_end + 1;
  }
  // Column definitions first, then table constraints (SQLite's order).
  std::vector<std::string> cols, cons;
  for (const std::string& p : pieces)
    (p.rfind("CONSTRAINT ", 0) == 0 ? cons : cols).push_back(p);
  std::string sql = "CREATE TABLE " + QuoteIdent(table) + " (";
  bool first = true;
  for (const auto* list : {&cols, &cons})
    for (const std::string& p : *list) {
      sql += (first ? "" : ", ") + p;
      first = false;
    }
  sql += ")";
  out.sql = sql;
  out.create = std::move(def);
  return out;
}

}  // namespace standin::sql::internal
