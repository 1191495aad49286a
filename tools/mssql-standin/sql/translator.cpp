// The translator's pass over a statement and its scope: the tables it
// names, the columns they hold, and the coercions it records.
#include "sql/translator.h"

#include <set>
#include <utility>

#include "sql/types.h"

namespace standin::sql::internal {

namespace {

// Words that end a table reference instead of naming its alias.
bool AliasStop(const Token& t) {
  // Anything but a bare word stops, quoted identifiers included, which is why ReadAlias handles
  // those in a branch of their own.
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

// Reads the alias after a table name at `j` into `ref`; the index after it.
std::size_t ReadAlias(const Tokens& v, std::size_t j, TableRef* ref) {
  // After AS any identifier is taken, even one of the stop words, since AS leaves no doubt that a
  // name follows.
  if (j < v.size() && v[j].Is("as") && j + 1 < v.size() && IsIdent(v[j + 1])) {
    ref->alias = IdentName(v[j + 1]);
    return j + 2;
  }
  if (j < v.size() && IsIdent(v[j]) && !AliasStop(v[j])) {
    ref->alias = IdentName(v[j]);
    return j + 1;
  }
  if (j < v.size() && v[j].kind == TokenKind::kQuotedIdent) {
    ref->alias = v[j].value;
    return j + 1;
  }
  // With no alias the index is returned unchanged and `ref->alias` stays empty.
  return j;
}

}  // namespace

// The result is one flat list in the order of the text, with tables of subqueries beside those of
// the outer statement. A "(" after FROM ends that reference, and the scan later meets the inner
// FROM by itself.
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
      j = ReadAlias(v, next, &ref);
      refs.push_back(ref);
      // Follows comma lists after FROM: FROM a, b x gives a without an alias and b with the alias
      // x. After the other words a comma belongs to something else.
      if (v[i].Is("from") && j < v.size() && v[j].kind == TokenKind::kComma) {
        ++j;
        continue;
      }
      break;
    }
  }
  return refs;
}

// The first table in `tables_` with a matching column wins, so an unqualified name held by two
// tables goes to the one written first. A qualifier may be the alias or the table name, even when
// an alias was given. The pointer refers to the schema's own data, and `table` is set only on
// success.
const ColumnInfo* Translator::Resolve(const std::string& qualifier,
                                      const std::string& column,
                                      std::string* table) const {
  for (const TableRef& ref : tables_) {
    if (!qualifier.empty() && !EqualsNoCase(qualifier, ref.alias) &&
        !(ref.alias.empty() && EqualsNoCase(qualifier, ref.table)) &&
        !EqualsNoCase(qualifier, ref.table))
      continue;
    const std::vector<ColumnInfo>* cols = schema_.Columns(ref.table);
    // Tables the schema does not know are passed over, so their columns stay unresolved instead of
    // causing an error.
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

// Empty for numbers, for other tokens and for parameters without a declared type. Keys of
// `param_types_` must be lower case, because the lookup lowers the name.
std::optional<SqlType> Translator::ValueType(const Token& t) const {
  if (t.kind == TokenKind::kString) return MakeType("varchar", "8000", "");
  if (t.kind == TokenKind::kNString) return MakeType("nvarchar", "4000", "");
  if (t.kind == TokenKind::kParam) {
    auto it = param_types_.find(Lower(t.value));
    if (it != param_types_.end()) return it->second;
  }
  return std::nullopt;
}

// Turns the value token into a new parameter and records how to fill it. The counter keeps names
// apart when one parameter meets several columns: @P2 may become @p2__c1 and, at another column,
// @p2__c2, each with its own target type. A literal uses the base @lit.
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
  // Must come after the fields above are filled, since it overwrites the kind and value they are
  // read from. The token's `text` keeps its old spelling.
  value.kind = TokenKind::kParam;
  value.value = c.bind_name;
  out.coercions.push_back(std::move(c));
}

Translation Translator::Run(Tokens v) {
  Translation out;
  // Comes first because Resolve searches `tables_`. The two Find passes then replace values in `v`
  // itself, so they must run before RewritePlus copies the tokens that Emit writes out.
  tables_ = FindTables(v);
  FindAssignments(v, out);
  FindComparisons(v, out);
  Tokens rewritten;
  RewritePlus(v, 0, v.size(), &rewritten);
  Emit(rewritten, 0, rewritten.size());
  // Has to precede the copy of `out_` below. Run does not clear `out_` or the coercion counter, so
  // a Translator serves for one call.
  FlushLimits(0);
  out.sql = out_;
  return out;
}

Translation TranslateTokens(const Tokens& v, const Schema& schema,
                            const std::map<std::string, SqlType>& param_types) {
  Translator tr(schema, param_types);
  // Passes a copy, so the caller's tokens keep their original values. Numbering restarts with each
  // new Translator, so bind names are unique only within one call.
  return tr.Run(v);
}

}  // namespace standin::sql::internal
