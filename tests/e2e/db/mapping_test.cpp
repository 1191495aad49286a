// Rows into records against the stand-in: the value conversions of every
// SQL Server type family, NULLs, extra, missing and reordered columns, the
// `sx#`/`sx` names, and the per-table column list with its cache.
#include <cmath>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "core/db/database.h"
#include "core/db/record.h"
#include "dao/t_item_info.h"
#include "dao/t_item_lb.h"
#include "dao/t_item_storage.h"
#include "standin.h"

namespace itemgate {
namespace {

using dbtest::Standin;

class Mapping : public dbtest::StandinSuite {
 protected:
  static db::Database& Handle() {
    auto db = db::Database::Instance();
    EXPECT_TRUE(db) << db.error().FullText();
    return **db;
  }
  static int CatalogueQueries(std::int64_t mark) {
    int n = 0;
    for (const auto& e : standin_->After(mark, true)) n += e.statement.find("sys.columns") != std::string::npos;
    return n;
  }
};

std::string Show(const FieldValue& v) {
  switch (v.index()) {
    case 0: return std::to_string(std::get<0>(v));
    case 1: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", std::get<1>(v));
      return buf;
    }
    case 2: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(std::get<2>(v)));
      return buf;
    }
    case 3: return "'" + std::get<3>(v) + "'";
    default: {
      const OptDateTime& t = std::get<4>(v);
      return t ? t->OffsetText() : "none";
    }
  }
}

TEST_F(Mapping, EveryTypeFamilyConvertsToEveryFieldType) {
  ASSERT_EQ(standin_->Exec(
                "CREATE TABLE conv (n int, ti tinyint, si smallint, bi bigint, b bit, "
                "d decimal(10,3), nu numeric(8,2), m money, sm smallmoney, f float, r real, "
                "vc varchar(20), nv nvarchar(20), nc nchar(4), ch char(5), tx text, "
                "cn varchar(20) COLLATE Chinese_PRC_CI_AS, dt date, tm time(3), "
                "dtm datetime, sdt smalldatetime, dt2 datetime2(7), dto datetimeoffset(7))"),
            "");
  ASSERT_EQ(standin_->Exec(
                "INSERT INTO conv VALUES (-7, 255, -300, 9007199254740993, 1, -12.375, 42.42, "
                "12.3456, 1.5, 3.9, 1.5, '12.9', N'汉字', N'ab', 'xy', '2025-03-09 14:05:09', "
                "N'中文', '2025-03-09', '14:05:09.123', '2025-03-09 14:05:09.997', "
                "'2025-03-09 14:05', '2025-03-09 14:05:09.1234567', "
                "'2025-03-09 14:05:09.1234567 -05:30')"),
            "");
  ASSERT_EQ(standin_->Exec("INSERT INTO conv (n) VALUES (NULL)"), "");
  Ctx ctx;
  auto rs = Handle().Query(ctx, db::Statement{"SELECT * FROM conv", {}});
  ASSERT_TRUE(rs) << rs.error().FullText();
  ASSERT_EQ(rs->rows.size(), 2u);

  // Column: as int64, double, text, date-time.
  struct Case {
    std::string column;
    std::string as_int, as_double, as_text, as_time;
  };
  const std::string none = "none";
  const std::vector<Case> cases = {
      {"n", "-7", "-7", "'-7'", none},
      {"ti", "255", "255", "'255'", none},
      {"si", "-300", "-300", "'-300'", none},
      {"bi", "9007199254740993", "9007199254740992", "'9007199254740993'", none},
      {"b", "1", "1", "'1'", none},
      {"d", "-12", "-12.375", "'-12.375'", none},
      {"nu", "42", "42.420000000000002", "'42.42'", none},
      {"m", "12", "12.345599999999999", "'12.3456'", none},
      {"sm", "1", "1.5", "'1.5000'", none},
      {"f", "3", "3.8999999999999999", "'3.9'", none},
      {"r", "1", "1.5", "'1.5'", none},
      {"vc", "12", "12.9", "'12.9'", none},
      {"nv", "0", "0", "'汉字'", none},
      {"nc", "0", "0", "'ab  '", none},
      {"ch", "0", "0", "'xy   '", none},
      {"tx", "0", "0", "'2025-03-09 14:05:09'", "2025-03-09 14:05:09.0000000 +08:00"},
      {"cn", "0", "0", "'中文'", none},
      {"dt", "0", "0", "'2025-03-09'", "2025-03-09 00:00:00.0000000 +08:00"},
      {"tm", "0", "0", "'14:05:09.1230000'", "0001-01-01 14:05:09.1230000 +08:00"},
      {"dtm", "0", "0", "'2025-03-09 14:05:09.997'", "2025-03-09 14:05:09.9970000 +08:00"},
      {"sdt", "0", "0", "'2025-03-09 14:05:00'", "2025-03-09 14:05:00.0000000 +08:00"},
      {"dt2", "0", "0", "'2025-03-09 14:05:09.1234567'", "2025-03-09 14:05:09.1234567 +08:00"},
      {"dto", "0", "0", "'2025-03-09 14:05:09.1234567 -05:30'",
       "2025-03-09 14:05:09.1234567 -05:30"},
  };
  ASSERT_EQ(rs->columns.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.column);
    ASSERT_EQ(rs->columns[i], c.column);
    const db::Cell& cell = rs->rows[0][i];
    EXPECT_EQ(Show(db::ConvertCell(cell, FieldType::kInt64)), c.as_int);
    EXPECT_EQ(Show(db::ConvertCell(cell, FieldType::kDouble)), c.as_double);
    EXPECT_EQ(Show(db::ConvertCell(cell, FieldType::kText)), c.as_text);
    EXPECT_EQ(Show(db::ConvertCell(cell, FieldType::kDateTime)), c.as_time);
    // NULL gives every type's empty value.
    const db::Cell& null = rs->rows[1][i];
    EXPECT_EQ(Show(db::ConvertCell(null, FieldType::kInt64)), "0");
    EXPECT_EQ(Show(db::ConvertCell(null, FieldType::kFloat)), "0");
    EXPECT_EQ(Show(db::ConvertCell(null, FieldType::kText)), "''");
    EXPECT_EQ(Show(db::ConvertCell(null, FieldType::kDateTime)), none);
  }
}

