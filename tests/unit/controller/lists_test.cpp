#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/t_item_lb/t_item_lb.h"
#include "controller/t_sys_sup_info/t_sys_sup_info.h"
#include "fakes.h"

namespace itemgate::controller {
namespace {

using http::JsonValue;
using Rows = std::vector<std::vector<std::pair<std::string, std::string>>>;

// Each list element as its (key, text) members, in written order.
Rows ListOf(const JsonValue& v) {
  EXPECT_EQ(v.kind(), JsonValue::Kind::kList);
  Rows out;
  for (const auto& item : v.Items()) {
    EXPECT_EQ(item.kind(), JsonValue::Kind::kRecord);
    auto& row = out.emplace_back();
    for (const auto& [k, m] : item.MembersOf()) {
      EXPECT_EQ(m.kind(), JsonValue::Kind::kString) << k;
      row.emplace_back(k, m.AsString());
    }
  }
  return out;
}

Result<JsonValue> Categories(std::vector<entity::TItemLb> rows) {
  testing_fakes::FakeItemLb fake;
  fake.rows = std::move(rows);
  Ctx ctx;
  return t_item_lb::ControllerV1().GetClass(ctx, {});
}

Result<JsonValue> Suppliers(std::vector<entity::TSysSupInfo> rows) {
  testing_fakes::FakeSysSupInfo fake;
  fake.rows = std::move(rows);
  Ctx ctx;
  return t_sys_sup_info::ControllerV1().GetSupplier(ctx, {});
}

TEST(Lists, CodeAndNameInDeliveryOrder) {
  entity::TItemLb drinks = testing_fakes::Category(12, "饮料");
  drinks.C = 9;
  drinks.Lsm = "not shown";
  auto classes = Categories({drinks, testing_fakes::Category(-3, ""),
                             testing_fakes::Category(1, "Panadería")});
  ASSERT_TRUE(classes);
  EXPECT_EQ(ListOf(*classes),
            (Rows{{{"categoryid", "12"}, {"categoryname", "饮料"}},
                  {{"categoryid", "-3"}, {"categoryname", ""}},
                  {{"categoryid", "1"}, {"categoryname", "Panadería"}}}));

  entity::TSysSupInfo juices = testing_fakes::Supplier(20, "Zumos del Sur");
  juices.Ltfb = "not shown";
  auto suppliers = Suppliers({juices, testing_fakes::Supplier(4, "华南食品")});
  ASSERT_TRUE(suppliers);
  EXPECT_EQ(ListOf(*suppliers),
            (Rows{{{"supplierid", "20"}, {"companyname", "Zumos del Sur"}},
                  {{"supplierid", "4"}, {"companyname", "华南食品"}}}));
}

TEST(Lists, EmptyTableGivesEmptyListNotNull) {
  auto classes = Categories({});
  ASSERT_TRUE(classes);
  EXPECT_EQ(classes->kind(), JsonValue::Kind::kList);
  EXPECT_TRUE(classes->Items().empty());
  auto suppliers = Suppliers({});
  ASSERT_TRUE(suppliers);
  EXPECT_EQ(suppliers->kind(), JsonValue::Kind::kList);
  EXPECT_TRUE(suppliers->Items().empty());
}

TEST(Lists, QueryErrorPassesUnchanged) {
  const Error err = Error::WithCode(codes::kDbOperationError, "bad query");
  {
    testing_fakes::FakeItemLb fake;
    fake.rows = err;
    Ctx ctx;
    auto r = t_item_lb::ControllerV1().GetClass(ctx, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().FullText(), "bad query");
    EXPECT_EQ(r.error().GetCode(), codes::kDbOperationError);
  }
  {
    testing_fakes::FakeSysSupInfo fake;
    fake.rows = err;
    Ctx ctx;
    auto r = t_sys_sup_info::ControllerV1().GetSupplier(ctx, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().FullText(), "bad query");
  }
}

}  // namespace
}  // namespace itemgate::controller
