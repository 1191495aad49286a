// What is built once and kept on the statement path: the sp_executesql
// call's texts, the select list of a record's columns, and the match of a
// result's columns to a record's fields.
#include <gtest/gtest.h>

#include "core/db/columns.h"
#include "core/db/internal/call.h"
#include "core/db/internal/odbc.h"
#include "core/db/model.h"
#include "core/db/record.h"
#include "model/entity/entity.h"

namespace itemgate::db {
namespace {

std::string Utf8(const std::u16string& s) { return odbc::ToUtf8(s); }

TEST(Call, DeclaresEachValueAndKeepsTheRepeatedTexts) {
  struct Case {
    const char* name;
    std::vector<SqlValue> args;
    bool offset_supported;
    std::string declaration;  // empty: no declaration parameter
  };
  DateTime t{2025, 3, 9, 14, 5, 9, 120'000'000, 480};
  const std::vector<Case> cases = {
      {"no values", {}, true, ""},
      {"numbers and texts",
       {SqlValue::Int(7), SqlValue::Double(1.5), SqlValue::Text("6901")},
       true,
       "@p1 bigint,@p2 float,@p3 nvarchar(4000)"},
      {"a NULL is declared as its kind",
       {SqlValue::Null(SqlValue::Kind::kInt64), SqlValue::Null()},
       true,
       "@p1 bigint,@p2 nvarchar(4000)"},
      {"date-times with and without offsets",
       {SqlValue::Time(t)},
       true,
       "@p1 datetimeoffset(7)"},
      {"date-times on an old server",
       {SqlValue::Time(t)},
       false,
       "@p1 datetime"},
      {"a long text",
       {SqlValue::Text(std::string(4001, 'x'))},
       true,
       "@p1 nvarchar(max)"},
      {"4000 characters of two bytes each",
       {SqlValue::Text([] {
         std::string s;
         for (int i = 0; i < 4000; ++i) s += "\xC3\xA9";
         return s;
       }())},
       true,
       "@p1 nvarchar(4000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Statement st{"SELECT 1 WHERE a=@p1", c.args};
    for (int round = 0; round < 2; ++round) {
      internal::Call call = internal::MakeCall(st, c.offset_supported);
      const std::size_t n = c.args.empty() ? 1 : c.args.size() + 2;
      ASSERT_EQ(call.params.size(), n);
      std::string want_call = "{call sp_executesql(?";
      for (std::size_t i = 1; i < n; ++i) want_call += ",?";
      EXPECT_EQ(Utf8(*call.text), want_call + ")}");
      EXPECT_EQ(Utf8(call.params[0].text()), st.text);
      if (!c.args.empty())
        EXPECT_EQ(Utf8(call.params[1].text()), c.declaration);
    }
  }
  // The values themselves are bound as given.
  const Statement st{
      "x", {SqlValue::Int(-3), SqlValue::Text("né"), SqlValue::Time(t)}};
  internal::Call call = internal::MakeCall(st, true);
  EXPECT_EQ(call.params[2].type, odbc::Param::Type::kBigint);
  EXPECT_EQ(call.params[2].i, -3);
  EXPECT_EQ(Utf8(call.params[3].text()), "né");
  EXPECT_EQ(Utf8(call.params[4].text()), t.OffsetText());
  internal::Call old = internal::MakeCall(st, false);
  EXPECT_EQ(Utf8(old.params[4].text()), t.DateTimeText() + ".120");
}

TEST(SelectList, MatchesOnceAndGivesTheSameTextAfter) {
  ColumnList list;
  list.columns = {{"LB", "int"}, {"c", "int"}, {"lb_code", "varchar(20)"}};
  const std::vector<std::string_view> names = {"lb", "lbCode", "missing", "c"};
  auto first = list.SelectList(names);
  EXPECT_EQ(*first, "LB,lb_code,c");
  EXPECT_EQ(list.SelectList(names), first);
  // Another list of names is matched on its own.
  EXPECT_EQ(*list.SelectList({"c"}), "c");
  EXPECT_EQ(*list.SelectList({"nothing"}), "");
}

TEST(RecordReader, KeepsTheMatchWithTheResultShape) {
  auto shape = std::make_shared<const ResultShape>(
      std::vector<std::string>{"lb", "LQM", "c"}, std::vector<int>{4, 12, 4});
  const ResultColumns columns(shape);
  std::vector<Cell> row(3);
  row[0].kind = Cell::Kind::kInt;
  row[0].i = 7;
  row[1].kind = Cell::Kind::kText;
  row[1].text = "饮料";
  row[2].kind = Cell::Kind::kInt;
  row[2].i = 2;

  RecordReader<entity::TItemLb> a(columns);
  RecordReader<entity::TItemLb> b(columns);
  RecordReader<entity::TItemLb> plain(columns.names());
  for (const auto* reader : {&a, &b, &plain}) {
    entity::TItemLb lb = reader->Read(row);
    EXPECT_EQ(lb.Lb, 7);
    EXPECT_EQ(lb.Lqm, "饮料");
    EXPECT_EQ(lb.C, 2);
  }
  int made = 0;
  const void* key = &made;
  const std::vector<int>& first = shape->IndexFor(key, [&] {
    ++made;
    return std::vector<int>{1};
  });
  const std::vector<int>& again = shape->IndexFor(key, [&] {
    ++made;
    return std::vector<int>{2};
  });
  EXPECT_EQ(made, 1);
  EXPECT_EQ(&first, &again);
}

// Conditions built on a temporary take their values over instead of copying
// them (a looked-up code may be megabytes long), and give the same text and
// values as the same conditions built from named steps.
TEST(Conditions, ChainOnATemporaryMovesValuesAndGivesTheSameStatement) {
  auto text = [](char c) { return SqlValue::Text(std::string(1 << 20, c)); };

  Conditions group_steps;
  group_steps = group_steps.WhereEq("tm", text('a'));
  group_steps = group_steps.WhereOrText("sx# = ?", {text('b')});
  Conditions steps;
  steps = steps.WhereNe("sx#", SqlValue::Int(3));
  steps = steps.WhereGroup(group_steps);
  steps = steps.WhereText("dl = ? AND hs = ?",
                          {SqlValue::Int(1), SqlValue::Null()});

  SqlValue a = text('a'), b = text('b');
  const char* a_data = a.s.data();
  const char* b_data = b.s.data();
  Conditions group = Conditions()
                         .WhereEq("tm", std::move(a))
                         .WhereOrText("sx# = ?", ValueList(std::move(b)));
  Conditions chained =
      Conditions()
          .WhereNe("sx#", SqlValue::Int(3))
          .WhereGroup(std::move(group))
          .WhereText("dl = ? AND hs = ?",
                     ValueList(SqlValue::Int(1), SqlValue::Null()));
  const std::vector<SqlValue> moved = std::move(chained).Args();

  EXPECT_EQ(steps.Text(),
            "(sx# != ?) AND (((tm=?) OR (sx# = ?))) AND (dl = ? AND hs = ?)");
  // The text stays readable once the values are taken (as a statement is
  // made).
  EXPECT_EQ(chained.Text(), steps.Text());
  EXPECT_EQ(moved, steps.Args());
  ASSERT_EQ(moved.size(), 5u);
  EXPECT_EQ(moved[1].s.data(), a_data);
  EXPECT_EQ(moved[2].s.data(), b_data);
  // The named conditions are left as they were.
  EXPECT_EQ(group_steps.Args().size(), 2u);
  EXPECT_EQ(steps.Args().size(), 5u);
}

}  // namespace
}  // namespace itemgate::db