TEST_F(Mapping, NullColumnsGiveEmptyFieldsAndExtraColumnsAreIgnored) {
  // t_item_info has two columns that the record does not know (memo,
  // shop_no) after the ones it knows.
  ASSERT_EQ(standin_->Exec("INSERT INTO t_item_info ([sx#], tm, memo) VALUES (900, 'NULLS', N'x')"),
            "");
  Ctx ctx;
  auto got = dao::tItemInfoDao.GetByUsercode(ctx, "NULLS");
  ASSERT_TRUE(got && got->has_value());
  entity::TItemInfo want;
  want.Sxx = 900;
  want.Tm = "NULLS";
  for (const auto& f : FieldsOf<entity::TItemInfo>()) {
    EXPECT_EQ(Show(f.Get(**got)), Show(f.Get(want))) << f.name;
  }
}

TEST_F(Mapping, ColumnsAreFoundByNameWhateverTheirOrderAndSpelling) {
  ASSERT_EQ(standin_->Exec("CREATE TABLE ro_t_item_lb (junk int, LQM nvarchar(40), "
                           "dtmaxchanged datetime, Lb_Code float, c_ int, c int, lb int, lsm "
                           "nvarchar(40), c0 int)"),
            "");
  ASSERT_EQ(standin_->Exec("INSERT INTO ro_t_item_lb VALUES (99, N'饮料', '2024-01-15 09:30', "
                           "100.5, 3, 2, 1, N'Drinks', 4)"),
            "");
  dbtest::UseSection(dbtest::SectionFor(*standin_, {{"prefix", "ro_"}}));
  Ctx ctx;
  const auto mark = standin_->Mark();
  auto all = dao::tItemLbDao.GetAll(ctx);
  ASSERT_TRUE(all) << all.error().FullText();
  // Record order, the table's spelling; c1 is missing and left out.
  auto sent = standin_->After(mark);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].statement, "SELECT lb,c,c_,c0,LQM,lsm,Lb_Code,dtmaxchanged FROM ro_t_item_lb");
  ASSERT_EQ(all->size(), 1u);
  const entity::TItemLb& r = all->front();
  EXPECT_EQ(r.Lb, 1);
  EXPECT_EQ(r.C, 2);
  EXPECT_EQ(r.C_, 3);
  EXPECT_EQ(r.C0, 4);
  EXPECT_EQ(r.C1, 0);
  EXPECT_EQ(r.Lqm, "饮料");
  EXPECT_EQ(r.Lsm, "Drinks");
  EXPECT_EQ(r.LbCode, 100.5);
  ASSERT_TRUE(r.DtMaxChanged);
  EXPECT_EQ(r.DtMaxChanged->DateTimeText(), "2024-01-15 09:30:00");
}

