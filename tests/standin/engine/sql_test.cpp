// The T-SQL front: batch splitting and translation to SQLite.
#include <gtest/gtest.h>

#include "sql/tokenizer.h"
#include "sql/translate.h"

namespace standin::sql {
namespace {

class NoTables : public Schema {
 public:
  const std::vector<ColumnInfo>* Columns(const std::string&) const override { return nullptr; }
};

std::vector<std::string> Split(const std::string& text) {
  std::vector<Token> tokens;
  EXPECT_FALSE(Tokenize(text, &tokens)) << text;
  std::vector<std::string> out;
  for (const StatementRange& r : SplitBatch(tokens))
    out.push_back(text.substr(tokens[r.begin].begin, tokens[r.end - 1].end - tokens[r.begin].begin));
  return out;
}

std::string Sqlite(const std::string& text) {
  std::vector<Token> tokens;
  EXPECT_FALSE(Tokenize(text, &tokens)) << text;
  NoTables schema;
  auto ranges = SplitBatch(tokens);
  EXPECT_EQ(ranges.size(), 1u) << text;
  Translation t = Translate(text, tokens, ranges.at(0), schema, {});
  EXPECT_FALSE(t.error) << text;
  return t.sql;
}

TEST(StandinSql, SplitsBatchesWithoutSemicolons) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> statements;
  };
  const Case cases[] = {
      {"parameter array", "INSERT INTO t VALUES (1,'a') INSERT INTO t VALUES (2,'b')",
       {"INSERT INTO t VALUES (1,'a')", "INSERT INTO t VALUES (2,'b')"}},
      {"insert select", "INSERT INTO t (a) SELECT a FROM u", {"INSERT INTO t (a) SELECT a FROM u"}},
      {"update set then set", "UPDATE t SET a = 1 SET NOCOUNT OFF", {"UPDATE t SET a = 1", "SET NOCOUNT OFF"}},
      {"union", "SELECT 1 UNION ALL SELECT 2", {"SELECT 1 UNION ALL SELECT 2"}},
      {"semicolons and strings", "SELECT ';' ; SELECT 'INSERT'", {"SELECT ';'", "SELECT 'INSERT'"}},
      {"subquery", "SELECT * FROM (SELECT 1 AS x) q", {"SELECT * FROM (SELECT 1 AS x) q"}},
      {"comments", "SELECT 1 -- SELECT 2\n/* SELECT 3 */ SELECT 4", {"SELECT 1", "SELECT 4"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.text), c.statements) << c.name;
}

TEST(StandinSql, TranslatesTsqlToSqlite) {
  struct Case {
    std::string tsql;
    std::string sqlite;
  };
  const Case cases[] = {
      {"SELECT TOP 1 * FROM t_item_info WHERE (tm=@P1) OR (sx# = @P2)",
       "SELECT * FROM \"t_item_info\" WHERE (\"tm\" = @p1) OR (\"sx#\" = @p2) LIMIT 1"},
      {"SELECT TOP 1 * FROM t_item_info ORDER BY sx# DESC",
       "SELECT * FROM \"t_item_info\" ORDER BY \"sx#\" DESC LIMIT 1"},
      {"SELECT [a b], N'中' FROM [dbo].[t]", "SELECT \"a b\", '中' FROM \"t\""},
      {"SELECT a FROM t WHERE a IN (SELECT TOP (2) a FROM u)",
       "SELECT \"a\" FROM \"t\" WHERE \"a\" IN (SELECT \"a\" FROM \"u\" LIMIT 2)"},
      {"SELECT ISNULL(a, 0) FROM t WHERE b !< 3", "SELECT ifnull(\"a\", 0) FROM \"t\" WHERE \"b\" >= 3"},
      {"SELECT 'a' + b + 'c'", "SELECT tsql_add(tsql_add('a', \"b\"), 'c')"},
      {"SELECT CASE WHEN 1 = 1 THEN 'x' END + 'y'", "SELECT tsql_add(CASE WHEN 1 = 1 THEN 'x' END, 'y')"},
      {"SELECT name FROM sys.objects", "SELECT \"name\" FROM \"standin_sys_objects\""},
      {"SELECT a FROM t ORDER BY a OFFSET 5 ROWS FETCH NEXT 10 ROWS ONLY",
       "SELECT \"a\" FROM \"t\" ORDER BY \"a\" LIMIT 10 OFFSET 5"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sqlite(c.tsql), c.sqlite) << c.tsql;
}

}  // namespace
}  // namespace standin::sql
