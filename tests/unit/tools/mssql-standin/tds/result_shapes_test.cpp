// Result sets written with the connection's kept column metadata must be
// the bytes written without it, for every sequence of answers of one shape:
// values that widen a declared length, code pages, fixed lengths, columns
// typed by their values, down-level TDS versions.
#include "tds/result_shapes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tds/tokens.h"
#include "tds/types.h"

namespace standin::tds {
namespace {

Column Col(const std::string& name, const std::string& type, int max_length = 0,
           const std::string& collation = "", int code_page = 1252) {
  Column c;
  c.name = name;
  c.type.name = type;
  c.type.max_length = max_length;
  c.type.collation = collation;
  c.type.code_page = code_page;
  return c;
}

using Rows = std::vector<std::vector<Cell>>;

Bytes Written(const ResultSet& rs, std::uint32_t version,
              ResultShapes* shapes) {
  TokenWriter tw(version);
  tw.set_shapes(shapes);
  tw.ResultSet(rs);
  return tw.Take();
}

struct Case {
  const char* what;
  std::vector<Column> columns;
  std::vector<Rows> answers;  // sent one after the other
};

TEST(ResultShapes, SameBytesAsResolvingEveryAnswer) {
  const Bytes bin2{1, 2}, bin3{1, 2, 3};
  const std::vector<Case> cases = {
      {"nvarchar widened by a long value, then short again",
       {Col("id", "int"), Col("name", "nvarchar", 20)},
       {{{std::int64_t{1}, std::string("short")}},
        {{std::int64_t{2}, std::string("a value longer than ten")}},
        {{std::int64_t{3}, std::string("0123456789")}, {Null{}, Null{}}}}},
      {"nvarchar with characters beyond the BMP",
       {Col("t", "nvarchar", 10)},
       {{{std::string("\xF0\x9F\x98\x80\xF0\x9F\x98\x80")}},
        {{std::string("\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80")}}}},
      {"varchar in 1252: ASCII and accented letters at the limit",
       {Col("c", "varchar", 4)},
       {{{std::string("abcd")}},
        {{std::string("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9")}},
        {{std::string("abcde")}},
        {{std::string("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9")}}}},
      {"varchar in a double-byte code page",
       {Col("c", "varchar", 4, "Chinese_PRC_CI_AS", 936)},
       {{{std::string("\xE4\xB8\xAD\xE6\x96\x87")}},
        {{std::string("\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97")}}}},
      {"fixed char and nchar padded, then widened",
       {Col("c", "char", 3), Col("n", "nchar", 6)},
       {{{std::string("a"), std::string("b")}},
        {{std::string("abcd"), std::string("bcde")}}}},
      {"a number in a character column",
       {Col("c", "varchar", 3)},
       {{{std::int64_t{123}}}, {{std::int64_t{123456}}}}},
      {"varbinary widened",
       {Col("b", "varbinary", 2)},
       {{{bin2}}, {{bin3}}, {{bin2}}}},
      {"MAX and legacy text never widen",
       {Col("m", "nvarchar", -1), Col("t", "text"), Col("i", "image")},
       {{{std::string("x"), std::string("y"), bin3}},
        {{std::string(9000, 'x'), std::string(9000, 'y'), bin2}}}},
      {"a column typed by its values",
       {Col("v", "")},
       {{{std::int64_t{1}}}, {{std::string("text")}}, {{3.5}}}},
      {"declared types of every other kind",
       {Col("d", "decimal"), Col("dt", "datetime2"), Col("f", "float"),
        Col("bit", "bit"), Col("UPPER", "NVarChar", 8)},
       {{{Decimal{"12345", 2}, DateTimeValue{}, 1.5, true,
          std::string("abcd")}},
        {{Null{}, Null{}, Null{}, Null{}, std::string("abcde")}}}},
  };
  for (std::uint32_t version : {kTds71, kTds72, kTds74}) {
    ResultShapes shapes;
    for (const Case& c : cases) {
      for (std::size_t i = 0; i < c.answers.size(); ++i) {
        ResultSet rs;
        rs.columns = c.columns;
        rs.rows = c.answers[i];
        EXPECT_EQ(Written(rs, version, &shapes), Written(rs, version, nullptr))
            << c.what << ", answer " << i << ", version " << std::hex
            << version;
      }
    }
  }
}

// Shapes differing only in nullability, collation or version do not share
// their metadata.
TEST(ResultShapes, KeyTellsCloseShapesApart) {
  Column a = Col("c", "varchar", 10);
  Column b = a;
  b.nullable = false;
  Column c = Col("c", "varchar", 10, "Chinese_PRC_CI_AS", 936);
  ResultShapes shapes;
  for (std::uint32_t version : {kTds74, kTds71}) {
    for (const Column& col : {a, b, c, a}) {
      ResultSet rs;
      rs.columns = {col};
      rs.rows = {{std::string("abc")}};
      EXPECT_EQ(Written(rs, version, &shapes), Written(rs, version, nullptr));
    }
  }
}

}  // namespace
}  // namespace standin::tds