TEST_F(Mapping, ItemCodeAndSxAreNeverConfused) {
  Ctx ctx;
  // The catalogue table has both `sx#` and `sx`.
  ASSERT_EQ(standin_->Exec("UPDATE t_item_info SET sx = 5 WHERE [sx#] = 17"), "");
  auto item = dao::tItemInfoDao.GetByUsercode(ctx, "17");
  ASSERT_TRUE(item && item->has_value());
  EXPECT_EQ((*item)->Sxx, 17);
  EXPECT_EQ((*item)->Sx, 5);

  // A table with `sx` but no `sx#`: the code is not taken from `sx`; a
  // column spelled like the field (`SXX`) is.
  ASSERT_EQ(standin_->Exec("CREATE TABLE a_t_item_info (sx int, tm varchar(20))"), "");
  ASSERT_EQ(standin_->Exec("INSERT INTO a_t_item_info VALUES (5, 'A')"), "");
  ASSERT_EQ(standin_->Exec("CREATE TABLE b_t_item_info (sx int, SXX int, tm varchar(20))"), "");
  ASSERT_EQ(standin_->Exec("INSERT INTO b_t_item_info VALUES (5, 8, 'B')"), "");
  struct Case {
    std::string prefix, code;
    std::int64_t sxx, sx;
  };
  for (const Case& c : {Case{"a_", "A", 0, 5}, Case{"b_", "B", 8, 5}}) {
    SCOPED_TRACE(c.prefix);
    dbtest::UseSection(dbtest::SectionFor(*standin_, {{"prefix", c.prefix}}));
    auto rs = (*db::Database::Instance())
                  ->NewModel(ctx, "t_item_info")
                  .WhereEq("tm", db::SqlValue::Text(c.code))
                  .One();
    ASSERT_TRUE(rs && rs->has_value()) << (rs ? "" : rs.error().FullText());
    db::RecordReader<entity::TItemInfo> reader((*rs)->columns);
    entity::TItemInfo r = reader.Read((*rs)->rows.front());
    EXPECT_EQ(r.Sxx, c.sxx);
    EXPECT_EQ(r.Sx, c.sx);
  }
}

