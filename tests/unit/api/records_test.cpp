#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/t_item_info/v1/t_item_info.h"
#include "api/t_item_lb/v1/t_item_lb.h"

namespace itemgate::api {
namespace {

using t_item_info::v1::AddReq;
using t_item_info::v1::TiemInfo;
using t_item_info::v1::UpdateReq;

// The embedded item's fields must be reachable through the request's own
// field table, so that binding fills them at the top level.
template <class Req>
void ExpectEmbeddedFieldsBind(const char* name) {
  const auto base = FieldsOf<TiemInfo>();
  const auto fields = FieldsOf<Req>();
  ASSERT_EQ(fields.size(), base.size()) << name;
  Req req;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(fields[i].json, base[i].json) << name;
    fields[i].Text(req) = std::string(fields[i].json) + "!";
  }
  const TiemInfo& info = req;
  for (const auto& f : base) {
    EXPECT_EQ(f.Text(info), std::string(f.json) + "!") << name << " " << f.name;
  }
}

TEST(Records, AddAndUpdateBindTheEmbeddedItemAtTopLevel) {
  ExpectEmbeddedFieldsBind<AddReq>("AddReq");
  ExpectEmbeddedFieldsBind<UpdateReq>("UpdateReq");
  EXPECT_EQ(FieldsOf<AddReq>().front().json, "productid");
  EXPECT_EQ(FieldsOf<AddReq>().back().json, "observacion");
}

TEST(Records, CategoryIsARecordInFieldOrder) {
  t_item_lb::v1::Category c{"7", "Bebidas"};
  http::JsonValue v = c.ToJson();
  ASSERT_EQ(v.kind(), http::JsonValue::Kind::kRecord);
  ASSERT_EQ(v.MembersOf().size(), 2u);
  EXPECT_EQ(v.MembersOf()[0].first, "categoryid");
  EXPECT_EQ(v.MembersOf()[0].second.AsString(), "7");
  EXPECT_EQ(v.MembersOf()[1].first, "categoryname");
  EXPECT_EQ(v.MembersOf()[1].second.AsString(), "Bebidas");
}

}  // namespace
}  // namespace itemgate::api