TEST_F(Mapping, ColumnListHasTheTypeNames) {
  ASSERT_EQ(standin_->Exec("CREATE TABLE wide (a nvarchar(max), b varbinary(16), c varchar(max), "
                           "d binary(4), e nchar(3), f numeric(9,0))"),
            "");
  Ctx ctx;
  auto item = Handle().Columns(ctx, "t_item_info");
  ASSERT_TRUE(item) << item.error().FullText();
  std::map<std::string, std::string> types;
  for (const auto& c : (*item)->columns) types[c.name] = c.type;
  EXPECT_EQ((*item)->columns.size(), 92u);
  EXPECT_EQ((*item)->columns.front().name, "sx#");
  EXPECT_EQ((*item)->columns.back().name, "shop_no");
  const std::map<std::string, std::string> want = {
      {"sx#", "int"},          {"tm", "varchar(32)"},        {"na", "nvarchar(80)"},
      {"dw", "nchar(4)"},      {"jj", "decimal(12,4)"},      {"yj", "numeric(12,2)"},
      {"hw", "char(8)"},       {"other3", "text"},           {"lsj", "money"},
      {"mrt", "date"},         {"btime", "time"},            {"zjt", "datetime"},
      {"ddh", "bigint"},       {"dtMaxChanged", "datetime2"}, {"up", "bit"},
      {"dtmaxchanged_pic", "datetimeoffset"},
  };
  for (const auto& [name, type] : want) EXPECT_EQ(types[name], type) << name;

  auto wide = Handle().Columns(ctx, "wide");
  ASSERT_TRUE(wide);
  std::string all;
  for (const auto& c : (*wide)->columns) all += c.name + " " + c.type + ";";
  EXPECT_EQ(all, "a nvarchar(max);b varbinary(16);c varchar(max);d binary(4);e nchar(3);"
                 "f numeric(9,0);");
}

TEST_F(Mapping, ColumnListsAreReadOncePerTable) {
  Ctx ctx;
  // Concurrent first users share one catalogue query.
  standin_->Fault("sys.columns", 0, "", 300);
  auto mark = standin_->Mark();
  std::vector<std::thread> users;
  std::vector<std::size_t> sizes(16, 0);
  for (int i = 0; i < 16; ++i) {
    users.emplace_back([&, i] {
      Ctx own;
      auto cols = Handle().Columns(own, "t_item_lb");
      if (cols) sizes[i] = (*cols)->columns.size();
    });
  }
  for (auto& t : users) t.join();
  for (std::size_t n : sizes) EXPECT_EQ(n, 9u);
  EXPECT_EQ(CatalogueQueries(mark), 1);
  standin_->ClearFaults();

  // Later statements on the table ask no more; an absent table is cached
  // as empty too.
  mark = standin_->Mark();
  ASSERT_TRUE(dao::tItemLbDao.GetAll(ctx));
  ASSERT_TRUE(dao::tItemLbDao.GetByLb(ctx, 1));
  for (int i = 0; i < 2; ++i) {
    auto none = Handle().Columns(ctx, "no_such_table");
    ASSERT_TRUE(none);
    EXPECT_TRUE((*none)->columns.empty());
  }
  EXPECT_EQ(CatalogueQueries(mark), 1);

  // A failed catalogue query leaves nothing behind: the next use asks again.
  standin_->Fault("sys.columns", 1205, "Chosen as deadlock victim.", 0, false, 1);
  mark = standin_->Mark();
  auto failed = Handle().Columns(ctx, "t_sys_sup_info");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().GetCode(), codes::kDbOperationError);
  EXPECT_NE(failed.error().FullText().find(": mssql: Chosen as deadlock victim."), std::string::npos);
  auto again = Handle().Columns(ctx, "t_sys_sup_info");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->columns.size(), 43u);
  EXPECT_EQ(CatalogueQueries(mark), 2);
}

TEST_F(Mapping, UpdatesFailAtOnceWithoutTheColumnList) {
  standin_->Fault("sys.columns", 1205, "Chosen as deadlock victim.");
  Ctx ctx;
  entity::TItemStorage stock;
  stock.Ks = 1;
  const auto mark = standin_->Mark();
  Error err = dao::tItemStorageDao.Update(ctx, stock);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.GetCode(), codes::kDbOperationError);
  EXPECT_EQ(err.FullText(), db::CatalogueQuery("t_item_storage") + ": mssql: Chosen as deadlock victim.");
  EXPECT_TRUE(standin_->After(mark).empty());
  // Reads still send their statement.
  auto lb = dao::tItemLbDao.GetByLb(ctx, 1);
  ASSERT_TRUE(lb && lb->has_value());
  EXPECT_EQ((*lb)->Lqm, "饮料");
}

}  // namespace
}  // namespace itemgate
